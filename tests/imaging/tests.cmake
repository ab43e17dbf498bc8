# The decoding tests look at libvips' own memory accounting.
target_link_libraries(imaging_tests PRIVATE PkgConfig::VIPS)
# The preview tests build synthetic JPEGs with the test-media library.
target_link_libraries(imaging_tests PRIVATE pixelfund_mediumtool)

# The capture-date tests build their EXIF blocks with the TIFF fixture
# builder (and the JPEG one of the test-media library).
target_sources(imaging_tests PRIVATE ${PIXELFUND_TESTS_DIR}/carving/tiff_builder.cpp)
