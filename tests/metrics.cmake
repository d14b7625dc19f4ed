# The metrics endpoint: its text, its address setting, and a real endpoint on the loopback
# with a table of bad requests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Network)
orvalis_add_test(NAME unit_metrics KIND unit LINK orvalis_metrics Qt6::Network SOURCES
  unit/MetricsAddressTests.cpp
  unit/MetricsEndpointTests.cpp
  unit/MetricsTextTests.cpp)

# The endpoint stays without widgets: Qt HttpServer brings Network and WebSockets only.
add_test(NAME layers_without_widgets_metrics
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-layers.sh $<TARGET_FILE:unit_metrics>)
set_tests_properties(layers_without_widgets_metrics PROPERTIES LABELS unit TIMEOUT 30)

# The window's side: the setting, and what each poll publishes.
orvalis_add_test(NAME gui_metrics_feed KIND gui LINK orvalis_app Qt6::Network SOURCES
  gui/MetricsFeedTests.cpp)
