// The image decoding facility (libvips): set up once at start, then decoding
// from memory with a pixel limit checked from the header before any pixel is
// decoded, tolerant of truncated data, and PNG/JPEG encoding in memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "imaging/limits.h"
#include "media/reader.h"

namespace pixelfund {

// Pictures of up to MAX_PIXELS (twice PIXEL_LIMIT) decode without any
// message; larger ones fail with DecompressionBombError.
inline constexpr std::int64_t PIXEL_LIMIT = 500000000;
inline constexpr std::int64_t MAX_PIXELS = 2 * PIXEL_LIMIT;

// A failure of the decoding library (not a picture, unknown or refused
// format, broken data it cannot get past, encoder failure).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A picture header claims more than MAX_PIXELS pixels.
class DecompressionBombError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// Starts libvips once (later calls do nothing) and configures it: no
// operation cache (decoding works on buffers that are reused), its warnings
// silenced, two worker threads, no run-time code generation. Throws DecodeError when the
// library cannot start. Called by the program's start-up. Only the loaders
// of the picture formats the program knows are ever used (ImageMagick only
// for BMP and PSD); SVG, PDF and the like are refused.
void init_decoding();
// True after a successful init_decoding.
bool decoding_started();

// "libvips 8.14.1".
std::string decoding_library_text();
// True when this libvips has its HEIC/HEIF loader (libheif).
bool heif_loader_available();

// Throws DecompressionBombError when width × height exceeds MAX_PIXELS.
void check_pixel_limit(std::int64_t width, std::int64_t height);

// A picture whose decode would cost more than the preview allows (told from
// its header before decoding, imaging/decode_cost.h).
class PictureTooLarge : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// Format and size of a picture from its header, without decoding pixels,
// with the loader's output layout the cost of a decode depends on.
struct PictureInfo {
  std::string format;  // "jpeg", "png", "gif", "webp", "tiff", "heif", "bmp", "psd"
  int width = 0;
  int height = 0;
  int bands = 3;            // samples per pixel the loader hands on
  int sample_bytes = 1;     // bytes per sample the loader hands on
  bool interlaced = false;  // progressive JPEG, Adam7 PNG, interlaced GIF
};
// Throws DecodeError when the data is no picture of a supported format.
PictureInfo probe_picture(ByteView data);

// A decoded picture: 8-bit RGB (channels 3) or RGBA (channels 4), rows top
// to bottom, no padding.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  Bytes pixels;
};

struct DecodeOptions {
  // JPEG decoding at 1/2, 1/4 or 1/8 of the size (1: full size); ignored
  // for other formats.
  int jpeg_shrink = 1;
  // WebP decoding scaled by this factor (0 < f <= 1); ignored for other
  // formats.
  double webp_scale = 1.0;
  // Turn the picture upright by its EXIF orientation.
  bool autorotate = true;
  // When both sides are > 0: shrink (never enlarge) to fit this box, aspect
  // ratio kept; the box is that of the picture as it comes out (turned
  // upright when `autorotate`). The decoded rows stream into the shrink: the
  // picture is never held at its decoded size.
  PreviewBox fit_box{0, 0};
  // A palette picture (PNG, GIF) comes out as RGBA also without
  // transparency (opaque alpha).
  bool palette_alpha = false;
};

// Decodes the first picture in `data`. Truncated data decodes as far as it
// goes. Checks the pixel limit from the header first (nothing large is
// allocated for a refused picture). Throws DecodeError or
// DecompressionBombError.
Picture decode_picture(ByteView data, const DecodeOptions& options = {});

// A preview picture: shrunk to fit the box, with the size its header gives.
struct PreviewPicture {
  Picture picture;
  int width = 0;   // of the picture as stored, before any reduction
  int height = 0;
};

// The preview of one picture in `box`: the pixel limit, then the cost of
// the decode from the header (PictureTooLarge when it would not fit the
// bounds of imaging/decode_cost.h), then the decode shrunk on load, turned
// upright by its EXIF orientation, palette pictures as RGBA. The upright
// picture is the largest that fits the box with its aspect ratio kept (a
// smaller one is not enlarged). Runs in the calling process; previews of
// finds go through the decoding helper (imaging/decode_helper.h).
PreviewPicture decode_preview_here(ByteView data, PreviewBox box);

// Encoding in memory; an RGBA picture is put on white for JPEG.
Bytes encode_png(const Picture& picture);
Bytes encode_jpeg(const Picture& picture, int quality = 85);

}  // namespace pixelfund
