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


const std::string SIG("\x89PNG\r\n\x1a\n", 8);

// A chunk header of the given length and type, then `data` bytes of data
// (never more than the length) and a CRC of four bytes.
std::string chunk(std::uint32_t length, const std::string& type, std::size_t data = ~std::size_t{0}) {
  // The length field holds the claimed length, most significant byte first, even when fewer data
  // bytes follow. So chunk(0x80000000u, "IDAT", 0) claims 2 GiB but takes only 12 bytes.
  std::string c;
  for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>(length >> s));
  c += type;
  // The default for data is the largest size_t, so the minimum is then the full length.
  c.append(std::min<std::size_t>(data, length), 'x');
  c += "CRC!";
  return c;
}

Bytes png(const std::vector<std::string>& chunks) {
  std::string s = SIG;
  for (const auto& c : chunks) s += c;
  return testing::to_bytes(s);
}

// 0x5A is the letter Z. A walk that runs on into the tail therefore reads a type made of letters
// and a length of 0x5A5A5A5A, which is below 2^31 but far past the end of these small files.
Bytes with_tail(Bytes b, std::size_t n) {
  b.resize(b.size() + n, 0x5A);
  return b;
}

// Each chunk adds 12 bytes to its data, so the trailing-bytes case is 8 + 25 + 17 + 12 = 62. In
// the hidden IEND case the walk must step over the 12 data bytes and reach 8 + 25 + 24 + 12 = 69;
// a plain search for IEND would stop inside the IDAT data.
TEST(PngTest, ChunkWalk) {
  const std::string ihdr = chunk(13, "IHDR"), iend = chunk(0, "IEND");
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"smallest: empty IHDR and IEND", png({chunk(0, "IHDR"), iend}), "(32, ok, png)"},
      {"trailing bytes are not part", with_tail(png({ihdr, chunk(5, "IDAT"), iend}), 100),
       "(62, ok, png)"},
      {"ancillary lower-case chunks", png({ihdr, chunk(4, "pHYs"), chunk(9, "tEXt"), iend}),
       "(82, ok, png)"},
      {"a later IHDR is walked", png({ihdr, ihdr, iend}), "(70, ok, png)"},
      {"first chunk not IHDR", png({chunk(4, "IDAT"), ihdr, iend}), "none"},
      {"type with a digit", png({ihdr, chunk(1, "tEX1"), iend}), "none"},
      {"type with a space", png({ihdr, chunk(1, "te t"), iend}), "none"},
      {"no IEND", with_tail(png({ihdr, chunk(8, "IDAT")}), 40), "none"},
      {"IEND CRC cut off", [&] {
         Bytes b = png({ihdr, iend});
         b.pop_back();
         return b;
       }(), "none"},
      {"length 2^31 refused", with_tail(png({ihdr, chunk(0x80000000u, "IDAT", 0)}), 64), "none"},
      {"length 2^31-1 runs past the end", with_tail(png({ihdr, chunk(0x7FFFFFFFu, "IDAT", 0)}), 64),
       "none"},
      {"chunk data hides an IEND header", png({ihdr, chunk(12, "IDAT").replace(8, 8, std::string("\0\0\0\0IEND", 8)), iend}),
       "(69, ok, png)"},
      {"signature only", png({}), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_bytes(parse_png, c.data)), c.want) << c.name;
}

TEST(PngTest, AnUnreadableChunkHeaderEndsTheFileAsPartial) {
  // On a device that fails in one sector: a chunk header there ends the
  // file where the unreadable sector begins, "partial" with the bytes before
  // it; chunk data there is stepped over unread; an unreadable IHDR leaves
  // nothing to tell a PNG by (the read's error leaves).
  const std::string ihdr = chunk(13, "IHDR"), iend = chunk(0, "IEND");
  const Bytes pic = png({ihdr, chunk(3000, "IDAT"), chunk(3000, "IDAT"), iend});
  const std::int64_t at = 4096;
  const std::int64_t third = at + 8 + 25 + 3012;  // the second IDAT's header
  struct Case {
    const char* name;
    std::int64_t bad;  // the failing sector
    std::string want;  // "" : the read's error leaves
  } cases[] = {
      {"over a chunk header", third / 512 * 512, "(" + std::to_string(third / 512 * 512 - at) + ", partial, png)"},
      {"over chunk data", at + 1536, "(" + std::to_string(pic.size()) + ", ok, png)"},
      {"over IHDR", at, ""},
  };
  for (const auto& c : cases) {
    testing::MediumBuilder m(64 * 1024, 0x11);
    m.place(at, pic);
    testing::FakeDevice dev(std::make_shared<const Bytes>(m.bytes()));
    dev.fail_range(c.bad, c.bad + 512);
    if (c.want.empty()) {
      EXPECT_THROW(parse_png(dev, at, dev.size() - at), OsError) << c.name;
    } else {
      EXPECT_EQ(show(parse_png(dev, at, dev.size() - at)), c.want) << c.name;
    }
  }
}

