# Tests that open windows. Each runs under a session bus of its own
# (`dbus-run-session`), so that no test depends on the bus the machine
# happens to have (none, or one that GLib starts by itself under X11, with or
# without a tray host): the bus has no tray host unless the test puts one
# there. When the configuring shell has no DISPLAY, each also runs on an X
# display of its own (tests/support/own_display.sh: an Xvfb server that picks
# a free display number itself), so that window tests run side by side like
# any others; on the configuring shell's display they take turns (the
# resource lock "display"). Each counts as two of the jobs of `ctest -j`: it
# keeps two processes busy, the test and its web process (beside its X server
# and network process), so that at most half the jobs are window tests, and
# their memory stays what the machine has. They carry the label "gui" and run with the
# LeakSanitizer suppressions of the GUI libraries (tests/lsan-gui.supp:
# GTK, GLib, fontconfig and WebKit keep allocations for the life of the
# process; nothing of ours is suppressed).
get_filename_component(VX_GUI_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/../tests/lsan-gui.supp ABSOLUTE)
find_program(VX_DBUS_RUN_SESSION dbus-run-session REQUIRED)
if(DEFINED ENV{DISPLAY} AND NOT "$ENV{DISPLAY}" STREQUAL "")
  set(VX_GUI_RUNNER ${VX_DBUS_RUN_SESSION} --)
  set(VX_GUI_LOCK RESOURCE_LOCK display)
else()
  # What own_display.sh runs.
  find_program(VX_XVFB Xvfb REQUIRED)
  find_program(VX_XAUTH xauth REQUIRED)
  find_program(VX_BASH bash REQUIRED)
  get_filename_component(VX_OWN_DISPLAY ${CMAKE_CURRENT_LIST_DIR}/../../tests/support/own_display.sh ABSOLUTE)
  set(VX_GUI_RUNNER ${VX_BASH} ${VX_OWN_DISPLAY} ${VX_DBUS_RUN_SESSION} --)
  set(VX_GUI_LOCK "")
endif()
set(VX_GUI_TEST_ENV
    "VX_TEST_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "LSAN_OPTIONS=suppressions=${VX_GUI_LSAN_SUPPRESSIONS}")

# vx_add_gui_tests(<target> <dir> <libs...>): one test program of every
# *_test.cc in <dir>, registered test by test.
function(vx_add_gui_tests target dir)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cc)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  if(VX_GUI_RUNNER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${VX_GUI_RUNNER}")
  endif()
  # The discovery splits list values of properties; one variable each.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS gui ${VX_GUI_LOCK} PROCESSORS 2 TIMEOUT 120
                                  ENVIRONMENT "LSAN_OPTIONS=suppressions=${VX_GUI_LSAN_SUPPRESSIONS}"
                                  ENVIRONMENT_MODIFICATION "VX_TEST_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# vx_add_gui_command_test(<name> [TRAY_HOST <tool>] <command...>): a test
# command that opens windows. With TRAY_HOST, the command runs under <tool>
# (the shell's tests/gui/tools/tray_host), which plays the desktop's tray
# host on the test's bus for the length of the command.
function(vx_add_gui_command_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TRAY_HOST" "")
  set(host "")
  if(arg_TRAY_HOST)
    set(host ${arg_TRAY_HOST} --)
  endif()
  add_test(NAME ${name} COMMAND ${VX_GUI_RUNNER} ${host} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES LABELS gui ${VX_GUI_LOCK} PROCESSORS 2 TIMEOUT 180
                                          ENVIRONMENT "${VX_GUI_TEST_ENV}")
endfunction()
