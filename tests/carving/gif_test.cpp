/*
 * Checks the GIF parser against files assembled byte by byte from small string builders, against
 * failing devices and against pictures from real tools. The builders chain in file order: a header
 * with its optional colour table, then extensions and images made of sub-blocks, then the trailer
 * byte. Since the length of each piece is known, the expected sizes can be worked out by hand.
 * Results are mostly compared as the text that show gives.
 */
#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "media/errors.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using testing::parse_as_engine;
using testing::show;
using testing::parse_bytes;


// Bit 7 of packed says whether a table follows, and the low three bits give its size as 2 << n
// entries of three bytes. So 0x81 gives 4 entries or 12 bytes, and 0x07 gives none.
std::string colour_table(std::uint8_t packed) {
  return (packed & 0x80) ? std::string(3u * (2u << (packed & 7)), '\x07') : std::string();
}

// Without a table the header takes 13 bytes: signature 6, width and height 2 each with the low
// byte first, packed 1 and two zero bytes.
std::string header(std::uint16_t w = 10, std::uint16_t h = 10, std::uint8_t packed = 0,
                   const char* sig = "GIF89a") {
  std::string s = sig;
  s.push_back(static_cast<char>(w & 0xFF));
  s.push_back(static_cast<char>(w >> 8));
  s.push_back(static_cast<char>(h & 0xFF));
  s.push_back(static_cast<char>(h >> 8));
  s.push_back(static_cast<char>(packed));
  // The explicit length keeps both zeros; a plain literal would end at the first one.
  s += std::string("\0\0", 2);
  return s + colour_table(packed);
}

// Data sub-blocks of the given lengths (filled with `fill`) and the block
// terminator.
std::string subs(const std::vector<int>& lens, char fill = 'd') {
  std::string s;
  for (int n : lens) {
    // The length has to fit one byte, so 255 is the largest, and a 0 in lens would read as the
    // terminator. Lengths {255, 1} take 256 + 2 + 1 = 259 bytes.
    s.push_back(static_cast<char>(n));
    s.append(static_cast<std::size_t>(n), fill);
  }
  s.push_back('\0');
  return s;
}

// An image without table or data takes 12 bytes: a 10-byte descriptor that starts with 0x2c, the
// code size and the terminator.
std::string image(std::uint8_t packed = 0, const std::vector<int>& lens = {}, char fill = 'd') {
  std::string s = "\x2c";
  s.append(8, '\x01');
  s.push_back(static_cast<char>(packed));
  s += colour_table(packed);
  s.push_back('\x02');  // LZW minimum code size
  return s + subs(lens, fill);
}

std::string ext(char label, const std::vector<int>& lens) {
  // The std::string comes first because adding a char to a bare literal would only move the
  // pointer.
  return std::string("\x21") + label + subs(lens);
}

Bytes gif(const std::string& s) { return testing::to_bytes(s); }

TEST(GifTest, BlockWalk) {
  const std::string T = ";";
  // The smallest file is 13 + 12 + 1 = 26 bytes. The case with extensions and frames adds up to 13
  // + 8 + 270 + 15 + 15 + 1 = 322, and the local table case to 13 + 23 + 5 + 1 = 42.
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"smallest", gif(header() + image() + T), "(26, ok, gif)"},
      {"GIF87a", gif(header(1, 1, 0, "GIF87a") + image() + T), "(26, ok, gif)"},
      {"trailing bytes are not part", gif(header() + image() + T + std::string(50, 'z')),
       "(26, ok, gif)"},
      {"global colour table 0x87: 768 bytes", gif(header(10, 10, 0x87) + image() + T),
       "(794, ok, gif)"},
      {"global colour table 0x80: 6 bytes", gif(header(10, 10, 0x80) + image() + T),
       "(32, ok, gif)"},
      {"bit 7 clear: no table", gif(header(10, 10, 0x07) + image() + T), "(26, ok, gif)"},
      {"local colour table", gif(header() + image(0x81, {3}) + T), "(42, ok, gif)"},
      {"extensions and frames",
       gif(header() + ext('\xf9', {4}) + image(0, {255, 1}) + ext('\xfe', {5, 5}) +
           image(0, {2}) + T),
       "(322, ok, gif)"},
      {"0x3B inside sub-block data is skipped", gif(header() + image(0, {6}, ';') + T),
       "(33, ok, gif)"},
      {"trailer without image", gif(header() + T), "none"},
      {"extensions only", gif(header() + ext('\xf9', {4}) + T), "none"},
      {"width 0", gif(header(0, 10) + image() + T), "none"},
      {"height 0", gif(header(10, 0) + image() + T), "none"},
      {"zero byte for an introducer", gif(header() + image() + std::string(1, '\0') + T), "none"},
      {"other byte for an introducer", gif(header() + image() + "!" + T), "none"},
      {"no trailer", gif(header() + image()), "none"},
      {"sub-blocks run to the end", gif(header() + image(0, {20}).substr(0, 20)), "none"},
      {"header only, 12 bytes", gif(header().substr(0, 12)), "none"},
      {"descriptor cut off", gif(header() + "\x2c\x01\x01"), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_bytes(parse_gif, c.data)), c.want) << c.name;
}

