/*
 * Checks how the WebP parser derives a file's length from the first 16 bytes and when it refuses
 * them. A small builder makes a header with a chosen RIFF size and chunk type, and the result is
 * compared as text in the form (size, status, extension). The last test uses pictures written by
 * command line tools instead.
 */
#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using testing::parse_as_engine;
using testing::show;
using testing::parse_bytes;


// "RIFF", the RIFF size, "WEBP", the first chunk type, then filler up to
// `medium` bytes.
Bytes webp(std::uint32_t riff, const std::string& type = "VP8 ", std::size_t medium = 64) {
  Bytes b = testing::to_bytes("RIFF");
  // The size is stored lowest byte first: 40 becomes 28 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(riff >> (8 * i)));
  for (char c : "WEBP" + type) b.push_back(static_cast<std::uint8_t>(c));
  if (b.size() < medium) b.resize(medium, 0x44);
  // Cuts a medium shorter than the 16 header bytes; with 7 it ends inside the size field.
  b.resize(medium);
  return b;
}

// The length is the RIFF size plus 8, rounded up to even, and only then compared with the medium:
// 13 gives 21, then 22, while 55 gives 63, then 64, which no longer fits into 63.
TEST(WebpTest, HeaderRules) {
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"RIFF size 12: 20 bytes", webp(12, "VP8 ", 20), "(20, ok, webp)"},
      {"RIFF size 11 made even", webp(11, "VP8 ", 20), "(20, ok, webp)"},
      {"RIFF size 10: below 20", webp(10), "none"},
      {"RIFF size 13: 22", webp(13), "(22, ok, webp)"},
      {"lossless", webp(40, "VP8L"), "(48, ok, webp)"},
      {"extended", webp(40, "VP8X"), "(48, ok, webp)"},
      {"ALPH first", webp(40, "ALPH"), "none"},
      {"lower case vp8l", webp(40, "vp8l"), "none"},
      {"lower case vp8x", webp(40, "vp8x"), "none"},
      {"VP8 without the space", webp(40, "VP8\t"), "none"},
      {"size exactly the medium", webp(56, "VP8 ", 64), "(64, ok, webp)"},
      {"size one beyond the medium", webp(57, "VP8 ", 64), "none"},
      {"odd size padded beyond the medium", webp(55, "VP8 ", 63), "none"},
      {"all 32 bits set", webp(0xFFFFFFFFu, "VP8 ", 64), "none"},
      {"chunk type cut off (15 bytes)", webp(12, "VP8 ", 15), "none"},
      {"chunk type cut off (12 bytes)", webp(12, "VP8 ", 12), "none"},
      {"size field cut off (7 bytes)", webp(12, "VP8 ", 7), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_bytes(parse_webp, c.data)), c.want) << c.name;
}

TEST(WebpTest, LimitOf200MiBAndOneRead) {
  const Bytes head = webp(static_cast<std::uint32_t>(200 * MB - 8), "VP8 ", 16);
  BytesReader inner(head);
  testing::RecordingReader r(inner);
  // The medium is given as 4096 MB, so only the length limit can refuse a find here, not the end
  // of the medium.
  EXPECT_EQ(show(parse_as_engine(parse_webp, r, 0, 4096 * MB)),
            "(" + std::to_string(200 * MB) + ", ok, webp)");
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_FALSE(r.calls()[0].direct);
  EXPECT_EQ(r.calls()[0].n, 16);
  BytesReader over(webp(static_cast<std::uint32_t>(200 * MB - 7), "VP8 ", 16));
  EXPECT_EQ(show(parse_as_engine(parse_webp, over, 0, 4096 * MB)), "none");
}

TEST(WebpTest, FilesWrittenByStandardTools) {
  // The xc:none canvas is transparent, so that picture has an alpha channel.
  testing::check_tool_pictures(
      {.parse = parse_webp, .out_name = "pic.webp", .ext = "webp", .at = 512, .after = 512, .seed = 17},
      {
          {"convert", {"-size", "77x51", "plasma:", "-quality", "70", "{out}"}},
          {"convert", {"-size", "77x51", "plasma:", "-define", "webp:lossless=true", "{out}"}},
          {"convert", {"-size", "40x40", "xc:none", "-fill", "blue", "-draw", "circle 20,20 20,5", "{out}"}},
          {"vips", {"gaussnoise", "{out}[Q=50]", "123", "45"}},
          {"vips", {"gaussnoise", "{out}[lossless]", "33", "65"}},
      });
}

}  // namespace
}  // namespace pixelfund
