// The image decoding facility (libvips): set up once at start, then decoding
// from memory with a pixel limit checked from the header before any pixel is
// decoded, tolerant of truncated data, and PNG/JPEG encoding in memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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
// silenced. Throws DecodeError when the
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

// Format and size of a picture from its header, without decoding pixels.
struct PictureInfo {
  std::string format;  // "jpeg", "png", "gif", "webp", "tiff", "heif", "bmp", "psd"
  int width = 0;
  int height = 0;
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
  // Turn the picture upright by its EXIF orientation.
  bool autorotate = true;
  // When > 0: shrink (never enlarge) to fit a square of this edge, aspect
  // ratio kept.
  int fit_box = 0;
  // A palette picture (PNG, GIF) comes out as RGBA also without
  // transparency (opaque alpha).
  bool palette_alpha = false;
};

// Decodes the first picture in `data`. Truncated data decodes as far as it
// goes. Checks the pixel limit from the header first (nothing large is
// allocated for a refused picture). Throws DecodeError or
// DecompressionBombError.
Picture decode_picture(ByteView data, const DecodeOptions& options = {});

// Encoding in memory; an RGBA picture is put on white for JPEG.
Bytes encode_png(const Picture& picture);
Bytes encode_jpeg(const Picture& picture, int quality = 85);

}  // namespace pixelfund
