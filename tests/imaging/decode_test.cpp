#include "imaging/decode.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "imaging/decode_cost.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::TempDir;

class Decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_decoding(); }
};

Picture noise(int w, int h, int channels, unsigned seed = 1) {
  Picture p{w, h, channels, Bytes(static_cast<std::size_t>(w) * h * channels)};
  std::mt19937 gen(seed);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(gen() & 0xFF);
  return p;
}

std::uint32_t crc32(const Bytes& b, std::size_t from) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < b.size(); ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put_be32(png, crc32(body, 0));
}

// A PNG whose header claims width × height pixels (8-bit RGB) and whose
// pixel data is a few bytes only.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  chunk(png, "IEND", {});
  return png;
}

TEST_F(Decode, OneBillionPixelsPassOneMoreFailsBeforeAnythingLargeIsAllocated) {
  EXPECT_NO_THROW(check_pixel_limit(1000000000, 1));
  EXPECT_THROW(check_pixel_limit(1000000001, 1), DecompressionBombError);
  EXPECT_THROW(check_pixel_limit(999001, 1001), DecompressionBombError);  // 1,000,000,001

  // Exactly the limit: the header is accepted.
  auto at_limit = probe_picture(png_header_only(40000, 25000));
  EXPECT_EQ(at_limit.format, "png");
  EXPECT_EQ(static_cast<std::int64_t>(at_limit.width) * at_limit.height, 1000000000);
  EXPECT_NO_THROW(check_pixel_limit(at_limit.width, at_limit.height));

  Bytes bomb = png_header_only(999001, 1001);
  auto info = probe_picture(bomb);
  EXPECT_EQ(static_cast<std::int64_t>(info.width) * info.height, 1000000001);
  std::size_t before = vips_tracked_get_mem_highwater();
  try {
    decode_picture(bomb);
    FAIL() << "no error";
  } catch (const DecompressionBombError& e) {
    EXPECT_NE(std::string(e.what()).find("1000000001"), std::string::npos) << e.what();
  }
  EXPECT_LT(vips_tracked_get_mem_highwater(), before + 16 * 1048576u);
}

TEST_F(Decode, TruncatedJpegDecodesToThePartPresent) {
  Picture src = noise(256, 256, 3);
  Bytes jpeg = encode_jpeg(src, 90);
  Picture full = decode_picture(jpeg);
  ASSERT_EQ(full.width, 256);
  ASSERT_EQ(full.channels, 3);

  Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  Picture part = decode_picture(cut);
  EXPECT_EQ(part.width, 256);
  EXPECT_EQ(part.height, 256);
  ASSERT_EQ(part.pixels.size(), full.pixels.size());
  // The first quarter of the rows lies in the bytes kept: the same pixels.
  std::size_t quarter = full.pixels.size() / 4;
  EXPECT_EQ(std::memcmp(part.pixels.data(), full.pixels.data(), quarter), 0);
  // The rows past the cut are not the original any more.
  EXPECT_NE(std::memcmp(part.pixels.data() + 3 * quarter, full.pixels.data() + 3 * quarter, quarter), 0);
}

TEST_F(Decode, RoundTripsAndReducedJpegDecoding) {
  Picture rgba = noise(40, 30, 4, 7);
  Bytes png = encode_png(rgba);
  auto info = probe_picture(png);
  EXPECT_EQ(info.format, "png");
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 30);
  Picture back = decode_picture(png);
  EXPECT_EQ(back.channels, 4);
  EXPECT_EQ(back.pixels, rgba.pixels);

  Bytes jpeg = encode_jpeg(rgba);  // alpha flattened
  EXPECT_EQ(probe_picture(jpeg).format, "jpeg");
  EXPECT_EQ(decode_picture(jpeg).channels, 3);

  Bytes big = encode_jpeg(noise(800, 600, 3));
  Picture eighth = decode_picture(big, {.jpeg_shrink = 8});
  EXPECT_EQ(eighth.width, 100);
  EXPECT_EQ(eighth.height, 75);
  Picture boxed = decode_picture(big, {.fit_box = {360, 360}});
  EXPECT_EQ(boxed.width, 360);
  EXPECT_EQ(boxed.height, 270);
  Picture small = decode_picture(encode_png(noise(20, 10, 3)), {.fit_box = {360, 360}});
  EXPECT_EQ(small.width, 20);  // never enlarged
}

