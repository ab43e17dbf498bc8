# The window tests run on a private X server.
target_sources(ui_tests PRIVATE ${PIXELFUND_TESTS_DIR}/support/x_server.cpp)
