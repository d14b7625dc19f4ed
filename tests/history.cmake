# The usage store, its counting, the report and the quota period, on temporary files.
orvalis_add_test(NAME unit_history KIND unit LINK orvalis_history SOURCES
  unit/BillingPeriodTests.cpp
  unit/HistoryFixture.h
  unit/HistoryRecorderTests.cpp
  unit/HistoryReportTests.cpp
  unit/HistoryStoreTests.cpp)

# The history layer stays without widgets, as the other layers do.
add_test(NAME layers_without_widgets_history
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-layers.sh $<TARGET_FILE:unit_history>)
set_tests_properties(layers_without_widgets_history PROPERTIES LABELS unit TIMEOUT 30)
