# Window tests (label `window`): the shell's display-free parts as a GoogleTest
# program, then the real program on a private Xvfb display, plain and driven
# over WebDriver. The Python scripts run on Debian's python3 (python3-xlib).
if(VL_GUI)
  set(VL_WINDOW_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/window)

  add_executable(test_shell ${VL_WINDOW_TESTS}/shell_core_test.cpp ${VL_WINDOW_TESTS}/worker_test.cpp)
  target_link_libraries(test_shell PRIVATE vl_shell_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_shell PRIVATE VL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                             VL_PAGE_BUILT_DIR="${VL_PAGE_BUILT_DIR}")
  gtest_discover_tests(test_shell DISCOVERY_TIMEOUT 60 PROPERTIES LABELS window)

  # What a file manager is to a drag out of the window: it prints what it got.
  add_executable(drop_target ${VL_WINDOW_TESTS}/drop_target.c)
  target_link_libraries(drop_target PRIVATE PkgConfig::GTK3)

  # Preloaded into the program to make its configuration thread fail to start.
  add_library(refuse_config_thread MODULE ${VL_WINDOW_TESTS}/refuse_config_thread.c)
  target_link_libraries(refuse_config_thread PRIVATE ${CMAKE_DL_LIBS})

  add_test(NAME window_xvfb
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_xvfb.py $<TARGET_FILE:vorla>
            ${VL_WINDOW_TESTS}/artifacts $<TARGET_FILE:refuse_config_thread>
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  add_test(NAME window_webdriver
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_webdriver.py $<TARGET_FILE:vorla-automation>
            $<TARGET_FILE:vl-invoke> ${CMAKE_CURRENT_SOURCE_DIR}/web ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # Files from the desktop: the command line, XDND drops, a second launch.
  add_test(NAME window_files
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_files.py $<TARGET_FILE:vorla-automation>
            $<TARGET_FILE:vorla> $<TARGET_FILE:vl-invoke> ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # What a screen reader finds: the window's accessibility tree over AT-SPI.
  add_test(NAME window_atspi
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_atspi.py $<TARGET_FILE:vorla>
            ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # Scales, schemes and languages: no text cut off, a screenshot of each.
  add_test(NAME window_scale
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_scale.py $<TARGET_FILE:vorla-automation>
            ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # The password book and the recent archives, with a real keyring on a
  # private session bus.
  add_test(NAME window_book
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/keyring/with_keyring.sh keyring
            ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_book.py $<TARGET_FILE:vorla-automation>
            $<TARGET_FILE:vl-invoke> ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # Inside an open archive: double-click opening, drags out to the test drop
  # target, an archive inside the archive.
  add_test(NAME window_inside
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_inside.py $<TARGET_FILE:vorla-automation>
            $<TARGET_FILE:drop_target> ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # An opened entry changed by its application, offered back to the ZIP.
  add_test(NAME window_modified
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_modified.py $<TARGET_FILE:vorla-automation>
            ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  set_tests_properties(window_xvfb window_webdriver window_files window_atspi window_scale window_book window_inside
                       window_modified PROPERTIES LABELS window TIMEOUT 240)
  # The program as a Wayland client, in weston nested in Xvfb: drags out to
  # the test drop target, a double-click opening. Skipped (77) where weston
  # is not installed; scripts/deps.sh --test installs it.
  add_test(NAME window_wayland
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_wayland.py $<TARGET_FILE:vorla-automation>
            $<TARGET_FILE:drop_target> ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  set_tests_properties(window_wayland PROPERTIES LABELS "window;wayland" TIMEOUT 240 SKIP_RETURN_CODE 77)
  # Long work in the window: a pack of 300 MB while the page keeps drawing,
  # cancel, and closing the window during a pack.
  add_test(NAME window_progress
    COMMAND ${VL_SYSTEM_PYTHON} ${VL_WINDOW_TESTS}/test_window_progress.py $<TARGET_FILE:vorla-automation>
            ${VL_WINDOW_TESTS}/artifacts
    WORKING_DIRECTORY ${VL_WINDOW_TESTS})
  # Its checks are orders of events, not durations (bench/frame_gap.py times
  # the frames), so it runs beside other tests.
  set_tests_properties(window_progress PROPERTIES LABELS window TIMEOUT 600)
endif()
