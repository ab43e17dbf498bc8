#include "imaging/decode_cost.h"

#include <chrono>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "imaging/preview.h"
#include "media/startup.h"
#include "tools/jpeg_fixture.h"
#include "tools/picture_fixture.h"

namespace pixelfund {
namespace {

using tools::flat_jpeg;
using tools::jpeg_segment;

class DecodeCost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_decoding(); }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(DecodeCost, JpegLayoutFromFrameAndFirstScan) {
  auto baseline = jpeg_layout(flat_jpeg(64, 48, 2, 2, false));
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->multiscan);
  ASSERT_EQ(baseline->components.size(), 3u);
  EXPECT_EQ(baseline->components[0].h, 2);
  EXPECT_EQ(baseline->components[0].v, 2);
  EXPECT_EQ(baseline->components[1].h, 1);

  auto progressive = jpeg_layout(flat_jpeg(64, 48, 2, 1, true));
  ASSERT_TRUE(progressive);
  EXPECT_TRUE(progressive->multiscan);
  EXPECT_EQ(progressive->components[0].v, 1);

  // A baseline frame whose first scan holds one component keeps all
  // coefficients too; fill bytes before a marker are skipped.
  const Bytes soi{0xFF, 0xD8};
  const Bytes sof = jpeg_segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
  auto one = jpeg_layout(cat({soi, {0xFF, 0xFF}, sof, jpeg_segment(0xDA, {1, 1, 0, 0, 63, 0})}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->multiscan);

  const Bytes no_layout[] = {{}, soi, cat({soi, sof}), cat({soi, jpeg_segment(0xDA, {1, 1, 0, 0, 63, 0})}),
                             cat({soi, {0xFF, 0xC0, 0x00}}), cat({soi, {0x12, 0x34}}),
                             cat({soi, {0xFF, 0xD9}, sof})};
  for (const Bytes& b : no_layout) EXPECT_FALSE(jpeg_layout(b)) << b.size();
}

TEST_F(DecodeCost, CoefficientBufferAsLibjpegSizesIt) {
  JpegLayout yuv420{true, {{2, 2}, {1, 1}, {1, 1}}};
  JpegLayout yuv422{true, {{2, 1}, {1, 1}, {1, 1}}};
  JpegLayout yuv444{true, {{1, 1}, {1, 1}, {1, 1}}};
  // 22500 × 33300 at 4:2:0: 2814 × 4164 luma blocks (whole MCUs), 1407 ×
  // 2082 per chroma component, 128 bytes each.
  EXPECT_EQ(jpeg_coefficient_bytes(yuv420, 22500, 33300), (2814LL * 4164 + 2 * 1407LL * 2082) * 128);
  EXPECT_EQ(jpeg_coefficient_bytes(yuv422, 8660, 5773), (1084LL * 722 + 2 * 542LL * 722) * 128);
  EXPECT_EQ(jpeg_coefficient_bytes(yuv444, 8, 8), 3 * 128);
  EXPECT_EQ(jpeg_coefficient_bytes(yuv444, 9, 8), 6 * 128);
}

Bytes riff(const char* first_chunk, std::uint8_t flags = 0, const char* second = nullptr) {
  Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  b.insert(b.end(), first_chunk, first_chunk + 4);
  if (std::string(first_chunk) == "VP8X") {
    b.insert(b.end(), {10, 0, 0, 0, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), {'A', 'L', 'P', 'H', 3, 0, 0, 0, 1, 2, 3, 0});  // odd size: padded
    if (second) b.insert(b.end(), second, second + 4);
    b.insert(b.end(), {0, 0, 0, 0});
  } else {
    b.insert(b.end(), {0, 0, 0, 0});
  }
  return b;
}

TEST_F(DecodeCost, WebpKindFromItsChunks) {
  EXPECT_EQ(webp_kind(riff("VP8 ")), WebpKind::lossy);
  EXPECT_EQ(webp_kind(riff("VP8L")), WebpKind::lossless);
  EXPECT_EQ(webp_kind(riff("VP8X", 0x10, "VP8 ")), WebpKind::lossy_alpha);
  EXPECT_EQ(webp_kind(riff("VP8X", 0x00, "VP8 ")), WebpKind::lossy);
  EXPECT_EQ(webp_kind(riff("VP8X", 0x10, "VP8L")), WebpKind::lossless);
  EXPECT_EQ(webp_kind(riff("VP8X", 0x12, "VP8 ")), WebpKind::animated);
  EXPECT_EQ(webp_kind(riff("VP8X", 0x10)), WebpKind::animated);  // no image chunk: assume the worst
  EXPECT_EQ(webp_kind(Bytes{'R', 'I', 'F', 'F'}), WebpKind::animated);
}

// A little-endian TIFF whose first directory holds the given SHORT tags.
Bytes tiff_with(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> tags) {
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<std::uint8_t>(tags.size()), 0};
  for (auto [tag, value] : tags)
    b.insert(b.end(), {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), 3, 0, 1, 0, 0, 0,
                       static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 0});
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

