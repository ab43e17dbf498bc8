// What decoding a picture for the preview costs, told from its header before
// any pixel is decoded: the memory the decoder holds at its peak, the time it
// takes, and the reduction at which it is decoded. A picture whose decode
// would not fit the bounds below is not decoded at all.
//
// The estimates follow how the decoders behind libvips work when a picture
// is read sequentially and shrunk on load: a baseline JPEG is decoded a few
// block rows at a time at 1/2, 1/4 or 1/8 of its size, but a progressive or
// multi-scan JPEG keeps every DCT coefficient of the whole picture; PNG,
// TIFF strips and tiles and lossy WebP stream row by row; interlaced PNG,
// lossless and animated WebP, GIF, HEIF/AVIF and the ImageMagick formats
// (BMP, PSD) hold the whole picture. Times are those measured on a current
// desktop machine, per full-size pixel or per decoded byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/limits.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// Bounds of one preview decode: the find's bytes and the decoder's peak
// together stay within PREVIEW_DECODE_MEMORY (the library's own working set
// comes on top), and the decode within PREVIEW_DECODE_NANOS.
inline constexpr std::int64_t PREVIEW_DECODE_MEMORY = 224 * MB;
inline constexpr std::int64_t PREVIEW_DECODE_NANOS = 1500 * 1000 * 1000LL;

// Rows of its decoded width that a sequential loader of libvips keeps at
// most (measured: about 500).
inline constexpr std::int64_t STREAM_ROWS = 1024;

// JPEG frame layout: whether the decoder keeps all coefficients (progressive
// or the first scan does not hold every component) and the sampling factors
// of the components.
struct JpegLayout {
  bool multiscan = false;
  struct Component {
    int h = 1;
    int v = 1;
  };
  std::vector<Component> components;
};
// From the marker segments up to the first SOS; none when no frame header
// and scan header are found (bounded walk, never reads past `data`).
std::optional<JpegLayout> jpeg_layout(ByteView data);
// Bytes of the whole-picture coefficient buffer of a multi-scan JPEG of
// width × height (16 bits per coefficient, blocks padded to whole MCUs).
std::int64_t jpeg_coefficient_bytes(const JpegLayout& layout, std::int64_t width, std::int64_t height);

enum class WebpKind { lossy, lossy_alpha, lossless, animated };
// Tells the kind from the RIFF chunks; unknown layouts count as animated
// (the most costly).
WebpKind webp_kind(ByteView data);

// TIFF: the rows (and, tiled, the columns) of one strip or tile of the first
// picture; none when the first directory cannot be read.
struct TiffLayout {
  std::int64_t unit_width = 0;  // tile width; 0 for strips (the full width)
  std::int64_t unit_rows = 0;   // rows per strip or tile length
};
std::optional<TiffLayout> tiff_layout(ByteView data);

// BMP and PSD/PSB, read through ImageMagick, which decodes the whole
// picture as soon as it opens it: format, size, samples per pixel (PSD: its
// channels, plus four per layer) and bytes per sample from their own
// header; none when it cannot be read.
std::optional<PictureInfo> magick_header(const std::string& format, ByteView data);

struct DecodePlan {
  int jpeg_shrink = 1;        // JPEG decoded at 1/1, 1/2, 1/4 or 1/8
  double webp_scale = 1.0;    // WebP scaled on load by this factor (at most 1)
  std::int64_t memory = 0;    // estimated peak bytes, the find's bytes included
  std::int64_t nanos = 0;     // estimated decoding time
  bool fits() const { return memory <= PREVIEW_DECODE_MEMORY && nanos <= PREVIEW_DECODE_NANOS; }
};

// The plan for a preview of `data` (whose header gave `head`) in `box`
// (both in the orientation the picture is stored in): JPEG at the reduction
// of _jpeg_reduction, WebP scaled on load to twice the size that fits the
// box, everything else at full size and streamed into the shrink.
DecodePlan plan_preview_decode(ByteView data, const PictureInfo& head, PreviewBox box);

// The reduction (8, 4, 2 or 1) at which a w × h JPEG is decoded for `box`:
// the largest that keeps it at least twice the box both ways (its width at
// least twice the box's width, its height twice the box's height).
int _jpeg_reduction(int w, int h, PreviewBox box);

}  // namespace pixelfund
