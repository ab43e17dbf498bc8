/*
 * Builds small TIFF structures in memory, runs parse_tiff over them and compares the reported
 * size, status and extension with values worked out by hand. Table-style tests pass builders
 * through padded, which sets how long the medium is, into Case lists that run_cases checks as
 * text. Tests of the directory walk use visit_order or a RecordingReader, which show the reads
 * behind a result. Offsets, lengths and medium sizes are picked together so that a single rule
 * decides a case; moving one number usually means recomputing the expected end.
 */
#include "carving/tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "media/errors.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/carving/tiff_builder.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using testing::parse_as_engine;
using testing::show;
using testing::parse_bytes;
using testing::RecordingReader;
using testing::TiffBuilder;
using T = testing::TiffTag;
namespace tg = testing::tiff_tag;

// The size is the furthest end the structure proves, so a strip at 100 of 1000 bytes gives 1100,
// however much medium follows.
ParseResult ok(std::int64_t n, const char* ext) { return ParsedFile{n, FindStatus::ok, ext}; }
// With an open status the size is just the furthest byte known to belong to the file; where the
// file really ends is not known from the structure.
ParseResult open_end(std::int64_t n, const char* ext) { return ParsedFile{n, FindStatus::open, ext}; }
const ParseResult none = std::nullopt;


// Bytes of the builder, padded with zeros to `medium` bytes when larger.
Bytes padded(const TiffBuilder& b, std::uint64_t medium) {
  // Grows but does not cut: a `medium` below the builder's own size leaves the bytes as they are,
  // so a case that needs a shorter medium must choose a value above what the builder wrote or cut
  // the bytes itself.
  Bytes out = b.bytes();
  if (out.size() < medium) out.resize(medium, 0);
  return out;
}

// One IFD at 8 with a strip at 100 of `count` bytes: the IFD ends at 38.
TiffBuilder strip_file(std::uint32_t count, std::uint32_t strip_at = 100,
                       bool little = true) {
  // The table takes 2 + 2 * 12 + 4 = 30 bytes, and both values fit in their entries, so nothing is
  // written behind it. The strip's own bytes are not written; they exist only once padded or
  // resize makes the medium long enough.
  TiffBuilder b(little);
  b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {strip_at}),
            T::longs(tg::STRIP_BYTE_COUNTS, {count})});
  return b;
}

// Marks the data of an IFD as colour filter array data: a camera's raw data.
T cfa() { return T::shorts(tg::PHOTOMETRIC, {tg::PHOTOMETRIC_CFA}); }

// IFD0 at 16 (room for the CR2 mark) with a strip at 1000 of 100 bytes of
// colour filter array data, a Make text and more tags.
TiffBuilder maker_file(const std::string& make, std::vector<T> more = {},
                       std::uint16_t magic = 42) {
  // The IFD must start at 16 because cr2_mark writes at bytes 8 to 10, which would overwrite an
  // entry count at 8.
  TiffBuilder b(true, magic);
  b.first_ifd(16);
  // The colour filter array entry is part of the base set because a Make picks a RAW extension
  // only for sensor data; without it the Make cases would come out as "tif".
  std::vector<T> tags{T::ascii(tg::MAKE, make), T::longs(tg::STRIP_OFFSETS, {1000}),
                      T::longs(tg::STRIP_BYTE_COUNTS, {100}), cfa()};
  // Extra tags go behind the base ones, and the builder keeps the given order. The strip at 1000
  // leaves room for a longer table and its out-of-line texts.
  tags.insert(tags.end(), more.begin(), more.end());
  b.ifd(16, tags);
  // 1000 + 100 = 1100, the end that the callers expect; one byte less and the strip would no
  // longer count.
  b.resize(1100);
  return b;
}

struct Case {
  const char* name;
  Bytes data;
  ParseResult want;
};

// Both sides go through show, so a failure prints readable results next to the case name. EXPECT
// rather than ASSERT lets the remaining cases run after a failure.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_bytes(parse_tiff, c.data)), show(c.want)) << c.name;
}

// The end of a file is the largest end among its tables, out-of-line data and picture data, but
// only strips, tiles or an embedded JPEG make it a file at all. Data that would reach past the
// medium is left out, not clipped.
TEST(TiffTest, SizeFromStripsTilesAndEmbeddedJpeg) {
  std::vector<Case> cases;
  cases.push_back({"strip ends at 1100", padded(strip_file(1000), 1100), ok(1100, "tif")});
  cases.push_back({"same on a larger medium", padded(strip_file(1000), 5000), ok(1100, "tif")});
  cases.push_back({"big-endian", padded(strip_file(1000, 100, false), 1100), ok(1100, "tif")});
  // One byte short of 1100, so the strip does not fit. It is the only picture data here, and the
  // result is no file rather than a file of 1099 bytes.
  cases.push_back({"strip cut off by the end of the medium",
                   padded(strip_file(1000), 1099), none});
  // A byte count of zero means the length is unknown: the strip offset, 100, becomes the end
  // proven so far, and the status turns to open.
  cases.push_back({"zero byte count: open at the strip offset",
                   padded(strip_file(0), 1100), open_end(100, "tif")});
  // The strip offset 20 lies inside the IFD, which runs from 8 to 38, so the larger of the two,
  // 38, is reported.
  cases.push_back({"zero byte count, offset below the IFD end",
                   padded(strip_file(0, 20), 1100), open_end(38, "tif")});
  cases.push_back({"zero byte count, offset beyond the medium",
                   padded(strip_file(0, 5000), 1100), none});
  {
    TiffBuilder b;
    // Pairs are 200 + 10 and 300 + 10, giving 310; the third offset has no partner and is dropped.
    // Three SHORTs take 6 bytes and go behind the table, while two fit in the entry, so both ways
    // of storing values are read.
    b.ifd(8, {T::shorts(tg::STRIP_OFFSETS, {200, 300, 400}),
              T::shorts(tg::STRIP_BYTE_COUNTS, {10, 10})});
    cases.push_back({"SHORT values, pairs up to the shorter list", padded(b, 1000),
                     ok(310, "tif")});
  }
  {
    TiffBuilder b;
    // The same pairing as for strips: the second tile ends at 600 + 500 = 1100.
    b.ifd(8, {T::longs(tg::TILE_OFFSETS, {100, 600}),
              T::longs(tg::TILE_BYTE_COUNTS, {500, 500})});
    cases.push_back({"tiles", padded(b, 2000), ok(1100, "tif")});
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::longs(tg::JPEG_OFFSET, {64}), T::longs(tg::JPEG_LENGTH, {900})});
    cases.push_back({"embedded JPEG", padded(b, 2000), ok(964, "tif")});
  }
  {
    TiffBuilder b;
    // The second pair would end at 5900 on a medium of 2000. It drops out by itself, and the first
    // still gives 100 + 50 = 150.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100, 900}),
              T::longs(tg::STRIP_BYTE_COUNTS, {50, 5000})});
    cases.push_back({"a strip beyond the medium is ignored, the other counts",
                     padded(b, 2000), ok(150, "tif")});
  }
  {
    TiffBuilder b;
    // If the first count were kept, the strip would end at 5100, beyond the medium, and the result
    // would be no file; 150 proves that the second count replaced it.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {5000}),
              T::longs(tg::STRIP_BYTE_COUNTS, {50})});
    cases.push_back({"a repeated tag: the later entry is used", padded(b, 2000),
                     ok(150, "tif")});
  }
  {
    TiffBuilder b;
    // tiff_type_size has no size for type 14, so the entry is dropped and the offset is left
    // without a byte count, which makes no strip.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}),
              T::with_field(tg::STRIP_BYTE_COUNTS, 14, 1, 50)});
    cases.push_back({"entry of a type outside the table is ignored", padded(b, 2000), none});
  }
  {
    TiffBuilder b;
    // Type 1 is a known type, but strip counts are not taken from it; the result is the same as if
    // the tag were absent.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}),
              T::bytes(tg::STRIP_BYTE_COUNTS, 1, {50})});
    cases.push_back({"BYTE byte counts give no values", padded(b, 2000), none});
  }
  {
    TiffBuilder b;
    // 700 bytes of type 7 at 1500 end at 2200. The tag number has no meaning here; any entry whose
    // data lies outside its value field can move the end.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
              T::with_field(33000, 7, 700, 1500)});
    cases.push_back({"out-of-line data extends the end", padded(b, 3000), ok(2200, "tif")});
    cases.push_back({"out-of-line data beyond the medium does not count",
                     padded(b, 2199), ok(150, "tif")});
  }
  {
    TiffBuilder b;
    // Both types take 8 bytes per value. In 32-bit arithmetic the second entry would end at
    // 0xFFFFFFFF * 8 + 0x10, which wraps to 8 and would look like data inside the medium; computed
    // wide enough, it lies far beyond and is ignored.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
              T::with_field(33000, 12, 0xFFFFFFFF, 0xFFFFFFFF),
              T::with_field(33001, 16, 0xFFFFFFFF, 0x10)});
    cases.push_back({"huge data lengths neither wrap nor count", padded(b, 3000),
                     ok(150, "tif")});
  }
  {
    TiffBuilder b;
    // The count is far above the longest list that is read, and the list would start beyond the
    // medium. Neither stops the parse, which keeps the strip's 150.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
              T::with_field(tg::SUB_IFDS, 4, 0xFFFFFFFF, 0xFFFFFFF0)});
    cases.push_back({"a SubIFD list of 4 G values is no list", padded(b, 3000),
                     ok(150, "tif")});
  }
  run_cases(cases);
}