// The JPEG with an Exif APP1 segment holding only an orientation tag.
Bytes with_orientation(const Bytes& jpeg, std::uint8_t orientation) {
  const Bytes app1 = {0xFF, 0xE1, 0x00, 34, 'E', 'x', 'i', 'f', 0, 0,
                      'M', 'M', 0, 0x2A, 0, 0, 0, 8,
                      0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0,
                      0, 0, 0, 0};
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST_F(Decode, FollowsExifOrientation) {
  Bytes jpeg = with_orientation(encode_jpeg(noise(40, 20, 3)), 6);
  Picture upright = decode_picture(jpeg);
  EXPECT_EQ(upright.width, 20);
  EXPECT_EQ(upright.height, 40);
  Picture stored = decode_picture(jpeg, {.autorotate = false});
  EXPECT_EQ(stored.width, 40);
  Picture normal = decode_picture(with_orientation(encode_jpeg(noise(40, 20, 3)), 1));
  EXPECT_EQ(normal.width, 40);
}

TEST_F(Decode, ForeignAndBrokenDataFail) {
  for (const std::string& s :
       {std::string(), std::string("not a picture at all"), std::string("\xFF\xD8\xFF", 3),
        std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"),
        std::string("%PDF-1.4\n")}) {
    Bytes data(s.begin(), s.end());
    EXPECT_THROW(decode_picture(data), DecodeError) << s;
    EXPECT_THROW(probe_picture(data), DecodeError) << s;
  }
}

TEST_F(Decode, BmpThroughImageMagickLoader) {
  // 2 x 1 pixels, 24 bit, rows padded to 4 bytes.
  Bytes bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
               0, 0, 0, 0, 8, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 0, 255, 255, 0, 0, 0, 0};
  if (vips_type_find("VipsOperation", "magickload_buffer") == 0) GTEST_SKIP() << "no ImageMagick loader";
  Picture p = decode_picture(bmp);
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 1);
  EXPECT_EQ(p.pixels[0], 255);  // red (stored BGR)
  EXPECT_EQ(p.pixels[3], 0);
  EXPECT_EQ(p.pixels[5], 255);  // blue
}

TEST_F(Decode, HeifLoaderAndLibraryText) {
  EXPECT_EQ(decoding_library_text(), std::string("libvips ") + vips_version_string());
  EXPECT_TRUE(decoding_started());
  std::string enc = testing::find_program("heif-enc");
  std::string convert = testing::find_program("convert");
  if (!heif_loader_available() || enc.empty() || convert.empty()) GTEST_SKIP() << "no HEIF tools";
  TempDir dir;
  ASSERT_EQ(testing::run_program({convert, "-size", "64x48", "xc:blue", dir.file("a.png")}), 0);
  ASSERT_EQ(testing::run_program({enc, "-o", dir.file("a.heic"), dir.file("a.png")}), 0);
  Picture p = decode_picture(testing::read_file(dir.file("a.heic")));
  EXPECT_EQ(p.width, 64);
  EXPECT_EQ(p.height, 48);
}