TEST(GifTest, AnUnreadableBlockEndsTheFileAsPartial) {
  // A GIF of two frames whose sub-blocks run over several sectors, on a
  // device that fails in one of them: the walk ends where the unreadable
  // sector begins, "partial" with the bytes before it.
  std::vector<int> lens(12, 255);
  // Each frame takes 11 + 12 * 256 + 1 = 3084 bytes, so the whole picture has 13 + 2 * 3084 + 1 =
  // 6182.
  const Bytes pic = gif(header() + image(0, lens) + image(0, lens) + ";");
  const std::int64_t at = 8192;
  // Byte 2048 of the picture lies in the first frame. The next sub-block length after it is at 24
  // + 8 * 256 = 2072, inside the failing sector, yet the expected size is 2048, where that sector
  // starts.
  const std::int64_t bad = at + 2048;
  testing::MediumBuilder m(64 * 1024, 0x11);
  m.place(at, pic);
  testing::FakeDevice dev(std::make_shared<const Bytes>(m.bytes()));
  // The same medium on a working device must give the full size, so the shorter result below comes
  // from the failing range alone.
  EXPECT_EQ(show(parse_gif(dev, at, dev.size() - at)), "(" + std::to_string(pic.size()) + ", ok, gif)");
  testing::FakeDevice failing(std::make_shared<const Bytes>(m.bytes()));
  failing.fail_range(bad, bad + 512);
  EXPECT_EQ(show(parse_gif(failing, at, failing.size() - at)), "(" + std::to_string(bad - at) + ", partial, gif)");
}

TEST(GifTest, LimitAndReads) {
  const Bytes file = gif(header() + image() + ";");
  BytesReader r(file);
  EXPECT_EQ(show(parse_as_engine(parse_gif, r, 0, 26)), "(26, ok, gif)");
  // With 25 bytes available the trailer falls outside the limit, though the reader itself still
  // holds it.
  EXPECT_EQ(show(parse_as_engine(parse_gif, r, 0, 25)), "none");

  // Reads: the header, then one byte per introducer and sub-block length and
  // ten bytes per descriptor, all through the cache.
  const Bytes two = gif(header(10, 10, 0x81) + image(0, {100, 100}) + ";");
  BytesReader inner(two);
  testing::RecordingReader rec(inner);
  ASSERT_TRUE(parse_gif(rec, 0, static_cast<std::int64_t>(two.size())));
  std::vector<std::int64_t> sizes;
  for (const auto& c : rec.calls()) {
    EXPECT_FALSE(c.direct);
    sizes.push_back(c.n);
  }
  // In order: header, introducer, descriptor, the lengths 100 and 100, the zero terminator, and
  // the trailer. The 12-byte colour table and the sub-block data are stepped over without a read.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{13, 1, 10, 1, 1, 1, 1}));

  testing::FaultyReader faulty(inner);
  // The image starts at 13 + 12 = 25, so byte 30 lies in its descriptor. The parser is called
  // directly here to see the exception itself, without the engine's error rule.
  faulty.fail_range(30, 31);
  EXPECT_THROW(parse_gif(faulty, 0, static_cast<std::int64_t>(two.size())), OsError);
}

// The second command writes an animation of three frames, so the walk has to go on past the first
// image.
TEST(GifTest, FilesWrittenByStandardTools) {
  testing::check_tool_pictures(
      {.parse = parse_gif, .out_name = "pic.gif", .ext = "gif", .at = 512, .after = 1024, .seed = 9},
      {
          {"convert", {"-size", "80x60", "plasma:", "{out}"}},
          {"convert", {"-delay", "10", "-size", "50x40", "xc:red", "xc:green", "xc:blue",
                       "-loop", "0", "{out}"}},
          {"convert", {"-size", "300x200", "gradient:", "-colors", "16", "{out}"}},
          {"vips", {"gaussnoise", "{out}", "200", "150"}},
      });
}

}  // namespace
}  // namespace pixelfund