TEST(TiffTest, ValueListsUpTo200000) {
  for (std::uint32_t n : {200000u, 200001u}) {
    TiffBuilder b;
    // The list is written by hand at 4096 because with_field stores only the entry. There is a
    // single byte count, so only the first offset pairs up, and that strip ends at 150, well below
    // the list's own end.
    b.ifd(8, {T::with_field(tg::STRIP_OFFSETS, 4, n, 4096),
              T::longs(tg::STRIP_BYTE_COUNTS, {50})});
    for (std::uint32_t i = 0; i < n; ++i) b.put32(4096 + 4 * std::uint64_t{i}, 100);
    // The medium holds the whole list in both rounds, so the second is refused for its length and
    // not for missing bytes.
    b.resize(4096 + 4 * std::uint64_t{n} + 16);
    // The offset list itself is out-of-line data and extends the end.
    const std::int64_t want_end = 4096 + 4 * std::int64_t{n};
    // For 200000 values the end is 4096 + 800000 = 804096. With one more the offsets are not read,
    // no strip remains, and out-of-line data alone does not make a file.
    EXPECT_EQ(show(parse_bytes(parse_tiff, b.bytes())),
              show(n == 200000 ? ok(want_end, "tif") : none))
        << n;
  }
}

// Anything wrong with the header or with IFD0 ends in no file, in contrast to later IFDs, several
// of whose faults are skipped.
TEST(TiffTest, HeaderAndFirstDirectory) {
  std::vector<Case> cases;
  {
    // A valid file to start from, so that each change below is the sole reason for the refusal.
    // Cutting it to 15 bytes leaves less than the 16 that the parser reads as its header.
    Bytes b = padded(strip_file(1000), 1100);
    cases.push_back({"15 bytes only", Bytes(b.begin(), b.begin() + 15), none});
    Bytes big = b;
    big[2] = 43;  // BigTIFF magic
    cases.push_back({"magic 43", big, none});
  }
  {
    TiffBuilder b = strip_file(1000);
    // An offset of 4 would put the IFD inside the 8-byte header.
    b.first_ifd(4);
    cases.push_back({"first IFD offset 4", padded(b, 1100), none});
    // Byte 1099 is on the medium, but the two-byte entry count would need byte 1100 as well.
    b.first_ifd(1099);
    cases.push_back({"first IFD offset at the last byte", padded(b, 1100), none});
  }
  {
    TiffBuilder b = strip_file(1000);
    b.raw_count(8, 0);
    cases.push_back({"first IFD with no entries", padded(b, 1100), none});
    // 1001 entries would take 2 + 12012 + 4 bytes, and the medium of 20000 holds them, so the
    // limit of 1000 entries is what refuses the IFD.
    b.raw_count(8, 1001);
    cases.push_back({"first IFD with 1001 entries", padded(b, 20000), none});
  }
  {
    TiffBuilder b;
    // The full table ends at 8 + 2 + 12000 + 4 = 12014, so the strip has to start behind that;
    // 13000 + 10 gives the expected end.
    std::vector<T> tags{T::longs(tg::STRIP_OFFSETS, {13000}),
                        T::longs(tg::STRIP_BYTE_COUNTS, {10})};
    // Filler tags run from 1000 to 1997, clear of the tag numbers that the parser gives a meaning
    // in these tests.
    for (std::uint16_t t = 1000; tags.size() < 1000; ++t) tags.push_back(T::shorts(t, {1}));
    b.ifd(8, tags);
    cases.push_back({"1000 entries are read", padded(b, 13010), ok(13010, "tif")});
  }
  {
    // The first IFD is skipped (count 0), the next offset is never known.
    TiffBuilder b = strip_file(1000);
    b.put32(4, 8);
    b.raw_count(8, 0);
    cases.push_back({"IFD0 count 0 stops even with more data", padded(b, 1100), none});
  }
  run_cases(cases);
}

