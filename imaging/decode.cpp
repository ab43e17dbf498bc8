#include "imaging/decode.h"

#include "carving/unpack.h"

#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace pixelfund {
namespace {

std::once_flag g_init_once;
bool g_started = false;

std::string take_vips_error(const std::string& fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The loaders used for pictures of a medium, by libvips operation name, and
// the format name they stand for. Everything else libvips could load (SVG,
// PDF, FITS, ...) is refused. ImageMagick is taken only for BMP and PSD,
// which libvips cannot read itself.
std::string format_for_loader(const std::string& loader, ByteView data) {
  static const std::pair<const char*, const char*> native[] = {
      {"VipsForeignLoadJpegBuffer", "jpeg"}, {"VipsForeignLoadPngBuffer", "png"},
      {"VipsForeignLoadNsgifBuffer", "gif"}, {"VipsForeignLoadGifBuffer", "gif"},
      {"VipsForeignLoadWebpBuffer", "webp"}, {"VipsForeignLoadTiffBuffer", "tiff"},
      {"VipsForeignLoadHeifBuffer", "heif"},
  };
  for (const auto& [name, fmt] : native)
    if (loader == name) return fmt;
  if (loader == "VipsForeignLoadMagickBuffer") {
    if (bytes_at(data, 0, "BM")) return "bmp";
    if (bytes_at(data, 0, "8BPS")) return "psd";
  }
  return "";
}

struct Opened {
  vips::VImage image;
  std::string format;
  std::string loader;
};

void require_started() {
  if (!g_started) throw DecodeError("libvips wurde nicht gestartet");
}

// Header-only open (libvips reads pixels lazily): the loader chosen by the
// data, truncated data tolerated.
Opened open_header(ByteView data, int jpeg_shrink) {
  require_started();
  if (data.empty()) throw DecodeError("keine Bilddaten");
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) throw DecodeError(take_vips_error("kein bekanntes Bildformat"));
  std::string fmt = format_for_loader(loader, data);
  if (fmt.empty()) {
    vips_error_clear();
    throw DecodeError(std::string("Bildformat nicht unterstützt: ") + loader);
  }
  // The loader named explicitly, so that exactly the checked one runs.
  std::string op = vips_nickname_find(g_type_from_name(loader));
  vips::VOption* opts = vips::VImage::option()
                            ->set("access", VIPS_ACCESS_SEQUENTIAL)
                            ->set("fail_on", VIPS_FAIL_ON_NONE);
  if (fmt == "jpeg" && jpeg_shrink > 1) opts->set("shrink", jpeg_shrink);
  VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
  vips::VImage out;
  try {
    vips::VOption* call = opts->set("buffer", blob)->set("out", &out);
    vips::VImage::call(op.c_str(), call);
  } catch (const vips::VError& e) {
    vips_area_unref(VIPS_AREA(blob));
    vips_error_clear();
    throw DecodeError(e.what());
  }
  vips_area_unref(VIPS_AREA(blob));
  return {out, fmt, loader};
}

int normalise_shrink(int s) {
  if (s >= 8) return 8;
  if (s >= 4) return 4;
  if (s >= 2) return 2;
  return 1;
}

}  // namespace

void init_decoding() {
  std::call_once(g_init_once, [] {
    if (VIPS_INIT("pixelfund") != 0) throw DecodeError(take_vips_error("libvips startet nicht"));
    // Buffers are reused between decodes: never answer from a cache.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                          G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      drop_message, nullptr);
    g_started = true;
  });
}

bool decoding_started() { return g_started; }

std::string decoding_library_text() {
  return std::string("libvips ") + vips_version_string();
}

bool heif_loader_available() {
  require_started();
  return vips_type_find("VipsOperation", "heifload_buffer") != 0;
}

