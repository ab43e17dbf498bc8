// Fuzz target for the header readers behind the cost of a preview decode
// (run in the program's own process, before any decoder sees the bytes):
// any input, read as a JPEG, WebP, TIFF, BMP or PSD header, must give an
// answer without reading past it, and a plan whose estimates are never
// negative, whatever size the header claims.
#include <cstdint>
#include <cstdlib>

#include "imaging/decode_cost.h"

using namespace pixelfund;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto l = jpeg_layout(in)) {
    if (l->components.empty()) std::abort();
    if (jpeg_coefficient_bytes(*l, 65535, 65535) < 0) std::abort();
  }
  (void)webp_kind(in);
  (void)tiff_layout(in);
  for (const char* f : {"bmp", "psd"}) {
    if (auto h = magick_header(f, in)) {
      if (h->width <= 0 || h->height <= 0) std::abort();
      if (plan_preview_decode(in, *h, {360, 360}).memory < 0) std::abort();
    }
  }
  for (const char* f : {"jpeg", "png", "webp", "tiff", "gif", "heif"}) {
    PictureInfo head{f, 1 + (size > 4 ? data[1] * 997 : 0), 1 + (size > 4 ? data[2] * 991 : 0)};
    head.interlaced = size > 3 && (data[3] & 1);
    const DecodePlan p = plan_preview_decode(in, head, {360, 360});
    if (p.memory < 0 || p.nanos < 0 || p.jpeg_shrink < 1 || p.webp_scale <= 0 || p.webp_scale > 1) std::abort();
  }
  return 0;
}
