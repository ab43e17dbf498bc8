# The entry tests run the built program itself; the start-up tests build
# Tk script folders of the linked Tk's version.
add_dependencies(app_tests pixelfund)
target_link_libraries(app_tests PRIVATE PkgConfig::TCLTK)
# The workflow tests drive the real window on a private X server, with media
# made by the test-media library.
target_sources(app_tests PRIVATE ${PIXELFUND_TESTS_DIR}/support/x_server.cpp)
target_link_libraries(app_tests PRIVATE pixelfund_mediumtool)
# Its own entry: the test executable also serves as the decoding helper of
# the real start-up steps.
target_sources(app_tests PRIVATE ${PIXELFUND_TESTS_DIR}/app/helper_mode_main.cpp)
# The failing-drive tests serve their media through tools/faulty_fuse, which
# tools/ (added after the tests) builds where libfuse3 is there: without it
# a build of the test program alone would skip them.
pkg_check_modules(PIXELFUND_TESTS_FUSE3 QUIET fuse3)
if(PIXELFUND_TESTS_FUSE3_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  add_dependencies(app_tests faulty_fuse)
endif()

# The workflow without Tk: a test program that links the workflow's library
# (which links no Tk) and not the window's, and a check that the program
# indeed loads no Tcl or Tk library.
add_executable(workflow_tests ${PIXELFUND_TESTS_DIR}/app/without_tk/workflow_test.cpp)
target_link_libraries(workflow_tests PRIVATE pixelfund_workflow pixelfund_mediumtool
                      pixelfund_testsupport GTest::gtest_main Threads::Threads)
gtest_discover_tests(workflow_tests
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  PROPERTIES ENVIRONMENT "PIXELFUND_BINARY_DIR=${CMAKE_BINARY_DIR}"
  DISCOVERY_TIMEOUT 60)
if(NOT APPLE)
  add_test(NAME WorkflowWithoutTk.LoadsNoTclOrTkLibrary
           COMMAND sh -c "! ldd \"$1\" | grep -E 'lib(tcl|tk)[0-9.]*\\.so'" sh $<TARGET_FILE:workflow_tests>)
endif()