TEST_F(DecodeCost, TiffStripsAndTiles) {
  auto strips = tiff_layout(tiff_with({{256, 4000}, {278, 16}}));
  ASSERT_TRUE(strips);
  EXPECT_EQ(strips->unit_rows, 16);
  EXPECT_EQ(strips->unit_width, 0);
  auto tiles = tiff_layout(tiff_with({{322, 256}, {323, 128}}));
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->unit_width, 256);
  EXPECT_EQ(tiles->unit_rows, 128);
  auto single = tiff_layout(tiff_with({{256, 4000}}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->unit_rows, 0);  // one strip
  Bytes cut = tiff_with({{256, 4000}, {278, 16}});
  cut.resize(14);
  EXPECT_FALSE(tiff_layout(cut));
  EXPECT_FALSE(tiff_layout(Bytes{'M', 'M', 0, 42}));
}

TEST_F(DecodeCost, MagickFormatsFromTheirOwnHeader) {
  Bytes bmp(54, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[14] = 40;
  bmp[18] = 0x10;  // width 4112
  bmp[19] = 0x10;
  bmp[22] = 0xFF;  // height -2 (top-down)
  bmp[23] = bmp[24] = bmp[25] = 0xFF;
  bmp[22] = 0xFE;
  bmp[28] = 32;
  auto b = magick_header("bmp", bmp);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 4112);
  EXPECT_EQ(b->height, 2);
  EXPECT_EQ(b->bands, 4);

  // PSD: 3 channels, 6000 × 4000, 8 bits, two layers.
  Bytes psd{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x0F, 0xA0, 0, 0, 0x17, 0x70, 0, 8, 0, 3};
  psd.insert(psd.end(), {0, 0, 0, 0});              // colour mode data
  psd.insert(psd.end(), {0, 0, 0, 2, 0xAA, 0xBB});  // image resources
  psd.insert(psd.end(), {0, 0, 0, 10, 0, 0, 0, 6, 0xFF, 0xFE, 0, 0, 0, 0});
  auto p = magick_header("psd", psd);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 6000);
  EXPECT_EQ(p->height, 4000);
  EXPECT_EQ(p->bands, 3 + 4 * 2);
  psd.resize(40);  // cut inside the layer info
  EXPECT_FALSE(magick_header("psd", psd));
  EXPECT_FALSE(magick_header("bmp", Bytes{'B', 'M', 0}));
  EXPECT_FALSE(magick_header("psd", bmp));
}

PictureInfo info(const char* format, int w, int h, int bands = 3, int sample_bytes = 1, bool interlaced = false) {
  PictureInfo i{format, w, h};
  i.bands = bands;
  i.sample_bytes = sample_bytes;
  i.interlaced = interlaced;
  return i;
}

