# Fixture builders of the image format tests.
target_sources(carving_tests PRIVATE
  ${PIXELFUND_TESTS_DIR}/carving/tiff_builder.cpp
  ${PIXELFUND_TESTS_DIR}/carving/fmt_fixtures.cpp)

# The engine and JPEG tests: media built with the test-media library, real
# JPEG files made with ImageMagick at test time.
target_sources(carving_tests PRIVATE ${PIXELFUND_TESTS_DIR}/carving/jpeg_fixtures.cpp)
target_link_libraries(carving_tests PRIVATE pixelfund_mediumtool)
# The command-line medium builder is tested through its program.
add_dependencies(carving_tests make_medium)
target_compile_definitions(carving_tests PRIVATE PIXELFUND_MAKE_MEDIUM="$<TARGET_FILE:make_medium>")
