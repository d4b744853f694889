# Tests that open windows. When the configuring shell has no DISPLAY, each
# runs under `xvfb-run -a`. They carry the label "gui", share the resource
# lock "xvfb" (xvfb-run -a picks its display number by looking for free lock
# files, which two starting at once can both pick), and run with the
# LeakSanitizer suppressions of the GUI libraries (tests/lsan-gui.supp:
# GTK, GLib, fontconfig and WebKit keep allocations for the life of the
# process; nothing of ours is suppressed).
get_filename_component(VX_GUI_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/../tests/lsan-gui.supp ABSOLUTE)
if(DEFINED ENV{DISPLAY} AND NOT "$ENV{DISPLAY}" STREQUAL "")
  set(VX_GUI_RUNNER "")
else()
  find_program(VX_XVFB_RUN xvfb-run REQUIRED)
  set(VX_GUI_RUNNER ${VX_XVFB_RUN} -a)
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
                       PROPERTIES LABELS gui RESOURCE_LOCK xvfb TIMEOUT 120
                                  ENVIRONMENT "LSAN_OPTIONS=suppressions=${VX_GUI_LSAN_SUPPRESSIONS}"
                                  ENVIRONMENT_MODIFICATION "VX_TEST_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# vx_add_gui_command_test(<name> <command...>): a test command that opens
# windows.
function(vx_add_gui_command_test name)
  add_test(NAME ${name} COMMAND ${VX_GUI_RUNNER} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS gui RESOURCE_LOCK xvfb TIMEOUT 180
                                          ENVIRONMENT "${VX_GUI_TEST_ENV}")
endfunction()
