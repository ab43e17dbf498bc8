// Pictures of one colour with large pixel sizes, written directly (small on
// disk, made in milliseconds): they test what decoding such a picture costs
// without a picture library having to make it.
#pragma once

#include <cstdint>

#include "media/reader.h"

namespace pixelfund::tools {

// An 8-bit RGB PNG of width × height pixels of one colour, not interlaced.
// Its rows are compressed once per block of rows and the block is repeated,
// so a picture of a billion pixels takes a few megabytes.
Bytes solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// A grey JPEG (every DC coefficient 0, no AC coefficient) of width × height
// pixels with three components, the first sampled h × v (1 or 2 each), the
// others 1 × 1. Progressive: one DC scan (SOF2); else baseline (SOF0) with
// one interleaved scan. Every block costs one bit (two for baseline).
Bytes flat_jpeg(std::uint16_t width, std::uint16_t height, int h, int v, bool progressive);

}  // namespace pixelfund::tools