TEST(TiffTest, LaterDirectories) {
  std::vector<Case> cases;
  {
    TiffBuilder b;
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50})}, 200);
    // Written after IFD0, whose next offset already points to 200. The entry count of zero skips
    // this IFD without undoing what IFD0 gave.
    b.raw_count(200, 0);
    cases.push_back({"a second IFD with no entries is skipped", padded(b, 1000),
                     ok(150, "tif")});
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50})}, 200);
    // A count that can be read but whose table does not fit refuses the whole file, even though
    // IFD0 already holds a complete strip.
    b.raw_count(200, 5);  // needs 64 table bytes, 20 are there
    cases.push_back({"a later entry table past the end of the medium",
                     padded(b, 222), none});
  }
  {
    TiffBuilder b;
    // The count would need bytes 999 and 1000 of a 1000-byte medium. Because not even the count
    // can be read, the IFD is passed over, unlike the cut-off table above.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50})}, 999);
    cases.push_back({"a next IFD whose count does not fit is skipped", padded(b, 1000),
                     ok(150, "tif")});
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {100}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
              T::longs(tg::EXIF_IFD, {200})});
    // The table ends at 200 + 2 + 12 + 4 = 218, past the strip's 150. The entry's 8 bytes at
    // offset 0 end at 8 and change nothing.
    b.ifd(200, {T::with_field(tg::EXPOSURE_TIME, 5, 1, 0)}, 0);
    cases.push_back({"EXIF IFD read, its table extends the end", padded(b, 1000),
                     ok(218, "tif")});
  }
  {
    TiffBuilder b;
    // The value at 300 and the EXIF table would both move the end, but there are no strips, tiles
    // or JPEG, so nothing is reported in spite of the known Make.
    b.ifd(8, {T::ascii(tg::MAKE, "NIKON"), T::longs(tg::EXIF_IFD, {200})});
    b.ifd(200, {T::with_field(tg::EXPOSURE_TIME, 5, 1, 300),
                T::shorts(tg::IMAGE_WIDTH, {10})});
    cases.push_back({"EXIF data only: no file", padded(b, 1000), none});
  }
  {
    // IFD0 -> IFD1 -> IFD0 and IFD1 pointing to itself as EXIF IFD.
    TiffBuilder b;
    // The walk has to finish and still count IFD1: its strip ends at 500 + 50 = 550, against 450
    // for IFD0.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {400}), T::longs(tg::STRIP_BYTE_COUNTS, {50})}, 200);
    b.ifd(200, {T::longs(tg::STRIP_OFFSETS, {500}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
                T::longs(tg::EXIF_IFD, {200, 8})},
          8);
    cases.push_back({"IFD loop", padded(b, 1000), ok(550, "tif")});
  }
  {
    // SubIFD data decides the size.
    TiffBuilder b;
    // Ends compared here are 450 from IFD0, 600 + 1400 = 2000 from the first SubIFD and 600 from
    // the second one's JPEG; the largest wins, wherever it was found.
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {400}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
              T::ifds(tg::SUB_IFDS, {200, 300})});
    b.ifd(200, {T::longs(tg::STRIP_OFFSETS, {600}), T::longs(tg::STRIP_BYTE_COUNTS, {1400})});
    b.ifd(300, {T::longs(tg::JPEG_OFFSET, {500}), T::longs(tg::JPEG_LENGTH, {100})});
    cases.push_back({"SubIFD data", padded(b, 3000), ok(2000, "tif")});
  }
  run_cases(cases);
}

// The order in which IFDs are read: the 2-byte entry-count reads.
std::vector<std::int64_t> visit_order(const Bytes& file) {
  // The recorder wraps this reader, so `inner` has to be declared first and outlive it.
  BytesReader inner = BytesReader::borrow(file);
  RecordingReader r(inner);
  (void)parse_as_engine(parse_tiff, r, 0, static_cast<std::int64_t>(file.size()));
  std::vector<std::int64_t> order;
  // Keeping reads of exactly two bytes works as long as the parser reads entry counts, and nothing
  // else, in that size. The file starts at offset 0, so a read's offset is the IFD's offset.
  for (const auto& c : r.calls())
    if (c.n == 2) order.push_back(c.off);
  return order;
}

// The first Make that holds text wins, so changing the order of the walk changes file extensions.
// The pairs below put two Makes in different IFDs and see which one is met first.
TEST(TiffTest, VisitingOrderDecidesTheMake) {
  // IFD0 -> SubIFDs A, B; EXIF E -> Interoperability I; GPS G; next IFD1.
  enum : std::uint32_t { IFD0 = 8, IFD1 = 1000, A = 1100, B = 1200, E = 1300, I = 1400, G = 1500 };
  // `nikon` and `sony` name the IFDs (0 1 A B E I G) holding these Makes;
  // every other IFD holds a Make of white space only.
  auto build = [&](char nikon, char sony) {
    // The ids are characters: '0' is IFD0, while a plain 0 equals no id and so means that no IFD
    // holds that Make. A Make of one space counts as empty and leaves the choice to a later IFD.
    auto make = [&](char id) {
      return T::ascii(tg::MAKE, id == nikon ? "NIKON" : id == sony ? "SONY" : " ");
    };
    TiffBuilder b;
    // All seven IFDs hang off this one. The sensor data is needed as well, since the Makes would
    // otherwise give "tif" in each case.
    b.ifd(IFD0, {make('0'), T::longs(tg::STRIP_OFFSETS, {2000}),
                 T::longs(tg::STRIP_BYTE_COUNTS, {100}), cfa(), T::ifds(tg::SUB_IFDS, {A, B}),
                 T::longs(tg::EXIF_IFD, {E}), T::longs(tg::GPS_IFD, {G})},
          IFD1);
    b.ifd(IFD1, {make('1')});
    b.ifd(A, {make('A')});
    b.ifd(B, {make('B')});
    b.ifd(E, {make('E'), T::longs(tg::INTEROP_IFD, {I})});
    b.ifd(I, {make('I')});
    b.ifd(G, {make('G')});
    return padded(b, 2100);
  };
  EXPECT_EQ(visit_order(build(0, 0)),
            (std::vector<std::int64_t>{IFD0, IFD1, G, E, I, B, A}));
  struct MakeCase {
    char nikon, sony;
    const char* want;
  } cases[] = {{'0', 'A', "nef"}, {'A', '0', "arw"}, {'1', 'G', "nef"}, {'G', '1', "arw"},
               {'E', 'G', "arw"}, {'I', 'E', "arw"}, {'B', 'I', "arw"}, {'A', 'B', "arw"},
               {'B', 'A', "nef"}, {'A', 0, "nef"},   {0, 0, "tif"}};
  // For example, with NIKON in E and SONY in G the result is "arw", because G is read before E;
  // with NIKON in B and SONY in A it is "nef", because the later SubIFD is read first.
  for (auto c : cases)
    EXPECT_EQ(show(parse_bytes(parse_tiff, build(c.nikon, c.sony))), show(ok(2100, c.want)))
        << "NIKON in " << c.nikon << ", SONY in " << c.sony;
}

TEST(TiffTest, LoopsAreReadOnce) {
  TiffBuilder b;
  // Each of the two IFDs is named several times, by SubIFD, EXIF and next pointers and by itself.
  // An offset that was already read is dropped, so two count reads remain.
  b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {400}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
            T::ifds(tg::SUB_IFDS, {8, 200, 200})},
        200);
  b.ifd(200, {T::longs(tg::EXIF_IFD, {8, 200})}, 8);
  EXPECT_EQ(visit_order(padded(b, 1000)), (std::vector<std::int64_t>{8, 200}));
}

