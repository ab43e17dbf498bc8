// JPEG decoded by libjpeg itself, at 1/1, 1/2, 1/4 or 1/8 of its size, to
// 8-bit RGB rows handed on one at a time: the preview's JPEG decode without
// libvips' pipeline (libvips reads the header, orientation and size).
#pragma once

#include <cstdint>
#include <functional>

#include "media/reader.h"

namespace pixelfund {

// Receives the decoded size once, then every row from top to bottom
// (width × 3 bytes each).
struct JpegRowSink {
  std::function<void(int width, int height)> start;
  std::function<void(const std::uint8_t* row)> row;
};

// Decodes `data` at 1/shrink (shrink 1, 2, 4 or 8) into `sink`. Truncated
// or damaged data decodes as far as it goes, as libvips decodes it with
// its default of failing on nothing. False, with nothing handed on, for a
// JPEG whose colour space libjpeg does not turn into RGB by itself (CMYK,
// YCCK); DecodeError for data libjpeg cannot get past. Opens no file and
// starts no thread.
bool decode_jpeg_rows(ByteView data, int shrink, const JpegRowSink& sink);

}  // namespace pixelfund
