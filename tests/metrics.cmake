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

# The real binary scraped by a real Prometheus in the test's network namespace, against the
# kernel's counters of veth links; promtool check metrics on its text.
orvalis_add_session_test(NAME system_metrics_prometheus
  SCRIPT metrics_prometheus_test.py TIMEOUT 120)

# A table of bad requests against the real binary on the loopback of the test's namespace,
# each bounded in count and time, while the poll's beat (strace) and the memory (VmRSS) are
# watched from outside. Alone, so that no other test's load is taken for a stall.
orvalis_add_session_test(NAME system_metrics_bad_requests
  SCRIPT metrics_bad_requests_test.py TIMEOUT 120 SERIAL)