// What fits the bounds and what not: the pictures that took gigabytes
// before are refused, camera pictures up to 50 megapixels fit.
TEST_F(DecodeCost, PlansOfTheShapesThatMatter) {
  const Bytes bigp = flat_jpeg(22500, 33300, 2, 2, true);
  const Bytes p422 = flat_jpeg(8660, 5773, 2, 1, true);
  const Bytes p444 = flat_jpeg(8660, 5773, 1, 1, true);
  const Bytes b444 = flat_jpeg(8660, 5773, 1, 1, false);
  const Bytes bigb = flat_jpeg(22500, 33300, 2, 2, false);
  const Bytes lossy = riff("VP8 "), lossless = riff("VP8L");
  const Bytes strips = tiff_with({{278, 16}}), one_strip = tiff_with({});
  struct Case {
    const char* what;
    ByteView data;
    PictureInfo head;
    bool fits;
    int jpeg_shrink;
  };
  const Case cases[] = {
      {"PNG 25200 x 33300 of one colour (time)", {}, info("png", 25200, 33300), false, 1},
      {"PNG 8000 x 6000", {}, info("png", 8000, 6000), true, 1},
      {"PNG 8000 x 6000 interlaced, 16 bits, alpha", {}, info("png", 8000, 6000, 4, 2, true), false, 1},
      {"PNG 4000 x 3000 interlaced", {}, info("png", 4000, 3000, 3, 1, true), true, 1},
      {"PNG 1,000,000 x 1000 (row cache)", {}, info("png", 1000000, 1000), false, 1},
      {"progressive JPEG 22500 x 33300 (memory)", bigp, info("jpeg", 22500, 33300), false, 8},
      {"progressive JPEG 50 MP 4:2:2", p422, info("jpeg", 8660, 5773), true, 8},
      {"progressive JPEG 50 MP 4:4:4", p444, info("jpeg", 8660, 5773), false, 8},
      {"baseline JPEG 50 MP 4:4:4", b444, info("jpeg", 8660, 5773), true, 8},
      {"baseline JPEG 22500 x 33300", bigb, info("jpeg", 22500, 33300), true, 8},
      {"JPEG without a readable layout, 12 MP", {}, info("jpeg", 4000, 3000), true, 4},
      {"lossy WebP 16383 x 16383 (time)", lossy, info("webp", 16383, 16383), false, 1},
      {"lossy WebP 8000 x 6000", lossy, info("webp", 8000, 6000), true, 1},
      {"lossless WebP 16383 x 16383", lossless, info("webp", 16383, 16383), false, 1},
      {"lossless WebP 4000 x 3000", lossless, info("webp", 4000, 3000), true, 1},
      {"TIFF 8000 x 6000 in strips", strips, info("tiff", 8000, 6000), true, 1},
      {"TIFF 8000 x 6000, 16 bits, one strip", one_strip, info("tiff", 8000, 6000, 3, 2), false, 1},
      {"GIF 4000 x 3000", {}, info("gif", 4000, 3000), true, 1},
      {"GIF 20000 x 20000", {}, info("gif", 20000, 20000), false, 1},
      {"HEIF 12 MP", {}, info("heif", 4032, 3024), true, 1},
      {"HEIF 24 MP", {}, info("heif", 6000, 4000), false, 1},
      {"BMP 4000 x 3000", {}, info("bmp", 4000, 3000), true, 1},
      {"PSD 4000 x 3000 with 10 layers", {}, info("psd", 4000, 3000, 43), false, 1},
  };
  for (const Case& c : cases) {
    DecodePlan p = plan_preview_decode(c.data, c.head, {PREVIEW_PX, PREVIEW_PX});
    EXPECT_EQ(p.fits(), c.fits) << c.what << ": " << (p.memory >> 20) << " MiB, " << p.nanos / 1000000 << " ms";
    EXPECT_EQ(p.jpeg_shrink, c.jpeg_shrink) << c.what;
    // A box smaller on a side than the square (as a low window gives)
    // never costs more.
    for (const PreviewBox box : {PreviewBox{360, 220}, PreviewBox{220, 360}, PreviewBox{360, 48}}) {
      DecodePlan q = plan_preview_decode(c.data, c.head, box);
      EXPECT_LE(q.memory, p.memory) << c.what << " in " << box.width << "x" << box.height;
      EXPECT_LE(q.nanos, p.nanos) << c.what << " in " << box.width << "x" << box.height;
      EXPECT_GE(q.jpeg_shrink, p.jpeg_shrink) << c.what << " in " << box.width << "x" << box.height;
    }
  }
  // WebP is scaled on load to twice the size that fits the box.
  DecodePlan w = plan_preview_decode(lossy, info("webp", 16000, 8000), {PREVIEW_PX, PREVIEW_PX});
  EXPECT_DOUBLE_EQ(w.webp_scale, 2.0 * 360 / 16000);
  EXPECT_DOUBLE_EQ(plan_preview_decode(lossy, info("webp", 16000, 8000), {360, 220}).webp_scale, 2.0 * 360 / 16000);
  EXPECT_DOUBLE_EQ(plan_preview_decode(lossy, info("webp", 8000, 16000), {360, 220}).webp_scale, 2.0 * 220 / 16000);
  EXPECT_DOUBLE_EQ(plan_preview_decode(lossy, info("webp", 500, 300), {PREVIEW_PX, PREVIEW_PX}).webp_scale, 1.0);
}

// The memory bound is inclusive, and the decoder's own working set counts
// against it beside the find's bytes and the rows it streams. Shown on a
// plain grey PNG no taller than the rows a loader keeps, whose estimate
// grows byte for byte with the find's size.
TEST_F(DecodeCost, MemoryBoundIsInclusiveAndCountsTheDecodersOwnBuffers) {
  const PictureInfo head = info("png", 200000, static_cast<int>(STREAM_ROWS), 1);
  const std::int64_t rows = 200000 * STREAM_ROWS;
  const std::int64_t base = plan_preview_decode({}, head, {PREVIEW_PX, PREVIEW_PX}).memory;
  ASSERT_LT(base, PREVIEW_DECODE_MEMORY);
  ASSERT_EQ(plan_preview_decode(Bytes(1000), head, {PREVIEW_PX, PREVIEW_PX}).memory, base + 1000);

  // A find that brings the estimate exactly to the bound fits; one byte
  // more does not.
  const Bytes at_bound(static_cast<std::size_t>(PREVIEW_DECODE_MEMORY - base));
  DecodePlan p = plan_preview_decode(at_bound, head, {PREVIEW_PX, PREVIEW_PX});
  EXPECT_EQ(p.memory, PREVIEW_DECODE_MEMORY);
  EXPECT_LE(p.nanos, PREVIEW_DECODE_NANOS);
  EXPECT_TRUE(p.fits());
  const Bytes over(at_bound.size() + 1);
  EXPECT_FALSE(plan_preview_decode(over, head, {PREVIEW_PX, PREVIEW_PX}).fits());

  // Bytes and rows that alone fill the bound leave no room for the
  // decoder itself.
  EXPECT_GT(base, rows);
  const Bytes fills(static_cast<std::size_t>(PREVIEW_DECODE_MEMORY - rows));
  EXPECT_FALSE(plan_preview_decode(fills, head, {PREVIEW_PX, PREVIEW_PX}).fits());
}

