/*
 * Checks which BMP headers parse_bmp accepts and that the size it reports is the one stored in the
 * header. The Bmp struct describes a header, bmp() turns it into bytes, and parse_bytes and show
 * give the text to compare. The limit test calls the parser with an avail far beyond the bytes
 * present, and the last test uses files written by ImageMagick.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using testing::parse_as_engine;
using testing::show;
using testing::parse_bytes;


// Stores the low 16 bits in little-endian order, as BMP headers do. The caller must make sure that
// both bytes exist.
void le16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The defaults describe a valid 24-bit file, with pixel data at 54, right behind the 14-byte file
// header and the 40-byte DIB header. Each case therefore names only the fields it changes.
struct Bmp {
  std::uint32_t fsize = 200;
  std::uint32_t dataoff = 54;
  std::uint32_t dib = 40;
  std::uint32_t planes = 1;
  std::uint32_t bpp = 24;
  std::size_t medium = 0;  // bytes of the medium; default fsize
  // Planes and bits per pixel where the other header layout keeps them.
  std::uint32_t other_planes = 0, other_bpp = 0;
};

Bytes bmp(const Bmp& h) {
  // A case with a huge fsize must set medium too, or the whole claimed size would be allocated:
  // the 4 GiB - 1 case keeps 300 bytes.
  const std::size_t n = h.medium ? h.medium : h.fsize;
  // At least 30 bytes exist while the fields are written, since the last one ends at byte 29.
  Bytes b(std::max<std::size_t>(n, 30), 0x33);
  b[0] = 'B';
  b[1] = 'M';
  le32(b, 2, h.fsize);
  le32(b, 6, 0);
  le32(b, 10, h.dataoff);
  le32(b, 14, h.dib);
  // The 12-byte core header has 16-bit width and height, so planes and depth lie at 22 and 24. The
  // longer headers have 32-bit ones, which moves them to 26 and 28. Filling the unused pair
  // separately shows which pair the parser reads.
  const std::size_t at = h.dib == 12 ? 22 : 26, other = h.dib == 12 ? 26 : 22;
  le16(b, other, h.other_planes);
  le16(b, other + 2, h.other_bpp);
  le16(b, at, h.planes);
  le16(b, at + 2, h.bpp);
  b.resize(n);  // a medium shorter than the header keeps only its first bytes
  return b;
}

// Pixel data may start no earlier than 14 + dib and must start before the end of the file. With
// the defaults, 54 and 199 pass while 53 and 200 fail.
TEST(BmpTest, HeaderRules) {
  struct Case {
    const char* name;
    Bmp h;
    std::string want;
  } cases[] = {
      {"info header", {}, "(200, ok, bmp)"},
      {"larger medium", {.medium = 1000}, "(200, ok, bmp)"},
      {"core header reads 22 and 24", {.dataoff = 26, .dib = 12, .other_planes = 7}, "(200, ok, bmp)"},
      {"core header: 26 and 28 do not count", {.dataoff = 26, .dib = 12, .planes = 0, .other_planes = 1, .other_bpp = 24}, "none"},
      {"dib 40: 22 and 24 do not count", {.planes = 0, .other_planes = 1, .other_bpp = 24}, "none"},
      {"dib 64", {.dataoff = 78, .dib = 64}, "(200, ok, bmp)"},
      {"dib 52", {.dataoff = 66, .dib = 52, .bpp = 16}, "(200, ok, bmp)"},
      {"dib 56", {.dataoff = 70, .dib = 56, .bpp = 32}, "(200, ok, bmp)"},
      {"dib 108", {.dataoff = 122, .dib = 108}, "(200, ok, bmp)"},
      {"dib 124", {.dataoff = 138, .dib = 124, .bpp = 8}, "(200, ok, bmp)"},
      {"dib 16", {.dib = 16}, "none"},
      {"dib 20", {.dib = 20}, "none"},
      {"bpp 0", {.bpp = 0}, "none"},
      {"bpp 2", {.bpp = 2}, "(200, ok, bmp)"},
      {"bpp 1", {.bpp = 1}, "(200, ok, bmp)"},
      {"bpp 4", {.bpp = 4}, "(200, ok, bmp)"},
      {"bpp 3", {.bpp = 3}, "none"},
      {"bpp 64", {.bpp = 64}, "none"},
      {"planes 0", {.planes = 0}, "none"},
      {"planes 2", {.planes = 2}, "none"},
      {"dataoff at the DIB end", {.dataoff = 54}, "(200, ok, bmp)"},
      {"dataoff inside the DIB header", {.dataoff = 53}, "none"},
      {"dataoff at the file size", {.dataoff = 200}, "none"},
      {"dataoff just below", {.dataoff = 199}, "(200, ok, bmp)"},
      {"file cut off by the end of the medium", {.medium = 199}, "none"},
      {"file size at 4 GiB - 1", {.fsize = 0xFFFFFFFF, .dataoff = 54, .medium = 300}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_bytes(parse_bmp, bmp(c.h))), c.want) << c.name;

  // Fewer than 30 bytes: none; 30 are enough when the header says so.
  EXPECT_EQ(show(parse_bytes(parse_bmp, bmp({.fsize = 30, .dataoff = 26, .dib = 12}))),
            "(30, ok, bmp)");
  // The size is one byte short of the 30 that the parser needs, though the core header itself
  // would end at 26.
  EXPECT_EQ(show(parse_bytes(parse_bmp, bmp({.fsize = 29, .dataoff = 26, .dib = 12}))), "none");
}

TEST(BmpTest, LimitOf1024MiB) {
  // The 1024 MiB limit is applied even on a larger medium; one 30-byte read.
  Bytes head = bmp({.fsize = static_cast<std::uint32_t>(1024 * MB), .medium = 30});
  BytesReader inner(head);
  testing::RecordingReader r(inner);
  EXPECT_EQ(show(parse_as_engine(parse_bmp, r, 0, 2048 * MB)),
            "(" + std::to_string(1024 * MB) + ", ok, bmp)");
  // An assertion, because the next two lines index the first call.
  ASSERT_EQ(r.calls().size(), 1u);
  EXPECT_FALSE(r.calls()[0].direct);
  EXPECT_EQ(r.calls()[0].n, 30);
  // Offset 2 holds the file size, now one byte over the limit while avail would still allow it.
  le32(head, 2, static_cast<std::uint32_t>(1024 * MB + 1));
  BytesReader over(head);
  EXPECT_EQ(show(parse_as_engine(parse_bmp, over, 0, 2048 * MB)), "none");
  // And against avail: the medium size counted from the offset.
  EXPECT_EQ(show(parse_as_engine(parse_bmp, over, 0, 1024 * MB)), "none");
}

// Width 33 makes row padding matter: at 24 bits a row has 99 bytes and is stored as 100, and the
// size in the header has to cover that. The BMP3 and BMP2 prefixes ask for older header versions,
// and the other pictures bring in a two-colour palette and an alpha channel.
TEST(BmpTest, FilesWrittenByStandardTools) {
  testing::check_tool_pictures(
      {.parse = parse_bmp, .out_name = "pic.bmp", .ext = "bmp", .at = 512, .after = 512, .seed = 13},
      {
          {"convert", {"-size", "33x17", "plasma:", "{out}"}},
          {"convert", {"-size", "33x17", "plasma:", "BMP3:{out}"}},
          {"convert", {"-size", "33x17", "plasma:", "BMP2:{out}"}},
          {"convert", {"-size", "64x48", "gradient:", "-colors", "2", "-type", "bilevel", "BMP3:{out}"}},
          {"convert", {"-size", "40x40", "xc:red", "-alpha", "on", "-channel", "A", "-evaluate", "set",
                       "50%", "{out}"}},
      });
}

}  // namespace
}  // namespace pixelfund