TEST(TiffTest, PagesAndSubDirectories) {
  // A chain of 80 pages; page k at 8 + 100 k holds a strip ending at
  // 10000 + k, except that the strip of the 70th ends furthest back. Every
  // page is read: the 64 visits bound only the sub-directories.
  TiffBuilder b;
  const int n = 80;
  for (int k = 0; k < n; ++k) {
    const std::uint32_t at = 8 + 100 * static_cast<std::uint32_t>(k);
    // The 70th page's strip ends at 8000 + 20000 = 28000. It lies beyond the 64th page, so a walk
    // that counted pages against the 64 would report a smaller size.
    const std::uint32_t len = k == 69 ? 20000 : 2000 + static_cast<std::uint32_t>(k);
    b.ifd(at, {T::longs(tg::STRIP_OFFSETS, {8000}), T::longs(tg::STRIP_BYTE_COUNTS, {len})},
          k + 1 < n ? at + 100 : 0);
  }
  const Bytes file = padded(b, 30000);
  EXPECT_EQ(show(parse_bytes(parse_tiff, file)), show(ok(8000 + 20000, "tif")));
  EXPECT_EQ(visit_order(file).size(), 80u);

  // Offsets that are skipped after being taken still use up the 64: IFD0
  // lists 70 SubIFDs with no entries, read last to first, and the 64 offsets
  // run out before the first entry (which would hold a Make).
  TiffBuilder c;
  std::vector<std::uint32_t> subs;
  // The IFDs stand 64 bytes apart, enough for the one with a Make: 18 bytes of table and the text
  // behind it.
  for (std::uint32_t k = 0; k < 70; ++k) subs.push_back(4000 + 64 * k);
  c.ifd(8, {T::longs(tg::STRIP_OFFSETS, {9000}), T::longs(tg::STRIP_BYTE_COUNTS, {100}), cfa(),
            T::ifds(tg::SUB_IFDS, subs)});
  // An IFD with zero entries gives nothing but still costs a visit. Reading goes from subs[69]
  // down to subs[6], which is 64 offsets, so subs[0] is not reached and the sensor data stays
  // "tif".
  for (std::uint32_t k = 1; k < 70; ++k) c.raw_count(subs[k], 0);
  c.ifd(subs[0], {T::ascii(tg::MAKE, "SONY")});
  EXPECT_EQ(show(parse_bytes(parse_tiff, padded(c, 9100))), show(ok(9100, "tif")));
  c.raw_count(subs[69], 1001);  // a skipped IFD does not end the walk
  c.raw_count(subs[69 - 8], 0);
  EXPECT_EQ(show(parse_bytes(parse_tiff, padded(c, 9100))), show(ok(9100, "tif")));
  // With 63 of them the first one is read: the page does not count.
  TiffBuilder d;
  // 64 offsets remain, taken from subs[63] downwards, so subs[0] with its Make is the last one
  // that still fits and the extension becomes "arw".
  subs.resize(64);
  d.ifd(8, {T::longs(tg::STRIP_OFFSETS, {9000}), T::longs(tg::STRIP_BYTE_COUNTS, {100}), cfa(),
            T::ifds(tg::SUB_IFDS, subs)});
  for (std::uint32_t k = 1; k < 64; ++k) d.raw_count(subs[k], 0);
  d.ifd(subs[0], {T::ascii(tg::MAKE, "SONY")});
  EXPECT_EQ(show(parse_bytes(parse_tiff, padded(d, 9100))), show(ok(9100, "arw")));

  // 80 pages with an EXIF IFD each: the pages come first (each next offset
  // is taken before the pointers of its page), then the EXIF IFDs from the
  // last page's on, 64 of them.
  TiffBuilder e;
  // Page k sits at 8 + 200 k and its EXIF IFD 100 bytes further on, so an offset in the recorded
  // order tells both the page and the kind of IFD.
  for (std::uint32_t k = 0; k < 80; ++k) {
    const std::uint32_t at = 8 + 200 * k;
    e.ifd(at, {T::longs(tg::STRIP_OFFSETS, {20000}), T::longs(tg::STRIP_BYTE_COUNTS, {10}),
               T::longs(tg::EXIF_IFD, {at + 100})},
          k + 1 < 80 ? at + 200 : 0);
    e.ifd(at + 100, {T::with_field(tg::EXPOSURE_TIME, 5, 1, 0)});
  }
  const std::vector<std::int64_t> order = visit_order(padded(e, 20010));
  // 80 pages without a cut, plus the 64 sub-directories. The EXIF IFDs run from page 79 down, and
  // 80 - 64 = 16 is the last page whose EXIF IFD is read.
  ASSERT_EQ(order.size(), 80u + 64u);
  EXPECT_EQ(order[79], 8 + 200 * 79);
  EXPECT_EQ(order[80], 8 + 200 * 79 + 100);
  EXPECT_EQ(order.back(), 8 + 200 * 16 + 100);
}

TEST(TiffTest, AtMost4096Pages) {
  // A chain of 4100 pages of one entry each, the first 4096 holding an
  // image-width tag only; the strips of pages 4095 and 4096 (counting from
  // 0) show which pages are read.
  TiffBuilder b;
  // One entry takes 18 bytes and two take 30, so pages 32 bytes apart do not overlap. The strips
  // start right behind the last page, at 8 + 4100 * 32 = 131208.
  const std::uint32_t n = 4100, step = 32, strip_at = 8 + n * step;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t at = 8 + step * k;
    std::vector<T> tags{T::shorts(tg::IMAGE_WIDTH, {1})};
    if (k == 4095) tags = {T::longs(tg::STRIP_OFFSETS, {strip_at}), T::longs(tg::STRIP_BYTE_COUNTS, {10})};
    // Page 4096 is one too many. Its strip would end at strip_at + 99, which the medium holds, so
    // an expected end of strip_at + 10 shows that the page was not read.
    if (k == 4096) tags = {T::longs(tg::STRIP_OFFSETS, {strip_at}), T::longs(tg::STRIP_BYTE_COUNTS, {99})};
    b.ifd(at, tags, k + 1 < n ? at + step : 0);
  }
  const Bytes file = padded(b, strip_at + 100);
  EXPECT_EQ(show(parse_bytes(parse_tiff, file)), show(ok(strip_at + 10, "tif")));
  EXPECT_EQ(visit_order(file).size(), 4096u);
  EXPECT_EQ(TIFF_MAX_PAGES, 4096u);
}