TEST(PngTest, EndOfMediumAndLimit) {
  const Bytes file = png({chunk(0, "IHDR"), chunk(0, "IEND")});  // 32 bytes
  BytesReader r(file);
  // IEND's CRC ending exactly at the end of what is available is complete.
  EXPECT_EQ(show(parse_as_engine(parse_png, r, 0, 32)), "(32, ok, png)");
  EXPECT_EQ(show(parse_as_engine(parse_png, r, 0, 31)), "none");
  // The IHDR chunk ends at 8 + 12 = 20, so 19 bytes cut its CRC and leave no room for another
  // header.
  EXPECT_EQ(show(parse_as_engine(parse_png, r, 0, 19)), "none");

  // 500 MiB limit: a PNG of exactly 500 MiB is found, one byte more is not.
  // The reader serves generated chunk headers without holding the bytes.
  struct BigPng final : MediumReader {
    std::int64_t total;
    explicit BigPng(std::int64_t t) : total(t) {}
    // The medium goes on for 4096 bytes behind the picture, so only the size limit can refuse the
    // larger one.
    std::int64_t size() const override { return total + 4096; }
    Bytes read(std::int64_t off, std::int64_t n) override {
      // Signature, IHDR (0), one IDAT filling up to total - 12, IEND.
      const std::int64_t idat_len = total - 8 - 12 - 12 - 12;
      // Headers exist only at the three offsets where a correct walk lands: the IDAT header is at
      // 20, its data starts at 28 and its CRC ends at 28 + (total - 44) + 4 = total - 12. A walk
      // that lands elsewhere gets zeros, which are no valid type.
      std::string h;
      if (off == 8) h = chunk(0, "IHDR", 0).substr(0, 8);
      else if (off == 20) h = chunk(static_cast<std::uint32_t>(idat_len), "IDAT", 0).substr(0, 8);
      else if (off == total - 12) h = chunk(0, "IEND", 0).substr(0, 8);
      else return Bytes(static_cast<std::size_t>(n), 0);
      return testing::to_bytes(h.substr(0, static_cast<std::size_t>(n)));
    }
    Bytes pread(std::int64_t off, std::int64_t n) override { return read(off, n); }
    ByteView pread_view(std::int64_t, std::int64_t, ReadBuffer&) override { return {}; }
  };
  // The second picture differs by a single IDAT byte, which moves IEND one byte further.
  BigPng at_limit(500 * MB), over(500 * MB + 1);
  EXPECT_EQ(show(parse_as_engine(parse_png, at_limit, 0, at_limit.size())),
            "(" + std::to_string(500 * MB) + ", ok, png)");
  EXPECT_EQ(show(parse_as_engine(parse_png, over, 0, over.size())), "none");
}

TEST(PngTest, ReadsOnlyChunkHeadersThroughTheCache) {
  const Bytes file = png({chunk(13, "IHDR"), chunk(5000, "IDAT"), chunk(0, "IEND")});
  BytesReader inner(file);
  testing::RecordingReader r(inner);
  ASSERT_TRUE(parse_png(r, 0, static_cast<std::int64_t>(file.size())));
  // One read for each chunk header and none for the 5000 data bytes or the CRCs.
  ASSERT_EQ(r.calls().size(), 3u);
  for (const auto& c : r.calls()) {
    EXPECT_FALSE(c.direct);
    EXPECT_EQ(c.n, 8);
  }
  testing::FaultyReader faulty(inner);
  // The IDAT header starts at 8 + 25 = 33, so byte 40 is its last. The failed read must surface as
  // OsError and not pass for a missing picture.
  faulty.fail_range(40, 41);
  EXPECT_THROW(parse_png(faulty, 0, static_cast<std::int64_t>(file.size())), OsError);
}

TEST(PngTest, FilesWrittenByStandardTools) {
  testing::check_tool_pictures(
      {.parse = parse_png, .out_name = "pic.png", .ext = "png", .at = 1024, .after = 1024, .seed = 5},
      {
          {"convert", {"-size", "120x90", "plasma:", "{out}"}},
          {"convert", {"-size", "64x64", "xc:none", "-fill", "red", "-draw", "circle 32,32 32,10",
                       "-define", "png:compression-level=0", "{out}"}},
          {"vips", {"gaussnoise", "{out}[interlace]", "500", "300"}},
          {"vips", {"black", "{out}[compression=9]", "2000", "2000"}},
      },
      [](const Bytes& file) {
        // The same file cut short by the end of the medium is not found.
        BytesReader cut = BytesReader::borrow(ByteView(file).first(file.size() - 1));
        // The last byte belongs to the CRC of IEND, so without it the closing chunk is incomplete.
        EXPECT_EQ(show(parse_as_engine(parse_png, cut, 0, cut.size())), "none");
      });
}

}  // namespace
}  // namespace pixelfund
