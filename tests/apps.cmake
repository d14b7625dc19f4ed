# Usage by application: the names of applications, the accounting, on fabricated readings.
orvalis_add_test(NAME unit_apps KIND unit LINK orvalis_apps SOURCES
  unit/AppAccountingTests.cpp
  unit/AppNamesTests.cpp
  unit/AppResolverTests.cpp
  unit/DesktopEntriesTests.cpp)

# The applications' layer stays without widgets, as the other layers do.
add_test(NAME layers_without_widgets_apps
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-layers.sh $<TARGET_FILE:unit_apps>)
set_tests_properties(layers_without_widgets_apps PROPERTIES LABELS unit TIMEOUT 30)

# The accounting fed by the real socket reader: a server in a namespace of its own across a veth.
orvalis_add_test(NAME system_apps KIND system LINK orvalis_apps SOURCES
  system/AppAccountingSystemTests.cpp)

# The real binary as an ordinary user: traffic of processes in cgroups named as a desktop, a
# session and another user start them, against what they moved and the link's counters.
orvalis_add_session_test(NAME system_e2e_applications SCRIPT applications_test.py
  TIMEOUT 150 MOUNT_NAMESPACE)