TEST(TiffTest, HostileChainsStayCheap) {
  // 4096 pages of 1000 entries each, every one pointing to the same lists of
  // 200000 strip offsets and lengths: the walk stops once it has read
  // TIFF_MAX_WALK_BYTES.
  const std::uint32_t n = 4096, table = 2 + 1000 * 12 + 4;
  const std::uint32_t lists = 8 + n * table, count = 200000;
  Bytes file(lists + 8 * std::size_t{count} + 100, 0);
  // Low byte first, to match the "II" header written below.
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    file[at] = std::uint8_t(v), file[at + 1] = std::uint8_t(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF), put16(at + 2, v >> 16);
  };
  file[0] = file[1] = 'I';
  put16(2, 42);
  put32(4, 8);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t at = 8 + std::size_t{k} * table;
    put16(at, 1000);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const std::size_t e = at + 2 + 12 * std::size_t{i};
      // Even entries name the offset list and odd ones the length list, so each page asks for the
      // two lists of 800000 bytes 500 times over.
      const bool offs = i % 2 == 0;
      put16(e, offs ? tg::STRIP_OFFSETS : tg::STRIP_BYTE_COUNTS);
      put16(e + 2, 4);
      put32(e + 4, count);
      put32(e + 8, offs ? lists : lists + 4 * count);
    }
    put32(at + 2 + 12000, k + 1 < n ? static_cast<std::uint32_t>(at + table) : 0);
  }
  // Each strip is one byte at offset 8, ending at 9, so the strips do not influence the size; the
  // lists' own end does.
  for (std::uint32_t i = 0; i < count; ++i) {
    put32(lists + 4 * std::size_t{i}, 8);
    put32(lists + 4 * std::size_t{count + i}, 1);
  }
  BytesReader inner = BytesReader::borrow(file);
  RecordingReader r(inner);
  const auto t0 = std::chrono::steady_clock::now();
  const auto res = parse_as_engine(parse_tiff, r, 0, static_cast<std::int64_t>(file.size()));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The byte count below does not see work done on values already in memory; this wall-clock bound
  // does. It can fail on a very slow or busy machine.
  EXPECT_LT(secs, 5.0);
  // The walk may go past its budget by what it was reading when the budget ran out; the allowance
  // equals four lists of 800000 bytes and one page table.
  EXPECT_LE(r.bytes_asked(), static_cast<std::int64_t>(TIFF_MAX_WALK_BYTES + 2 * 8 * count + table));
  // The lists are out-of-line data that ends furthest back.
  EXPECT_EQ(show(res), show(ok(lists + 8 * count, "tif")));
}

TEST(TiffTest, HugePointerListsStayCheap) {
  // Every IFD points to 200000 SubIFDs: itself, offsets beyond the medium
  // and random places; the walk still reads at most 64 of them besides IFD0.
  std::mt19937 gen(7);
  // The seeds are fixed, so the same file is built on each run and a failure can be repeated.
  TiffBuilder b;
  const std::uint32_t list_at = 1 << 16;
  // Two tags share one list, so 400000 pointers come from IFD0 alone.
  b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {400}), T::longs(tg::STRIP_BYTE_COUNTS, {50}),
            T::with_field(tg::SUB_IFDS, 4, 200000, list_at),
            T::with_field(tg::EXIF_IFD, 4, 200000, list_at)});
  for (std::uint32_t i = 0; i < 200000; ++i) {
    // By i modulo 3: IFD0 itself, an offset far beyond the medium, or a place from 16 to 60015,
    // which lies below the list.
    std::uint32_t v = i % 3 == 0 ? 8 : i % 3 == 1 ? 0xFFFFFF00u : 16 + gen() % 60000;
    b.put32(list_at + 4 * std::uint64_t{i}, v);
  }
  Bytes file = b.bytes();
  file.resize(list_at + 800000 + 100);
  // The random places hold random IFDs with random tags.
  std::mt19937 fill(11);
  // Filling starts at 200 to leave IFD0 intact. Bytes of 0 to 15 keep a random entry count at
  // 0x0F0F = 3855 or less, and about a quarter of them under the limit of 1000, so some of the
  // random IFDs are really read.
  for (std::size_t i = 200; i < list_at; ++i) file[i] = static_cast<std::uint8_t>(fill() & 0x0F);
  const auto t0 = std::chrono::steady_clock::now();
  BytesReader inner = BytesReader::borrow(file);
  RecordingReader r(inner);
  const auto res = parse_as_engine(parse_tiff, r, 0, static_cast<std::int64_t>(file.size()));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int count_reads = 0;
  for (const auto& c : r.calls()) count_reads += c.n == 2;
  // One count read for IFD0 and at most 64 for the sub-directories, although most pointers are
  // left over.
  EXPECT_LE(count_reads, 1 + 64);
  EXPECT_LT(secs, 5.0);
  // The two pointer lists are out-of-line data that ends furthest back.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->size, list_at + 800000);
}

TEST(TiffTest, LongPointerListsKeepTheVisitingOrder) {
  // IFD0's SubIFD list: 100 distinct IFDs first, then 199900 offsets that are
  // skipped (IFD0 itself, below 8, beyond the medium). Read from the top, the
  // skipped ones go first, then IFDs 99 down to 36 fill the 64 visits of
  // sub-directories: the Make of IFD 37 counts, the one of IFD 36 comes too
  // late, and IFD 35 is never read.
  const std::uint32_t list_at = 1 << 16, subs_at = 8192;
  TiffBuilder b;
  b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {400}), T::longs(tg::STRIP_BYTE_COUNTS, {50}), cfa(),
            T::with_field(tg::SUB_IFDS, 13, 200000, list_at)});
  for (std::uint32_t i = 0; i < 200000; ++i) {
    // The three kinds of skipped offsets use up none of the 64 visits. That differs from IFDs with
    // no entries, which are visited first and found empty afterwards.
    std::uint32_t v = i < 100 ? subs_at + 64 * i : i % 3 == 0 ? 8 : i % 3 == 1 ? 4 : 0xFFFFFF00u;
    b.put32(list_at + 4 * std::uint64_t{i}, v);
  }
  // The zero counts have to be written before the two IFDs with a Make, or they would wipe out the
  // entry counts of 36 and 37.
  for (std::uint32_t i = 0; i < 100; ++i) b.raw_count(subs_at + 64 * i, 0);
  b.ifd(subs_at + 64 * 36, {T::ascii(tg::MAKE, "SONY")});
  b.ifd(subs_at + 64 * 37, {T::ascii(tg::MAKE, "NIKON")});
  const Bytes file = b.bytes();
  // IFD 37 is read before 36, so NIKON is the first Make and the result is "nef". The pointer list
  // is the last thing in the file and sets its size.
  EXPECT_EQ(show(parse_bytes(parse_tiff, file)),
            show(ok(static_cast<std::int64_t>(file.size()), "nef")));
  std::vector<std::int64_t> want{8};
  // 99 down to 36 are 64 offsets; stopping at 36 also keeps the unsigned counter from passing
  // below zero.
  for (std::uint32_t i = 99; i >= 36; --i) want.push_back(subs_at + 64 * i);
  EXPECT_EQ(visit_order(file), want);
}

