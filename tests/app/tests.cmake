# The entry tests run the built program itself; the start-up tests build
# Tk script folders of the linked Tk's version.
add_dependencies(app_tests pixelfund)
pkg_check_modules(APP_TEST_TK REQUIRED IMPORTED_TARGET tk tcl)
target_link_libraries(app_tests PRIVATE PkgConfig::APP_TEST_TK)
# Its own entry: the test executable also serves as the decoding helper of
# the real start-up steps.
target_sources(app_tests PRIVATE ${PIXELFUND_TESTS_DIR}/app/helper_mode_main.cpp)
