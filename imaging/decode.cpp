#include "imaging/decode.h"

#include "carving/signatures.h"
#include "carving/unpack.h"
#include "imaging/decode_cost.h"
#include "imaging/jpeg_rows.h"

#include <vips/vips8>
#include <vips/vector.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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
    const std::optional<SigGroup> g = match_format(data);
    if (g == SigGroup::bmp || g == SigGroup::psd) return std::string(group_name(*g));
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

// The loader libvips picks for `data` by its leading bytes, and the format
// it stands for; DecodeError for data of no format read here.
std::pair<std::string, std::string> find_loader(ByteView data) {
  require_started();
  if (data.empty()) throw DecodeError("keine Bilddaten");
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) throw DecodeError(take_vips_error("kein bekanntes Bildformat"));
  std::string fmt = format_for_loader(loader, data);
  if (fmt.empty()) {
    vips_error_clear();
    throw DecodeError(std::string("Bildformat nicht unterstützt: ") + loader);
  }
  return {loader, fmt};
}

// Open through `loader` (libvips reads the pixels of most formats lazily;
// ImageMagick reads the whole picture here): truncated data tolerated,
// pixels read once from top to bottom.
Opened open_with(ByteView data, const std::pair<std::string, std::string>& found, int jpeg_shrink,
                 double webp_scale = 1.0, bool heif_thumbnail = false) {
  const auto& [loader, fmt] = found;
  // The loader named explicitly, so that exactly the checked one runs.
  std::string op = vips_nickname_find(g_type_from_name(loader.c_str()));
  vips::VOption* opts = vips::VImage::option()
                            ->set("access", VIPS_ACCESS_SEQUENTIAL)
                            ->set("fail_on", VIPS_FAIL_ON_NONE);
  if (fmt == "jpeg" && jpeg_shrink > 1) opts->set("shrink", jpeg_shrink);
  if (fmt == "webp" && webp_scale > 0 && webp_scale < 1) opts->set("scale", webp_scale);
  if (fmt == "heif" && heif_thumbnail) opts->set("thumbnail", true);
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

Opened open_header(ByteView data, int jpeg_shrink, double webp_scale = 1.0) {
  return open_with(data, find_loader(data), jpeg_shrink, webp_scale);
}

bool reduced_on_load(const std::string& fmt, int jpeg_shrink, double webp_scale) {
  return (fmt == "jpeg" && jpeg_shrink > 1) || (fmt == "webp" && webp_scale > 0 && webp_scale < 1);
}

PictureInfo info_of(const Opened& o) {
  PictureInfo info{o.format, o.image.width(), o.image.height()};
  info.bands = o.image.bands();
  info.sample_bytes = static_cast<int>(vips_format_sizeof(o.image.format()));
  info.interlaced = o.image.get_typeof("interlaced") != 0 && o.image.get_int("interlaced") != 0;
  return info;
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
    // Decoding runs one picture at a time and streams rows in order: two
    // worker threads suffice. No code generated at run time (the decoding
    // helper's filter forbids executable memory, and pictures come out the
    // same in either process).
    vips_concurrency_set(2);
    vips_vector_set_enabled(FALSE);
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

PictureInfo probe_picture(ByteView data) { return info_of(open_header(data, 1)); }

namespace {

// The size that fits a w × h picture into `box`, aspect ratio kept, each
// side at least 1: one side fills the box, the other is at most the box's.
std::pair<int, int> fitted(int w, int h, PreviewBox box) {
  const double scale = std::min(static_cast<double>(box.width) / w, static_cast<double>(box.height) / h);
  return {std::clamp(static_cast<int>(std::lround(w * scale)), 1, box.width),
          std::clamp(static_cast<int>(std::lround(h * scale)), 1, box.height)};
}

bool beyond(int w, int h, PreviewBox box) { return w > box.width || h > box.height; }

// The EXIF orientation a loader found (1 when there is none).
int orientation_of(const vips::VImage& img) {
  if (img.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return img.get_int(VIPS_META_ORIENTATION);
}

// The box a picture stored in `orientation` must fit so that it fits `box`
// once turned upright: the sides swapped for the orientations that turn it
// by a quarter (5 to 8).
PreviewBox stored_box(PreviewBox box, int orientation) {
  if (orientation >= 5 && orientation <= 8) return {box.height, box.width};
  return box;
}

// Shrinks a picture whose rows arrive from top to bottom to tw × th: each
// target pixel is the mean of the source area under it, a source pixel that
// its border cuts counting with the part it covers. Positions are exact
// fractions (source x spans [x·tw, (x+1)·tw), target x [x·w, (x+1)·w)), so
// each target pixel weighs w × h units in all. Holds three rows of sums of
// the target width; only one source row is looked at at a time.
class AreaShrink {
 public:
  AreaShrink(int w, int h, int bands, int tw, int th)
      : w_(w), h_(h), bands_(bands), tw_(tw), th_(th),
        out_{tw, th, bands, Bytes(static_cast<std::size_t>(tw) * th * bands)},
        row_(static_cast<std::size_t>(tw) * bands), acc_(row_.size()), next_(row_.size()) {}

  void add_row(const std::uint8_t* p) {
    std::fill(row_.begin(), row_.end(), 0);
    if (bands_ == 3)
      add_columns<3>(p);
    else
      add_columns<4>(p);
    const std::int64_t lo = y_ * th_, hi = lo + th_;
    const std::int64_t oy = lo / h_;
    const std::int64_t first = std::min(hi, (oy + 1) * h_) - lo, second = th_ - first;
    for (std::size_t i = 0; i < row_.size(); ++i) acc_[i] += row_[i] * static_cast<std::uint64_t>(first);
    if (second) {
      for (std::size_t i = 0; i < row_.size(); ++i) next_[i] += row_[i] * static_cast<std::uint64_t>(second);
    }
    ++y_;
    if (hi >= (oy + 1) * h_) {
      emit(static_cast<int>(oy));
      acc_.swap(next_);
      std::fill(next_.begin(), next_.end(), 0);
    }
  }

  // The shrunk picture, once every row was added (rows never added are
  // black).
  Picture take() { return std::move(out_); }

 private:
  // One source row into row_: each source column adds to the target column
  // it lies in, or to two when a border cuts it (tw <= w, so never more).
  template <int B>
  void add_columns(const std::uint8_t* p) {
    std::uint64_t* s = row_.data();
    const std::uint64_t tw = static_cast<std::uint64_t>(tw_), w = static_cast<std::uint64_t>(w_);
    std::uint64_t lo = 0, border = w;  // the current target column ends at `border`
    for (int x = 0; x < w_; ++x, p += B) {
      const std::uint64_t hi = lo + tw;
      if (hi <= border) {
        for (int b = 0; b < B; ++b) s[b] += p[b] * tw;
        if (hi == border) {
          s += B;
          border += w;
        }
      } else {
        const std::uint64_t first = border - lo, second = hi - border;
        for (int b = 0; b < B; ++b) {
          s[b] += p[b] * first;
          s[B + b] += p[b] * second;
        }
        s += B;
        border += w;
      }
      lo = hi;
    }
  }

  void emit(int oy) {
    if (oy >= th_) return;
    const std::uint64_t whole = static_cast<std::uint64_t>(w_) * static_cast<std::uint64_t>(h_);
    std::uint8_t* o = out_.pixels.data() + static_cast<std::size_t>(oy) * tw_ * bands_;
    for (std::size_t i = 0; i < acc_.size(); ++i) o[i] = static_cast<std::uint8_t>((acc_[i] + whole / 2) / whole);
  }

  const int w_, h_, bands_, tw_, th_;
  Picture out_;
  std::vector<std::uint64_t> row_, acc_, next_;
  std::int64_t y_ = 0;
};

// Pulls `img` (8-bit, 3 or 4 bands, read sequentially) strip by strip from
// top to bottom into an AreaShrink to tw × th. Only one strip of the
// decoded picture is held at a time.
Picture shrink_stream(const vips::VImage& img, int tw, int th) {
  const int w = img.width(), h = img.height(), bands = img.bands();
  AreaShrink shrink(w, h, bands, tw, th);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * bands;
  const int strip = static_cast<int>(std::clamp<std::size_t>((std::size_t{4} << 20) / row_bytes, 1, 64));
  vips::VRegion region = img.region();
  for (int y = 0; y < h; y += strip) {
    const int n = std::min(strip, h - y);
    region.prepare(0, y, w, n);
    for (int r = 0; r < n; ++r)
      shrink.add_row(static_cast<const std::uint8_t*>(static_cast<void*>(region.addr(0, y + r))));
  }
  return shrink.take();
}

vips::VImage image_over(Picture& picture) {
  return vips::VImage::new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width,
                                       picture.height, picture.channels, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

Picture picture_of(const vips::VImage& img) {
  Picture pic;
  pic.width = img.width();
  pic.height = img.height();
  pic.channels = img.bands();
  std::size_t size = 0;
  std::unique_ptr<void, void (*)(void*)> mem(img.write_to_memory(&size), g_free);
  const auto* p = static_cast<const std::uint8_t*>(mem.get());
  pic.pixels.assign(p, p + size);
  return pic;
}

// The picture turned upright from its EXIF orientation (1 to 8).
Picture upright(Picture pic, int orientation) {
  if (orientation == 1) return pic;
  vips::VImage turned = image_over(pic);
  turned.set(VIPS_META_ORIENTATION, orientation);
  return picture_of(turned.autorot());
}

// A JPEG opened by libvips (its header: size, orientation) decoded by
// libjpeg at 1/shrink straight into the shrink to the box that `box` (of
// the upright picture) is in the stored orientation; none when libjpeg does
// not give RGB by itself (libvips then decodes it).
std::optional<Picture> jpeg_preview(ByteView data, const Opened& o, int shrink, PreviewBox upright_box) {
  const int orientation = orientation_of(o.image);
  const PreviewBox box = stored_box(upright_box, orientation);
  std::optional<AreaShrink> shrinking;
  Picture whole;  // a picture that fits the box as it is decoded
  std::size_t filled = 0;
  JpegRowSink sink;
  sink.start = [&](int w, int h) {
    if (beyond(w, h, box)) {
      const auto [tw, th] = fitted(w, h, box);
      shrinking.emplace(w, h, 3, tw, th);
    } else {
      whole = Picture{w, h, 3, Bytes(static_cast<std::size_t>(w) * h * 3)};
    }
  };
  sink.row = [&](const std::uint8_t* row) {
    if (shrinking) {
      shrinking->add_row(row);
    } else if (filled < whole.pixels.size()) {
      const std::size_t n = static_cast<std::size_t>(whole.width) * 3;
      std::copy(row, row + n, whole.pixels.data() + filled);
      filled += n;
    }
  };
  if (!decode_jpeg_rows(data, shrink, sink)) return std::nullopt;
  Picture pic = shrinking ? shrinking->take() : std::move(whole);
  try {
    return upright(std::move(pic), orientation);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw DecodeError(e.what());
  }
}

// The rest of a decode once the picture is open at its decoded size.
Picture decode_opened(const Opened& o, const DecodeOptions& options) {
  try {
    vips::VImage img = o.image;
    const int orientation = options.autorotate ? orientation_of(img) : 1;

    // To 8-bit sRGB, with alpha when the picture has it.
    bool alpha = img.has_alpha() ||
                 (options.palette_alpha && img.get_typeof("palette-bit-depth") != 0);
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    int bands = alpha ? 4 : 3;
    if (img.bands() > bands) img = img.extract_band(0, vips::VImage::option()->set("n", bands));
    if (img.bands() < 3) img = vips::VImage::bandjoin({img, img, img});  // defensive: grey to RGB
    if (alpha && img.bands() == 3) img = img.bandjoin_const({255});
    bands = img.bands() >= 4 ? 4 : 3;
    if (img.bands() != bands) img = img.extract_band(0, vips::VImage::option()->set("n", bands));

    const int w = img.width(), h = img.height();
    // The box of the picture as it comes out, in the orientation it is
    // stored in.
    const PreviewBox box = stored_box(options.fit_box, orientation);
    Picture pic;
    if (box.width > 0 && box.height > 0 && beyond(w, h, box)) {
      // The rows stream into the shrink to the size that fits the box.
      const auto [tw, th] = fitted(w, h, box);
      pic = shrink_stream(img, tw, th);
    } else {
      pic = picture_of(img);
    }
    return options.autorotate ? upright(std::move(pic), orientation) : pic;
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw DecodeError(e.what());
  }
}

}  // namespace

Picture decode_picture(ByteView data, const DecodeOptions& options) {
  // The limit is checked on the full-size header before pixels are read.
  const auto found = find_loader(data);
  Opened o = open_with(data, found, 1);
  check_pixel_limit(o.image.width(), o.image.height());
  const int shrink = normalise_shrink(options.jpeg_shrink);
  if (reduced_on_load(o.format, shrink, options.webp_scale)) o = open_with(data, found, shrink, options.webp_scale);
  return decode_opened(o, options);
}

PreviewPicture decode_preview_here(ByteView data, PreviewBox box) {
  box = {std::max(box.width, 1), std::max(box.height, 1)};
  const auto found = find_loader(data);
  // ImageMagick decodes the whole picture when it opens it: its formats are
  // judged by their own header first.
  const bool magick = found.second == "bmp" || found.second == "psd";
  std::optional<Opened> o;
  PictureInfo head;
  if (magick) {
    std::optional<PictureInfo> h = magick_header(found.second, data);
    if (!h) throw DecodeError("Bildkopf nicht lesbar");
    head = *h;
  } else {
    o = open_with(data, found, 1);
    head = info_of(*o);
  }
  check_pixel_limit(head.width, head.height);
  // The reductions are chosen for the picture as it is stored. (ImageMagick's
  // pictures are planned before they are opened: none of their plans
  // depends on the box.)
  const PreviewBox plan_box = o ? stored_box(box, orientation_of(o->image)) : box;
  DecodePlan plan = plan_preview_decode(data, head, plan_box);
  if (!plan.fits() && found.second == "heif") {
    // A HEIF picture too large to decode may carry a thumbnail (libvips
    // gives the picture itself when it has none).
    Opened thumb = open_with(data, found, 1, 1.0, true);
    PictureInfo t = info_of(thumb);
    if (t.width < head.width && t.height < head.height) {
      plan = plan_preview_decode(data, t, stored_box(box, orientation_of(thumb.image)));
      o = thumb;
    }
  }
  if (!plan.fits())
    throw PictureTooLarge("Vorschau bräuchte etwa " + std::to_string(plan.memory >> 20) + " MiB und " +
                          std::to_string(plan.nanos / 1000000) + " ms");
  if (found.second == "jpeg" && o) {
    // libjpeg's own scaled decode straight into the shrink; libvips only
    // read the header.
    if (std::optional<Picture> pic = jpeg_preview(data, *o, plan.jpeg_shrink, box))
      return {std::move(*pic), head.width, head.height};
  }
  if (!o || reduced_on_load(found.second, plan.jpeg_shrink, plan.webp_scale))
    o = open_with(data, found, plan.jpeg_shrink, plan.webp_scale);
  if (magick) {
    // The size ImageMagick found is the one that counts.
    check_pixel_limit(o->image.width(), o->image.height());
    head.width = o->image.width();
    head.height = o->image.height();
  }
  DecodeOptions opts;
  opts.jpeg_shrink = plan.jpeg_shrink;
  opts.webp_scale = plan.webp_scale;
  opts.autorotate = true;
  opts.fit_box = box;
  opts.palette_alpha = true;
  return {decode_opened(*o, opts), head.width, head.height};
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