// The rules apply in this order: the CR2 mark, then the RW2 or ORF header, then DNGVersion, and
// last the Make together with the sensor data. A case that holds two signs at once shows which one
// is stronger.
TEST(TiffTest, ExtensionFromHeaderDngAndMake) {
  using namespace tg;
  const T dng = T::bytes(DNG_VERSION, 1, {1, 4, 0, 0});
  std::vector<Case> cases;
  // Pads at once and stores the bytes, so builders local to a block may go out of scope before
  // run_cases.
  auto add = [&](const char* name, const TiffBuilder& b, ParseResult want) {
    cases.push_back({name, padded(b, 1100), want});
  };
  add("CR2 mark wins over Make", maker_file("NIKON").cr2_mark(), ok(1100, "cr2"));
  add("CR2 mark wins over DNGVersion", maker_file("Canon", {dng}).cr2_mark(), ok(1100, "cr2"));
  add("CR2 mark with the RW2 magic", maker_file("Panasonic", {}, 85).cr2_mark(),
      ok(1100, "cr2"));
  add("RW2 magic", maker_file("Panasonic", {}, 85), ok(1100, "rw2"));
  add("RW2 magic, Leica", maker_file("LEICA CAMERA AG", {}, 85), ok(1100, "rwl"));
  add("RW2 magic, no Make", maker_file(" ", {}, 85), ok(1100, "rw2"));
  // A usable raw data start makes the end open. Here it lies at 1090, but the strip proves 1100,
  // and the larger value is reported.
  add("RW2 raw data start: open", maker_file("Panasonic", {T::longs(RW2_RAW_START, {1090})}, 85),
      open_end(1100, "rw2"));
  add("RW2 raw data start beyond the strip", maker_file("Panasonic", {T::longs(RW2_RAW_START, {1099})}, 85),
      open_end(1100, "rw2"));
  // 1100 is the end of the medium, so no raw data could start there. The tag is dropped, and the
  // status stays closed.
  add("RW2 raw data start at the limit is ignored",
      maker_file("Panasonic", {T::longs(RW2_RAW_START, {1100})}, 85), ok(1100, "rw2"));
  add("ORF RO header", maker_file("NIKON", {}, 0x4F52), ok(1100, "orf"));
  add("ORF RS header", maker_file("NIKON", {dng}, 0x5352), ok(1100, "orf"));
  add("DNG beats NEF", maker_file("NIKON CORPORATION", {dng}), ok(1100, "dng"));
  add("Nikon in mixed case", maker_file("Nikon Corporation"), ok(1100, "nef"));
  add("COOLPIX", maker_file("NIKON COOLPIX P7000"), ok(1100, "nrw"));
  add("coolpix in lower case", maker_file("Nikon Coolpix"), ok(1100, "nrw"));
  // COOLPIX has an effect only behind a NIKON Make; here the SONY rule decides.
  add("COOLPIX without NIKON", maker_file("SONY COOLPIX"), ok(1100, "arw"));
  add("Olympus in a classic TIFF", maker_file("OLYMPUS IMAGING CORP."), ok(1100, "orf"));
  add("unknown Make", maker_file("Canon"), ok(1100, "tif"));
  {
    // Cameras that shoot TIFF, scanners and editors write a maker's Make
    // too: without sensor data the picture is a TIFF.
    for (const char* make : {"NIKON", "SONY", "OLYMPUS IMAGING CORP.", "PENTAX", "KODAK"}) {
      TiffBuilder b;
      b.first_ifd(16);
      b.ifd(16, {T::ascii(MAKE, make), T::shorts(PHOTOMETRIC, {2}),
                 T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100})});
      add("RGB picture with a camera maker's Make", b, ok(1100, "tif"));
    }
    TiffBuilder b;
    b.ifd(8, {T::ascii(MAKE, "NIKON"), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100})});
    add("no photometric interpretation at all", b, ok(1100, "tif"));
  }
  {
    // The sensor data usually sits in a SubIFD behind a preview in IFD0.
    TiffBuilder b;
    // The preview ends at 600 and the sensor strip at 600 + 500 = 1100. Sensor data found in any
    // IFD that is read counts for the file, while the Make comes from IFD0.
    b.ifd(8, {T::ascii(MAKE, "NIKON CORPORATION"), T::shorts(PHOTOMETRIC, {6}),
              T::longs(JPEG_OFFSET, {500}), T::longs(JPEG_LENGTH, {100}),
              T::ifds(SUB_IFDS, {200})});
    b.ifd(200, {T::shorts(PHOTOMETRIC, {PHOTOMETRIC_CFA}), T::longs(STRIP_OFFSETS, {600}),
                T::longs(STRIP_BYTE_COUNTS, {500})});
    add("CFA data in a SubIFD", b, ok(1100, "nef"));
    TiffBuilder l;
    l.ifd(8, {T::ascii(MAKE, "SONY"), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100}), T::ifds(SUB_IFDS, {200})});
    l.ifd(200, {T::longs(PHOTOMETRIC, {PHOTOMETRIC_LINEAR_RAW})});
    add("linear raw data (a LONG value)", l, ok(1100, "arw"));
    TiffBuilder o;
    // All values of the tag are looked at: 1 comes first, and 32803 behind it still marks the file
    // as sensor data.
    o.ifd(8, {T::ascii(MAKE, "PENTAX"), T::shorts(PHOTOMETRIC, {1, 32803}),
              T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100})});
    add("CFA as a later value", o, ok(1100, "pef"));
  }
  {
    // Nikon's COOLPIX cameras write "NIKON" as Make and the model name as
    // Model; the first Model that reads as text counts.
    struct ModelCase {
      const char* name;
      const char* make;
      const char* model0;   // in IFD0
      const char* model1;   // in IFD1, or none
      bool sensor;
      const char* ext;
    } models[] = {
        {"COOLPIX in the Model", "NIKON", "COOLPIX P7000", nullptr, true, "nrw"},
        {"Model in lower case", "NIKON", "Coolpix P1000", "D850", true, "nrw"},
        {"empty Model lets a later one decide", "NIKON", " ", "COOLPIX A", true, "nrw"},
        {"the first Model stays", "NIKON", "NIKON D850", "COOLPIX A", true, "nef"},
        {"COOLPIX Model of another maker", "SONY", "COOLPIX", nullptr, true, "arw"},
        {"COOLPIX TIFF without sensor data", "NIKON", "COOLPIX P7000", nullptr, false, "tif"},
    };
    for (const auto& m : models) {
      TiffBuilder b;
      std::vector<T> tags{T::ascii(MAKE, m.make), T::ascii(MODEL, m.model0),
                          T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100})};
      if (m.sensor) tags.push_back(cfa());
      // With a second Model the next offset is 200, which clears IFD0's five entries and texts;
      // without one the chain ends here.
      b.ifd(8, tags, m.model1 ? 200 : 0);
      if (m.model1) b.ifd(200, {T::ascii(MODEL, m.model1)});
      add(m.name, b, ok(1100, m.ext));
    }
  }
  add("Make only white space", maker_file(" \t "), ok(1100, "tif"));
  {
    TiffBuilder b = strip_file(1000);
    add("no Make", b, ok(1100, "tif"));
  }
  {
    TiffBuilder b;
    // 280 means a raw data start only under magic 85. The same IFD under that magic, in the next
    // block, gives an open file at 600.
    b.ifd(8, {T::longs(RW2_RAW_START, {600})});
    add("tag 280 outside RW2 is no data", b, none);
  }
  {
    TiffBuilder b(true, 85);
    b.ifd(8, {T::longs(RW2_RAW_START, {600})});
    add("RW2 raw data start alone", b, open_end(600, "rw2"));
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100}),
              T::ifds(SUB_IFDS, {200})});
    b.ifd(200, {dng});
    add("DNGVersion in a SubIFD", b, ok(1100, "dng"));
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::ascii(MAKE, " \0x"), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100}), cfa()},
          200);
    b.ifd(200, {T::ascii(MAKE, "SAMSUNG")});
    add("empty Make in IFD0 lets IFD1 decide", b, ok(1100, "srw"));
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::ascii(MAKE, "LEICA"), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100}), cfa()},
          200);
    b.ifd(200, {T::ascii(MAKE, "SAMSUNG")});
    add("the first Make stays", b, ok(1100, "rwl"));
  }
  {
    TiffBuilder b;
    // The value field 0x594E4F53 is stored low byte first as "SONY". By its count of 2 the text
    // would be "SO", which matches no maker, so "arw" shows that the whole field is used.
    b.ifd(8, {T::with_field(MAKE, 2, 2, 0x594E4F53 /* "SONY" */),
              T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100}), cfa()});
    add("inline Make uses all four bytes", b, ok(1100, "arw"));
  }
  {
    TiffBuilder b;
    // Six bytes do not fit in the entry, so they are read from behind the table. "LEAF X" still
    // gives "mos", because a maker is recognised by the start of the text.
    b.ifd(8, {T::bytes(MAKE, 7, {'L', 'e', 'a', 'f', ' ', 'x'}),
              T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100}), cfa()});
    add("Make of type UNDEFINED", b, ok(1100, "mos"));
  }
  {
    TiffBuilder b;
    b.ifd(8, {T::with_field(MAKE, 15, 6, 0x594E4F53), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100}), cfa()});
    add("Make of a type outside the table", b, ok(1100, "tif"));
  }
  {
    TiffBuilder b;
    // COOLPIX starts at byte 65, past the 64 that are read, so just NIKON is seen and the result
    // is "nef" instead of "nrw".
    b.ifd(8, {T::ascii(MAKE, "NIKON" + std::string(60, ' ') + "COOLPIX"),
              T::longs(STRIP_OFFSETS, {1000}), T::longs(STRIP_BYTE_COUNTS, {100}), cfa()});
    add("only 64 bytes of Make are read", b, ok(1100, "nef"));
  }
  {
    TiffBuilder b;
    // The text claims bytes 1096 to 1106, and the medium ends at 1100. The four bytes present are
    // still used for the Make, but the entry's data does not count towards the end, which comes
    // from the strip.
    b.ifd(8, {T::with_field(MAKE, 2, 10, 1096), T::longs(STRIP_OFFSETS, {1000}),
              T::longs(STRIP_BYTE_COUNTS, {100}), cfa()});
    b.resize(1100);
    b.put(1096, {'L', 'E', 'A', 'F'});
    add("Make cut off by the end of the medium", b, ok(1100, "mos"));
  }
  run_cases(cases);
}

