# Fixture builders of the image format tests.
target_sources(carving_tests PRIVATE
  ${PIXELFUND_TESTS_DIR}/carving/tiff_builder.cpp
  ${PIXELFUND_TESTS_DIR}/carving/fmt_fixtures.cpp)
