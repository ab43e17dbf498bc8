# The decoding tests look at libvips' own memory accounting.
target_link_libraries(imaging_tests PRIVATE PkgConfig::VIPS)