TEST(TiffTest, MakeExtensionTable) {
  // "XNIKON" and "NIKO" mark the edges of the match: the name has to stand at the start of the
  // text and be complete. Canon and FUJIFILM have no extension of their own here and fall back to
  // "tif".
  struct M {
    const char* make;
    const char* ext;
  } cases[] = {{"NIKON CORPORATION", "nef"}, {"SONY", "arw"},
               {"PENTAX Corporation", "pef"}, {"RICOH IMAGING COMPANY, LTD.", "pef"},
               {"SAMSUNG", "srw"},           {"OLYMPUS CORPORATION", "orf"},
               {"OM Digital Solutions", "orf"}, {"Hasselblad", "3fr"},
               {"Phase One A/S", "iiq"},     {"Leaf", "mos"},
               {"SEIKO EPSON CORP.", "erf"}, {"Kodak", "dcr"},
               {"EASTMAN KODAK COMPANY", "dcr"}, {"Mamiya", "mef"},
               {"Panasonic", "rw2"},         {"LEICA CAMERA AG", "rwl"},
               {"Canon", "tif"},             {"FUJIFILM", "tif"},
               {"XNIKON", "tif"},            {"NIKO", "tif"}};
  for (auto c : cases) {
    // tiff_make_ext is given upper-case text, so the raw Make goes through tiff_make_text first,
    // as "Kodak" and "Leaf" need.
    const std::string text = tiff_make_text(testing::to_bytes(c.make));
    EXPECT_EQ(tiff_make_ext(text, "", true), c.ext) << c.make;
    // Without sensor data the maker plays no part, whichever row it is.
    EXPECT_EQ(tiff_make_ext(text, "", false), "tif") << c.make;
    EXPECT_EQ(show(parse_bytes(parse_tiff, padded(maker_file(c.make), 1100))),
              show(ok(1100, c.ext)))
        << c.make;
  }
}

