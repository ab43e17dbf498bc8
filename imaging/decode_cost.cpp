#include "imaging/decode_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "carving/jpeg.h"
#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {
namespace {

// Decoding times per unit, in picoseconds, and bytes held per pixel,
// measured on the development machine (libjpeg-turbo 2.1, libpng 1.6,
// libwebp 1.2, libtiff 4.5, libheif 1.15 with libde265, ImageMagick 6.9 Q16,
// through libvips 8.14 with two threads).
constexpr std::int64_t PS_JPEG_PIXEL = 700;             // baseline, per full-size pixel
constexpr std::int64_t PS_JPEG_BYTE = 12000;            // baseline, per byte of the file
constexpr std::int64_t PS_JPEG_MULTISCAN_PIXEL = 6000;  // progressive, per full-size pixel
constexpr std::int64_t PS_JPEG_MULTISCAN_BYTE = 35000;  // progressive, per byte of the file
constexpr std::int64_t PS_OUTPUT_BYTE = 3500;           // per byte the loader hands on
constexpr std::int64_t PS_INFLATE_BYTE = 5000;          // PNG, TIFF: per byte of the file
constexpr std::int64_t PS_WEBP_PIXEL = 14000;           // lossy, per full-size pixel
constexpr std::int64_t PS_WEBP_LOSSLESS_PIXEL = 26000;
constexpr std::int64_t PS_GIF_PIXEL = 10000;
constexpr std::int64_t PS_HEIF_PIXEL = 100000;
constexpr std::int64_t PS_MAGICK_PIXEL = 40000;         // BMP and PSD through ImageMagick
constexpr std::int64_t GIF_PIXEL_BYTES = 8;     // canvas and the frame before it
constexpr std::int64_t HEIF_PIXEL_BYTES = 10;   // decoded planes and their RGB copy
constexpr std::int64_t MAGICK_PIXEL_BYTES = 12; // 16-bit pixel cache and the 8-bit copy
constexpr std::int64_t WEBP_ROW_BYTES = 512;    // lossy decoder's rows, per pixel of width
// The decoder's and the loader's own small buffers.
constexpr std::int64_t DECODER_OVERHEAD = 16 * MB;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Saturating arithmetic: the estimates only need to say "too much".
constexpr std::int64_t BIG = std::int64_t{1} << 60;
std::int64_t mul(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > BIG / b ? BIG : a * b;
}
std::int64_t add(std::int64_t a, std::int64_t b) { return std::min(BIG, a + b); }
std::int64_t nanos_of(std::int64_t units, std::int64_t ps_per_unit) { return mul(units, ps_per_unit) / 1000; }

// The picture of `head` scaled by `s` (sides at least one pixel).
std::int64_t scaled(std::int64_t side, double s) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(side) * s)));
}

}  // namespace

int _jpeg_reduction(int w, int h, PreviewBox box) {
  const std::int64_t want_w = 2 * static_cast<std::int64_t>(std::max(box.width, 1));
  const std::int64_t want_h = 2 * static_cast<std::int64_t>(std::max(box.height, 1));
  std::int64_t q = std::min(w / want_w, h / want_h);
  for (int f : {8, 4, 2})
    if (q >= f) return f;
  return 1;
}

std::optional<JpegLayout> jpeg_layout(ByteView data) {
  if (!bytes_at(data, 0, "\xFF\xD8")) return std::nullopt;
  std::optional<JpegLayout> frame;
  std::size_t pos = 2;
  try {
    // Every step moves on by at least two bytes.
    while (pos < data.size()) {
      if (data[pos] != 0xFF) return std::nullopt;
      while (pos < data.size() && data[pos] == 0xFF) ++pos;  // fill bytes
      std::uint8_t m = u8(data, pos++);
      if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
      if (m == 0xD9) return std::nullopt;
      std::size_t len = be16(data, pos);
      if (len < 2) return std::nullopt;
      if (is_sof_marker(m)) {
        JpegLayout l;
        l.multiscan = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
        int n = u8(data, pos + 7);
        for (int i = 0; i < n; ++i) {
          std::uint8_t hv = u8(data, pos + 8 + 3 * static_cast<std::size_t>(i) + 1);
          l.components.push_back({std::max(1, hv >> 4), std::max(1, hv & 0x0F)});
        }
        if (l.components.empty()) return std::nullopt;
        frame = std::move(l);
      } else if (m == 0xDA) {
        if (!frame) return std::nullopt;
        std::size_t in_scan = u8(data, pos + 2);
        if (in_scan < frame->components.size()) frame->multiscan = true;
        return frame;
      }
      pos += len;
    }
  } catch (const ShortRead&) {
  }
  return std::nullopt;
}

