# The decoding tests look at libvips' own memory accounting.
target_link_libraries(imaging_tests PRIVATE PkgConfig::VIPS)
# The preview tests build synthetic JPEGs with the test-media library.
target_link_libraries(imaging_tests PRIVATE pixelfund_mediumtool)

# The capture-date tests build their EXIF blocks with the TIFF fixture
# builder (and the JPEG one of the test-media library).
target_sources(imaging_tests PRIVATE ${PIXELFUND_TESTS_DIR}/carving/tiff_builder.cpp)

# The decoding helper as the tests start it: the program's helper mode with
# a hook that lets a test make it crash, hang or misbehave. The tests find it
# through PIXELFUND_DECODE_TEST_HELPER.
add_executable(decode_test_helper ${PIXELFUND_TESTS_DIR}/imaging/decode_test_helper.cpp)
target_link_libraries(decode_test_helper PRIVATE pixelfund_imaging)
add_dependencies(imaging_tests decode_test_helper)
target_compile_definitions(imaging_tests PRIVATE
  PIXELFUND_DECODE_TEST_HELPER="$<TARGET_FILE:decode_test_helper>")

# The filesystem-find tests make their finds with the filesystem scan.
target_link_libraries(imaging_tests PRIVATE pixelfund_fsscan)