TEST(TiffTest, MakeText) {
  // `raw` is a std::string because two rows hold a zero byte and need an explicit length. Text
  // stops at the first zero, so "\0Nikon" is empty. Bytes count as Latin-1: 0xA0 and 0x85 are
  // trimmed as white space, 0xE9 becomes 0xC9, 0xDF becomes "SS", and 0xF7 and 0xFF stay as they
  // are.
  struct M {
    std::string raw;
    std::string want;
  } cases[] = {
      {"Nikon", "NIKON"},
      {" \t\n\v\f\r sony \x1c\x1d\x1e\x1f", "SONY"},
      {"\xa0Pentax\x85", "PENTAX"},
      {std::string("Leica\0Camera", 12), "LEICA"},
      {std::string("\0Nikon", 6), ""},
      {"phase one", "PHASE ONE"},
      {"caf\xe9 \xf7\xff", "CAF\xc9 \xf7\xff"},
      {"ha\xdf" "elblad", "HASSELBLAD"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tiff_make_text(testing::to_bytes(c.raw)), c.want) << c.raw;
  // Types without a size are those whose entries the parser ignores: 0, the gap at 14 and 15, and
  // anything from 19 on. Type 16 counts 8 bytes per value.
  EXPECT_EQ(tiff_type_size(14), std::nullopt);
  EXPECT_EQ(tiff_type_size(15), std::nullopt);
  EXPECT_EQ(tiff_type_size(0), std::nullopt);
  EXPECT_EQ(tiff_type_size(19), std::nullopt);
  EXPECT_EQ(tiff_type_size(16), 8u);
  EXPECT_EQ(tiff_type_size(13), 4u);
}

TEST(TiffTest, ReadErrorsAndOffsets) {
  const Bytes file = padded(strip_file(1000), 1100);
  testing::MediumBuilder m(8192, 0x11);
  // Placed away from 0, so an offset taken from the start of the medium instead of the file's
  // header would miss the IFD.
  m.place(4096, file);
  BytesReader inner(m.bytes());
  // At an offset: every offset in the file counts from its header.
  EXPECT_EQ(show(parse_as_engine(parse_tiff, inner, 4096, 8192 - 4096)), show(ok(1100, "tif")));
  // A read error of the IFD reaches the caller as an OsError.
  testing::FaultyReader faulty(inner);
  // Byte 10 of the file is the first byte of the entry table: the header and the count at 8 can
  // still be read, and the failure comes in the middle of the parse.
  faulty.fail_range(4096 + 10, 4096 + 11);
  // parse_tiff lets the error through, and parse_as_engine turns the same error into no result;
  // both sides of that contract are checked.
  EXPECT_THROW(parse_tiff(faulty, 4096, 4096), OsError);
  EXPECT_EQ(parse_as_engine(parse_tiff, faulty, 4096, 4096), std::nullopt);
  // Reads go through the cached path only.
  RecordingReader rec(inner);
  ASSERT_TRUE(parse_tiff(rec, 4096, 4096));
  for (const auto& c : rec.calls()) EXPECT_FALSE(c.direct);
  // 16 bytes of header, 2 of entry count and 28 of entries with the next offset, plus a small
  // margin. The strip's 1000 bytes are not needed to know where it ends.
  EXPECT_LE(rec.bytes_asked(), 16 + 2 + 28 + 8);
}

// A sparse file larger than the 1024 MiB limit: data beyond the limit does
// not count even though the medium holds it.
TEST(TiffTest, LimitOf1024MiB) {
  testing::TempDir dir;
  const std::string path = dir.file("sparse.img");
  const std::uint64_t lim = 1024ull * 1048576;
  // Writing far behind the end leaves a hole, so the file is over 1 GiB long but takes little disk
  // space. The ASSERTs leave just this lambda, not the test.
  auto write_at = [&](std::uint64_t at, const Bytes& b) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(b.size()));
    ::close(fd);
  };
  // A table of five entries takes 2 + 60 + 4 = 66 bytes: at lim - 40 it crosses the limit and the
  // file is refused, at lim - 66 it ends exactly there and sets the size. Strips follow the same
  // edge: an end equal to the limit counts, one byte more does not.
  struct LimCase {
    const char* name;
    std::uint32_t strip_at, strip_len;
    std::uint32_t next;  // a second IFD there (with 5 entries), or 0
    ParseResult want;
  } cases[] = {
      {"strip ending at the limit", std::uint32_t(lim - 100), 100, 0, ok(lim, "tif")},
      {"strip ending past the limit", std::uint32_t(lim - 100), 101, 0, none},
      {"open strip past the limit", std::uint32_t(lim + 10), 0, 0, none},
      {"open strip before the limit", std::uint32_t(lim - 10), 0, 0, open_end(lim - 10, "tif")},
      {"entry table crossing the limit", 100, 100, std::uint32_t(lim - 40), none},
      {"entry table ending at the limit", 100, 100, std::uint32_t(lim - 66), ok(lim, "tif")},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    TiffBuilder b;
    b.ifd(8, {T::longs(tg::STRIP_OFFSETS, {c.strip_at}),
              T::longs(tg::STRIP_BYTE_COUNTS, {c.strip_len})},
          c.next);
    write_at(0, b.bytes());
    if (c.next) {
      TiffBuilder n;
      // Written at offset 0 over the builder's header, so the buffer is the bare IFD and can be
      // placed at c.next. The SHORT values sit in the entries, so there is no out-of-line data
      // whose offsets would be wrong after the move.
      n.ifd(0, {T::shorts(1, {1}), T::shorts(2, {1}), T::shorts(3, {1}),
                T::shorts(4, {1}), T::shorts(5, {1})});
      write_at(c.next, n.bytes());
    }
    // A single byte stretches the medium to lim + 4096, so it is the limit, not the end of the
    // medium, that decides these cases.
    write_at(lim + 4096 - 1, {0});
    RawReader r(path);
    ASSERT_GT(r.size(), static_cast<std::int64_t>(lim));
    EXPECT_EQ(show(parse_as_engine(parse_tiff, r, 0, r.size())), show(c.want)) << c.name;
  }
}

// TIFF files written by ImageMagick and libvips: strips, tiles, compression,
// several pages and pyramids, both byte orders.
TEST(TiffTest, FilesWrittenByStandardTools) {
  // The same extension is expected for all the pictures, also for those tagged as NIKON or SONY,
  // since they hold ordinary colour data. "-duplicate 79" adds 79 copies to the first image, which
  // makes 80 pages.
  testing::check_tool_pictures(
      {.parse = parse_tiff, .out_name = "pic.tif", .ext = "tif", .at = 512, .after = 1024, .seed = 3},
      {
          {"convert", {"-size", "97x61", "gradient:red-blue", "{out}"}},
          {"convert", {"-size", "97x61", "gradient:", "-compress", "lzw", "-endian", "MSB", "{out}"}},
          {"convert", {"-size", "120x80", "plasma:", "-compress", "jpeg", "{out}"}},
          {"convert", {"-size", "40x30", "xc:red", "xc:blue", "xc:green", "{out}"}},
          {"vips", {"gaussnoise", "{out}[tile,tile-width=64,tile-height=64,compression=deflate]", "300", "200"}},
          {"vips", {"gaussnoise", "{out}[tile,pyramid,compression=lzw]", "600", "400"}},
          // 80 pages: more than the 64 sub-directories a walk reads.
          {"convert", {"-size", "20x12", "plasma:", "-duplicate", "79", "{out}"}},
          // A camera maker's Make and Model on a plain picture.
          {"convert", {"-size", "50x40", "plasma:", "-define", "tiff:make=NIKON CORPORATION",
                       "-define", "tiff:model=COOLPIX P7000", "{out}"}},
          {"convert", {"-size", "50x40", "plasma:", "-define", "tiff:make=SONY", "{out}"}},
      });
}

TEST(TiffTest, FlavourFixtures) {
  // The default strip has 700 bytes, so an expected 1212 puts it at 512. The "rw2" flavour is open
  // and reports 512, the start of its raw data. "raw" with Canon is "tif", because that Make has
  // no extension of its own.
  struct F {
    const char* flavour;
    const char* make;
    ParseResult want;
  } cases[] = {
      {"tif", "", ok(1212, "tif")},          {"cr2", "Canon", ok(1212, "cr2")},
      {"dng", "NIKON", ok(1212, "dng")},     {"rw2", "Panasonic", open_end(512, "rw2")},
      {"rw2", "LEICA", open_end(512, "rwl")}, {"orf", "OLYMPUS", ok(1212, "orf")},
      {"raw", "NIKON", ok(1212, "nef")},     {"raw", "NIKON COOLPIX", ok(1212, "nrw")},
      {"tif", "NIKON", ok(1212, "tif")},     {"raw", "Canon", ok(1212, "tif")},
  };
  for (auto c : cases)
    EXPECT_EQ(show(parse_bytes(parse_tiff, testing::tiff_flavour(c.flavour, c.make))),
              show(c.want))
        << c.flavour << " " << c.make;
}

}  // namespace
}  // namespace pixelfund