std::int64_t jpeg_coefficient_bytes(const JpegLayout& layout, std::int64_t width, std::int64_t height) {
  int hmax = 1, vmax = 1;
  for (const auto& c : layout.components) {
    hmax = std::max(hmax, c.h);
    vmax = std::max(vmax, c.v);
  }
  std::int64_t total = 0;
  for (const auto& c : layout.components) {
    // As libjpeg sizes its coefficient arrays: blocks of the component,
    // rounded up to whole MCUs; 64 coefficients of 2 bytes per block.
    std::int64_t wb = ceil_div(mul(width, c.h), std::int64_t{hmax} * 8);
    std::int64_t hb = ceil_div(mul(height, c.v), std::int64_t{vmax} * 8);
    total = add(total, mul(mul(ceil_div(wb, c.h) * c.h, ceil_div(hb, c.v) * c.v), 128));
  }
  return total;
}

WebpKind webp_kind(ByteView data) {
  if (match_format(data) != SigGroup::webp) return WebpKind::animated;
  if (bytes_at(data, 12, "VP8 ")) return WebpKind::lossy;
  if (bytes_at(data, 12, "VP8L")) return WebpKind::lossless;
  if (!bytes_at(data, 12, "VP8X") || data.size() < 21) return WebpKind::animated;
  const std::uint8_t flags = data[20];
  if (flags & 0x02) return WebpKind::animated;
  // The image chunk behind VP8X (and ICCP, ALPH, ...): a bounded walk.
  std::size_t pos = 12;
  for (int i = 0; i < 64 && pos + 8 <= data.size(); ++i) {
    if (bytes_at(data, pos, "VP8L")) return WebpKind::lossless;
    if (bytes_at(data, pos, "VP8 ")) return (flags & 0x10) ? WebpKind::lossy_alpha : WebpKind::lossy;
    std::uint64_t size = le32(data, pos + 4);
    pos += 8 + static_cast<std::size_t>(size + (size & 1));
  }
  return WebpKind::animated;
}

std::optional<TiffLayout> tiff_layout(ByteView data) {
  bool little;
  if (bytes_at(data, 0, "II*\0")) {
    little = true;
  } else if (bytes_at(data, 0, "MM\0*")) {
    little = false;
  } else {
    return std::nullopt;
  }
  try {
    std::size_t ifd = u32(data, 4, little);
    std::uint16_t n = u16(data, ifd, little);
    TiffLayout l;
    std::int64_t tile_w = 0, tile_h = 0, rows = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
      std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
      std::uint16_t tag = u16(data, e, little), type = u16(data, e + 2, little);
      if (u32(data, e + 4, little) != 1) continue;  // these tags hold one value
      std::int64_t v = type == 3 ? u16(data, e + 8, little) : type == 4 ? u32(data, e + 8, little) : -1;
      if (v < 0) continue;
      if (tag == 278) rows = v;
      if (tag == 322) tile_w = v;
      if (tag == 323) tile_h = v;
    }
    if (tile_w > 0 && tile_h > 0) {
      l.unit_width = tile_w;
      l.unit_rows = tile_h;
    } else {
      l.unit_rows = rows;  // 0: one strip for the whole picture
    }
    return l;
  } catch (const ShortRead&) {
    return std::nullopt;
  }
}