void check_pixel_limit(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) throw DecodeError("ungültige Bildgröße");
  // Both are at most 2^31: the product fits 64 bits.
  std::int64_t pixels = width * height;
  if (pixels > MAX_PIXELS)
    throw DecompressionBombError("Bildgröße (" + std::to_string(pixels) +
                                 " Pixel) über der Grenze von " + std::to_string(MAX_PIXELS) +
                                 " Pixeln");
}

PictureInfo probe_picture(ByteView data) {
  Opened o = open_header(data, 1);
  return {o.format, o.image.width(), o.image.height()};
}

Picture decode_picture(ByteView data, const DecodeOptions& options) {
  // The limit is checked on the full-size header before pixels are read.
  {
    Opened head = open_header(data, 1);
    check_pixel_limit(head.image.width(), head.image.height());
  }
  int shrink = normalise_shrink(options.jpeg_shrink);
  Opened o = open_header(data, shrink);
  try {
    vips::VImage img = o.image;
    int orientation = 1;
    if (options.autorotate && img.get_typeof(VIPS_META_ORIENTATION) != 0)
      orientation = img.get_int(VIPS_META_ORIENTATION);

    // To 8-bit sRGB, with alpha when the picture has it.
    bool alpha = img.has_alpha() ||
                 (options.palette_alpha && img.get_typeof("palette-bit-depth") != 0);
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    int bands = alpha ? 4 : 3;
    if (img.bands() > bands) img = img.extract_band(0, vips::VImage::option()->set("n", bands));
    if (img.bands() < 3) img = img.bandjoin({img, img});  // defensive: grey to RGB
    if (alpha && img.bands() == 3) img = img.bandjoin_const({255});
    bands = img.bands() >= 4 ? 4 : 3;
    if (img.bands() != bands) img = img.extract_band(0, vips::VImage::option()->set("n", bands));

    // The sequential decode goes into memory once; rotation and scaling work
    // on that copy.
    img = img.copy_memory();
    if (options.autorotate && orientation != 1) {
      img.set(VIPS_META_ORIENTATION, orientation);
      img = img.autorot();
    }
    if (options.fit_box > 0) {
      double scale = std::min(static_cast<double>(options.fit_box) / img.width(),
                              static_cast<double>(options.fit_box) / img.height());
      if (scale < 1.0) img = img.resize(scale);
    }
    Picture pic;
    pic.width = img.width();
    pic.height = img.height();
    pic.channels = img.bands();
    std::size_t size = 0;
    std::unique_ptr<void, void (*)(void*)> mem(img.write_to_memory(&size), g_free);
    const auto* p = static_cast<const std::uint8_t*>(mem.get());
    pic.pixels.assign(p, p + size);
    return pic;
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw DecodeError(e.what());
  }
}

namespace {

vips::VImage image_of(const Picture& picture) {
  require_started();
  if (picture.width <= 0 || picture.height <= 0 || (picture.channels != 3 && picture.channels != 4) ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * picture.channels)
    throw DecodeError("ungültiges Bild zum Kodieren");
  vips::VImage img = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(picture.pixels.data()),
                                                   picture.pixels.size(), picture.width, picture.height,
                                                   picture.channels, VIPS_FORMAT_UCHAR);
  return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

Bytes to_bytes(void* buf, std::size_t size) {
  std::unique_ptr<void, void (*)(void*)> owner(buf, g_free);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  return Bytes(p, p + size);
}

}  // namespace

Bytes encode_png(const Picture& picture) {
  try {
    void* buf = nullptr;
    std::size_t size = 0;
    image_of(picture).write_to_buffer(".png", &buf, &size);
    return to_bytes(buf, size);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw DecodeError(e.what());
  }
}

Bytes encode_jpeg(const Picture& picture, int quality) {
  try {
    vips::VImage img = image_of(picture);
    if (img.bands() == 4)
      img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    void* buf = nullptr;
    std::size_t size = 0;
    img.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", std::clamp(quality, 1, 100)));
    return to_bytes(buf, size);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw DecodeError(e.what());
  }
}

}  // namespace pixelfund