// Samples of `p` (bands per pixel) as libvips' JPEG encoder writes them:
// `interpretation` B_W for one band, sRGB for three, CMYK for four.
Bytes vips_jpeg(const Bytes& samples, int w, int h, int bands, VipsInterpretation interpretation,
                bool progressive = false) {
  VipsImage* mem = vips_image_new_from_memory(samples.data(), samples.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  VipsImage* typed = nullptr;
  EXPECT_EQ(vips_copy(mem, &typed, "interpretation", interpretation, nullptr), 0);
  void* buf = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(vips_jpegsave_buffer(typed, &buf, &size, "Q", 90, "interlace", progressive ? TRUE : FALSE, nullptr), 0);
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  g_free(buf);
  g_object_unref(typed);
  g_object_unref(mem);
  return out;
}

// A smooth scene with a little grain: what photos look like to the coder.
Bytes scene(int w, int h, int bands) {
  Bytes out(static_cast<std::size_t>(w) * h * bands);
  std::mt19937 gen(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b)
        out[(static_cast<std::size_t>(y) * w + x) * bands + b] =
            static_cast<std::uint8_t>(((b == 0 ? x * 255 / w : b == 1 ? y * 255 / h : (x + y) * 128 / (w + h)) +
                                       static_cast<int>(gen() % 16)) & 0xFF);
  return out;
}

// Shrinking averages the source area under each target pixel: at a whole
// factor each pixel is the mean of its block; at any factor an edge that
// falls on a target border stays sharp, one inside a target pixel mixes by
// the part each side covers, and the picture's mean stays.
TEST_F(Decode, ShrinkAveragesTheAreaUnderEachPixel) {
  for (int bands : {3, 4}) {
    Picture src = noise(1080, 720, bands, 3);
    Picture got = decode_preview_here(encode_png(src), {360, 360}).picture;
    ASSERT_EQ(got.width, 360);
    ASSERT_EQ(got.height, 240);
    ASSERT_EQ(got.channels, bands);
    int wrong = 0;
    for (int oy = 0; oy < 240; ++oy)
      for (int ox = 0; ox < 360; ++ox)
        for (int b = 0; b < bands; ++b) {
          int sum = 0;
          for (int y = 3 * oy; y < 3 * oy + 3; ++y)
            for (int x = 3 * ox; x < 3 * ox + 3; ++x) sum += src.pixels[(static_cast<std::size_t>(y) * 1080 + x) * bands + b];
          if (got.pixels[(static_cast<std::size_t>(oy) * 360 + ox) * bands + b] != (sum + 4) / 9) ++wrong;
        }
    EXPECT_EQ(wrong, 0) << bands;
  }

  // 1000 × 750 to 360 × 270: target column 180 begins at source x 500 and
  // covers 500, 501 and 0.78 of 502.
  for (int edge : {500, 501}) {
    Picture src{1000, 750, 3, Bytes(1000 * 750 * 3, 0)};
    for (int y = 0; y < 750; ++y)
      for (int x = edge; x < 1000; ++x)
        for (int b = 0; b < 3; ++b) src.pixels[(static_cast<std::size_t>(y) * 1000 + x) * 3 + b] = 255;
    Picture got = decode_preview_here(encode_png(src), {360, 360}).picture;
    ASSERT_EQ(got.width, 360);
    ASSERT_EQ(got.height, 270);
    for (int y : {0, 135, 269}) {
      const std::uint8_t* row = got.pixels.data() + static_cast<std::size_t>(y) * 360 * 3;
      EXPECT_EQ(row[179 * 3], 0) << edge;
      EXPECT_EQ(row[180 * 3], edge == 500 ? 255 : 163) << edge;  // 640 of 1000 white
      EXPECT_EQ(row[181 * 3], 255) << edge;
    }
  }
  Picture src = noise(1003, 751, 3, 5);
  Picture got = decode_preview_here(encode_png(src), {360, 360}).picture;
  auto mean = [](const Bytes& b) {
    double s = 0;
    for (std::uint8_t v : b) s += v;
    return s / static_cast<double>(b.size());
  };
  EXPECT_NEAR(mean(got.pixels), mean(src.pixels), 0.5);
}

// The preview decodes a JPEG through libjpeg itself, at the reduction the
// plan chose, straight into the shrink: the pixels are those of libvips'
// decode at that reduction, for every kind of JPEG libjpeg turns into RGB
// (colour, grey, progressive, turned, cut short, small enough for the
// box); a CMYK JPEG is left to libvips.
TEST_F(Decode, JpegPreviewGivesThePixelsOfLibvipsDecode) {
  struct Case {
    const char* name;
    Bytes data;
    bool on_its_side = false;  // stored turned by a quarter
  };
  const Bytes big = vips_jpeg(scene(2900, 2900, 3), 2900, 2900, 3, VIPS_INTERPRETATION_sRGB);
  std::vector<Case> cases = {
      {"colour, 1/4", big},
      {"colour, 1/2", vips_jpeg(scene(1500, 1100, 3), 1500, 1100, 3, VIPS_INTERPRETATION_sRGB)},
      {"grey", vips_jpeg(scene(1500, 1100, 1), 1500, 1100, 1, VIPS_INTERPRETATION_B_W)},
      {"progressive", vips_jpeg(scene(1600, 1500, 3), 1600, 1500, 3, VIPS_INTERPRETATION_sRGB, true)},
      {"turned", with_orientation(vips_jpeg(scene(1500, 800, 3), 1500, 800, 3, VIPS_INTERPRETATION_sRGB), 6), true},
      {"cut short", Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(big.size() * 6 / 10))},
      {"fits the box", vips_jpeg(scene(300, 200, 3), 300, 200, 3, VIPS_INTERPRETATION_sRGB)},
  };
  // The square box, and boxes wider and higher than they are high or wide.
  for (const PreviewBox box : {PreviewBox{360, 360}, PreviewBox{360, 220}, PreviewBox{200, 360}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(box.width) + " × " + std::to_string(box.height));
      PictureInfo head = probe_picture(c.data);
      // The reduction is chosen for the picture as it is stored.
      const PreviewBox stored = c.on_its_side ? PreviewBox{box.height, box.width} : box;
      const int shrink = _jpeg_reduction(head.width, head.height, stored);
      PreviewPicture got = decode_preview_here(c.data, box);
      Picture want = decode_picture(c.data, {.jpeg_shrink = shrink, .fit_box = box});
      EXPECT_EQ(got.width, head.width);
      EXPECT_EQ(got.picture.width, want.width);
      EXPECT_EQ(got.picture.height, want.height);
      EXPECT_EQ(got.picture.channels, 3);
      EXPECT_TRUE(got.picture.pixels == want.pixels);
      // It fits the box and fills one side, unless it is smaller as stored.
      const int upright_w = c.on_its_side ? head.height : head.width;
      EXPECT_LE(got.picture.width, box.width);
      EXPECT_LE(got.picture.height, box.height);
      EXPECT_TRUE(got.picture.width == box.width || got.picture.height == box.height || got.picture.width == upright_w);
    }
  }
  // 1500 × 800 stored, upright 800 × 1500: the upright picture fits the box,
  // through libjpeg's decode and through libvips'.
  for (auto [box, w, h] : {std::tuple{PreviewBox{360, 360}, 192, 360}, std::tuple{PreviewBox{360, 220}, 117, 220},
                           std::tuple{PreviewBox{200, 360}, 192, 360}, std::tuple{PreviewBox{100, 360}, 100, 188}}) {
    SCOPED_TRACE(std::to_string(box.width) + " × " + std::to_string(box.height));
    PreviewPicture turned = decode_preview_here(cases[4].data, box);
    EXPECT_EQ(turned.picture.width, w);
    EXPECT_EQ(turned.picture.height, h);
    Picture by_libvips = decode_picture(cases[4].data, {.fit_box = box});
    EXPECT_EQ(by_libvips.width, w);
    EXPECT_EQ(by_libvips.height, h);
  }

  Bytes cmyk_samples(64 * 48 * 4, 0);
  for (std::size_t i = 0; i < cmyk_samples.size(); i += 4) cmyk_samples[i + 1] = cmyk_samples[i + 2] = 255;  // red
  PreviewPicture cmyk = decode_preview_here(vips_jpeg(cmyk_samples, 64, 48, 4, VIPS_INTERPRETATION_CMYK), {360, 360});
  ASSERT_EQ(cmyk.picture.width, 64);
  EXPECT_EQ(cmyk.picture.channels, 3);
  EXPECT_GT(cmyk.picture.pixels[0], 180);
  EXPECT_LT(cmyk.picture.pixels[1], 90);
}

// A JPEG whose header libvips accepts but whose data libjpeg cannot decode
// (its quantisation tables left out) fails with libjpeg's message.
TEST_F(Decode, JpegThatLibjpegCannotDecodeFails) {
  Bytes jpeg = vips_jpeg(scene(800, 800, 3), 800, 800, 3, VIPS_INTERPRETATION_sRGB);
  Bytes no_tables;  // every segment before the scan but DQT
  std::size_t i = 0;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) break;  // the scan: copied as it is
    const std::size_t len = 2 + ((static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xD8) {
      no_tables.insert(no_tables.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2));
      i += 2;
      continue;
    }
    if (jpeg[i + 1] != 0xDB)
      no_tables.insert(no_tables.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  no_tables.insert(no_tables.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  ASSERT_LT(no_tables.size(), jpeg.size());
  EXPECT_EQ(probe_picture(no_tables).width, 800);
  try {
    decode_preview_here(no_tables, {360, 360});
    FAIL() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("JPEG: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace pixelfund
