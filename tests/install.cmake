# The install: where the settings live, the command line, one copy per user, the installed
# tree and the Debian package.
orvalis_add_test(NAME unit_settings_folder KIND unit LINK orvalis_platform SOURCES
  unit/SettingsFolderTests.cpp)
orvalis_add_test(NAME gui_command_line KIND gui LINK orvalis_cli SOURCES gui/CommandLineTests.cpp)

# The command line of the real program, without a display.
add_test(NAME system_cli
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/in-netns.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/system/cli_test.sh $<TARGET_FILE:orvalis> ${PROJECT_VERSION})
set_tests_properties(system_cli PROPERTIES LABELS system TIMEOUT 60 SKIP_RETURN_CODE 77)

# Two users, each with a copy of their own on one display, in one network namespace.
add_test(NAME system_two_users
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/in-netns.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/system/two_users_test.sh $<TARGET_FILE:orvalis>)
set_tests_properties(system_two_users PROPERTIES LABELS system TIMEOUT 90 SKIP_RETURN_CODE 77)

# `cmake --install` to a temporary prefix, and the validators of what it installs.
add_test(NAME install_tree
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/install_tree_test.sh ${PROJECT_BINARY_DIR}
          ${PROJECT_VERSION})
set_tests_properties(install_tree PROPERTIES LABELS system TIMEOUT 60 SKIP_RETURN_CODE 77)

# The Debian package from this build folder: lintian, then installed on this machine, run by
# a user and removed. It changes the machine's packages for a while: once per suite, in the
# plain build, and never beside another test that runs dpkg.
if(NOT ORVALIS_SANITIZE)
  add_test(NAME system_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/in-netns.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/system/package_test.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION})
  set_tests_properties(system_package PROPERTIES LABELS system TIMEOUT 300
    SKIP_RETURN_CODE 77 RESOURCE_LOCK dpkg)
endif()