// The two pictures of the kind that took gigabytes and seconds: refused from
// their headers, before anything large is decoded.
TEST_F(DecodeCost, HostilePicturesAreRefusedBeforeDecoding) {
  StartupState st;
  st.IMAGE_OK = true;
  StartupOverride on(st);
  for (const Bytes& data : {tools::solid_png(25200, 33300, 250, 10, 10), flat_jpeg(22500, 33300, 2, 2, true)}) {
    const std::size_t before = vips_tracked_get_mem_highwater();
    EXPECT_THROW(decode_preview_here(data, {PREVIEW_PX, PREVIEW_PX}), PictureTooLarge);
    EXPECT_LT(vips_tracked_get_mem_highwater(), before + 16 * MB);
    BytesReader r(data);
    const FoundItem it = FoundItem::carved(0, static_cast<std::int64_t>(data.size()),
                                           data[0] == 0x89 ? "png" : "jpg", FindStatus::ok);
    PreviewResult res = make_preview(it, &r);
    EXPECT_FALSE(res.img);
    EXPECT_EQ(res.info, PREVIEW_TOO_LARGE);
  }
}

// 50-megapixel camera pictures, baseline and progressive, still get their
// picture; a picture smaller in one direction is decoded and shrunk as its
// rows arrive.
TEST_F(DecodeCost, CameraPicturesUpTo50MegapixelsAreShown) {
  for (auto [h, v, progressive] : {std::tuple{2, 2, false}, std::tuple{2, 1, true}, std::tuple{2, 2, true}}) {
    PreviewPicture p = decode_preview_here(flat_jpeg(8660, 5773, h, v, progressive), {PREVIEW_PX, PREVIEW_PX});
    EXPECT_EQ(p.width, 8660);
    EXPECT_EQ(p.height, 5773);
    EXPECT_EQ(p.picture.width, 360);
    EXPECT_EQ(p.picture.height, 240);
    EXPECT_EQ(p.picture.pixels[0], 128);
  }
  PreviewPicture tall = decode_preview_here(tools::solid_png(300, 9000, 10, 200, 30), {PREVIEW_PX, PREVIEW_PX});
  EXPECT_EQ(tall.picture.width, 12);
  EXPECT_EQ(tall.picture.height, 360);
  EXPECT_EQ(tall.picture.pixels[1], 200);
}

// The shrink while the rows stream in gives what libvips' own thumbnail
// gives, within rounding.
TEST_F(DecodeCost, StreamedShrinkMatchesTheLibrary) {
  // A smooth picture: red across, green down, blue fixed.
  Picture src{1999, 1333, 3, Bytes(1999 * 1333 * 3)};
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      std::uint8_t* p = &src.pixels[(static_cast<std::size_t>(y) * src.width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 8);
      p[1] = static_cast<std::uint8_t>(y / 6);
      p[2] = 40;
    }
  Bytes png = encode_png(src);
  PreviewPicture ours = decode_preview_here(png, {300, 300});
  VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
  vips::VImage ref = vips::VImage::thumbnail_buffer(blob, 300);
  vips_area_unref(VIPS_AREA(blob));
  ASSERT_EQ(ours.picture.width, ref.width());
  ASSERT_EQ(ours.picture.height, ref.height());
  std::size_t n = 0;
  std::unique_ptr<void, void (*)(void*)> mem(ref.write_to_memory(&n), g_free);
  ASSERT_EQ(n, ours.picture.pixels.size());
  const auto* r = static_cast<const std::uint8_t*>(mem.get());
  double diff = 0;
  int worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int d = std::abs(int(r[i]) - int(ours.picture.pixels[i]));
    diff += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(diff / static_cast<double>(n), 1.0);
  EXPECT_LE(worst, 6);
}

}  // namespace
}  // namespace pixelfund
