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
# The failing-drive tests serve their media through tools/faulty_fuse.
if(TARGET faulty_fuse)
  add_dependencies(app_tests faulty_fuse)
endif()