std::optional<PictureInfo> magick_header(const std::string& format, ByteView data) {
  PictureInfo info;
  info.format = format;
  try {
    const std::optional<SigGroup> group = match_format(data);
    if (format == group_name(SigGroup::bmp) && group == SigGroup::bmp) {
      std::int64_t w, h, bits;
      if (le32(data, 14) == 12) {  // OS/2 core header
        w = le16(data, 18);
        h = le16(data, 20);
        bits = le16(data, 24);
      } else {
        w = static_cast<std::int32_t>(le32(data, 18));
        h = static_cast<std::int32_t>(le32(data, 22));
        bits = le16(data, 28);
      }
      h = h < 0 ? -h : h;  // negative: rows top to bottom
      if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
      info.width = static_cast<int>(w);
      info.height = static_cast<int>(h);
      info.bands = bits == 32 || bits == 64 ? 4 : 3;
      info.sample_bytes = bits == 64 ? 2 : 1;
      return info;
    }
    if (format == group_name(SigGroup::psd) && group == SigGroup::psd) {
      const std::uint16_t version = be16(data, 4);
      const std::int64_t channels = be16(data, 12), h = be32(data, 14), w = be32(data, 18);
      const std::int64_t depth = be16(data, 22);
      if ((version != 1 && version != 2) || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
      // Colour mode data, image resources, then the layer info with its
      // count of layers (negative: the first alpha channel is the merged
      // picture's transparency).
      std::size_t pos = 26;
      pos += 4 + static_cast<std::size_t>(be32(data, pos));
      pos += 4 + static_cast<std::size_t>(be32(data, pos));
      std::int64_t layers = 0;
      const std::size_t len_bytes = version == 2 ? 8 : 4;
      if ((version == 2 ? be64(data, pos) : be32(data, pos)) > 0) {
        pos += len_bytes;
        if ((version == 2 ? be64(data, pos) : be32(data, pos)) > 0) {
          layers = static_cast<std::int16_t>(be16(data, pos + len_bytes));
          layers = layers < 0 ? -layers : layers;
        }
      }
      info.width = static_cast<int>(w);
      info.height = static_cast<int>(h);
      info.bands = static_cast<int>(std::max<std::int64_t>(channels, 1) + 4 * layers);
      info.sample_bytes = static_cast<int>(std::clamp<std::int64_t>(depth / 8, 1, 4));
      return info;
    }
  } catch (const ShortRead&) {
  }
  return std::nullopt;
}

DecodePlan plan_preview_decode(ByteView data, const PictureInfo& head, PreviewBox box) {
  DecodePlan p;
  const std::int64_t w = std::max<std::int64_t>(head.width, 1), h = std::max<std::int64_t>(head.height, 1);
  const std::int64_t px = mul(w, h);
  const std::int64_t pixel_bytes = std::int64_t{std::clamp(head.bands, 1, 4)} * std::max(head.sample_bytes, 1);
  // What the loader hands on: `ow` × `oh` pixels of pixel_bytes, streamed
  // through a cache of STREAM_ROWS rows.
  std::int64_t ow = w, oh = h;
  std::int64_t held = 0;  // what the decoder itself holds beside that cache
  std::int64_t core_nanos = 0;

  if (head.format == "jpeg") {
    p.jpeg_shrink = _jpeg_reduction(static_cast<int>(std::min<std::int64_t>(w, 1 << 30)),
                                    static_cast<int>(std::min<std::int64_t>(h, 1 << 30)), box);
    ow = ceil_div(w, p.jpeg_shrink);
    oh = ceil_div(h, p.jpeg_shrink);
    std::optional<JpegLayout> layout = jpeg_layout(data);
    if (!layout) {
      // Unknown layout: as costly as a progressive 4:4:4 JPEG.
      layout = JpegLayout{true, {{1, 1}, {1, 1}, {1, 1}}};
    }
    const auto file = static_cast<std::int64_t>(data.size());
    if (layout->multiscan) {
      held = jpeg_coefficient_bytes(*layout, w, h);
      core_nanos = add(nanos_of(px, PS_JPEG_MULTISCAN_PIXEL), nanos_of(file, PS_JPEG_MULTISCAN_BYTE));
    } else {
      core_nanos = add(nanos_of(px, PS_JPEG_PIXEL), nanos_of(file, PS_JPEG_BYTE));
    }
  } else if (head.format == "webp") {
    double fit = std::min(static_cast<double>(std::max(box.width, 1)) / static_cast<double>(w),
                          static_cast<double>(std::max(box.height, 1)) / static_cast<double>(h));
    p.webp_scale = std::min(1.0, 2.0 * fit);
    ow = scaled(w, p.webp_scale);
    oh = scaled(h, p.webp_scale);
    // The loader decodes the frame at its scaled size into memory.
    held = add(mul(mul(ow, oh), 4), mul(w, WEBP_ROW_BYTES));
    switch (webp_kind(data)) {
      case WebpKind::lossy:
        core_nanos = nanos_of(px, PS_WEBP_PIXEL);
        break;
      case WebpKind::lossy_alpha:
        held = add(held, px);  // the alpha plane at full size
        core_nanos = nanos_of(px, PS_WEBP_PIXEL);
        break;
      case WebpKind::lossless:
        held = add(held, mul(px, 4));  // the whole picture as 32-bit pixels
        core_nanos = nanos_of(px, PS_WEBP_LOSSLESS_PIXEL);
        break;
      case WebpKind::animated:
        held = add(held, mul(px, 8));  // canvas and the frame before it
        core_nanos = nanos_of(px, PS_WEBP_LOSSLESS_PIXEL);
        break;
    }
  } else if (head.format == "png") {
    if (head.interlaced) held = mul(px, pixel_bytes);
    core_nanos = nanos_of(static_cast<std::int64_t>(data.size()), PS_INFLATE_BYTE);
  } else if (head.format == "tiff") {
    core_nanos = nanos_of(static_cast<std::int64_t>(data.size()), PS_INFLATE_BYTE);
    std::optional<TiffLayout> t = tiff_layout(data);
    if (!t) {
      held = mul(px, pixel_bytes);
    } else {
      // One strip, or one row of tiles, read and unpacked (twice the bytes).
      std::int64_t rows = t->unit_rows > 0 ? std::min(t->unit_rows, h) : h;
      std::int64_t cols = t->unit_width > 0 ? ceil_div(w, t->unit_width) * t->unit_width : w;
      held = mul(mul(mul(rows, cols), pixel_bytes), 2);
    }
  } else if (head.format == "gif") {
    held = mul(px, GIF_PIXEL_BYTES);
    core_nanos = nanos_of(px, PS_GIF_PIXEL);
  } else if (head.format == "heif") {
    held = mul(px, HEIF_PIXEL_BYTES * std::max(head.sample_bytes, 1));
    core_nanos = nanos_of(px, PS_HEIF_PIXEL);
  } else {
    // BMP, PSD: ImageMagick reads the whole picture (every layer), from its
    // own copy of the file; the loader hands on at most four bands.
    const std::int64_t planes = ceil_div(std::max(head.bands, 1), 4);
    held = add(mul(mul(px, MAGICK_PIXEL_BYTES * std::max(head.sample_bytes, 1)), planes),
               static_cast<std::int64_t>(data.size()));
    core_nanos = nanos_of(mul(px, planes), PS_MAGICK_PIXEL);
  }

  const std::int64_t out_bytes = mul(mul(ow, oh), pixel_bytes);
  const std::int64_t cache = mul(mul(std::min(oh, STREAM_ROWS), ow), pixel_bytes);
  p.memory = add(add(add(static_cast<std::int64_t>(data.size()), held), cache), DECODER_OVERHEAD);
  p.nanos = add(core_nanos, nanos_of(out_bytes, PS_OUTPUT_BYTE));
  return p;
}

}  // namespace pixelfund
