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

# The real binary's history read back with --report, exact against the kernel's counters of
# veth links: after a close, after SIGKILL, across two runs with traffic while none ran, with
# links made and deleted during a run, and after a run that a screen reader read over the
# accessibility bus (the History table cell by cell) and that its close box ended.
orvalis_add_session_test(NAME system_e2e_history SCRIPT history_test.py TIMEOUT 120)

# A history that is damaged, read-only, or locked by another process: the program runs on,
# says so on the History page, leaves the file as it is and writes once the fault has gone.
orvalis_add_session_test(NAME system_e2e_history_faults SCRIPT history_faults_test.py TIMEOUT 180)
