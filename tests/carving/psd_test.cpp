#include "carving/psd.h"

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

std::int64_t len(const Bytes& b) { return std::int64_t(b.size()); }

TEST(PsdTest, Layouts) {
  struct Case {
    const char* name;
    Psd doc;
    std::string want;
  };
  const Case cases[] = {
      {"smallest PSD", {}, ok_find(41, "psd")},
      {"PSB", {.version = 2}, ok_find(45, "psb")},
      {"sections are skipped",
       {.color_len = 768, .resources_len = 1000, .layers_len = 5000},
       ok_find(41 + 768 + 1000 + 5000, "psd")},
      {"PSB: only the layer section has an 8-byte length",
       {.version = 2, .color_len = 10, .resources_len = 20, .layers_len = 30},
       ok_find(26 + 14 + 24 + 38 + 2 + 1, "psb")},
      {"1 bit, width 9: two bytes per row",
       {.channels = 1, .height = 3, .width = 9, .depth = 1}, ok_find(40 + 3 * 2, "psd")},
      {"16 bit, width 3: six bytes per row",
       {.channels = 2, .height = 2, .width = 3, .depth = 16},
       ok_find(40 + 2 * 2 * 6, "psd")},
      {"32 bit, 56 channels",
       {.channels = 56, .height = 2, .width = 5, .depth = 32, .mode = 9},
       ok_find(40 + 56 * 2 * 20, "psd")},
      {"run-length rows, 2-byte entries",
       {.channels = 3, .height = 2, .width = 100, .compression = 1,
        .rle_rows = {10, 20, 30, 40, 50, 60}},
       ok_find(40 + 12 + 210, "psd")},
      {"run-length rows, 4-byte entries in a PSB",
       {.version = 2, .channels = 1, .height = 3, .width = 100, .compression = 1,
        .rle_rows = {70000, 1, 2}},
       ok_find(44 + 12 + 70003, "psb")},
      {"other compression: open behind the field",
       {.color_len = 4, .compression = 3, .data_len = 100}, open_find(26 + 12 + 4 + 2, "psd")},
      {"compression 2 with nothing behind it",
       {.compression = 2, .data_len = 0}, open_find(40, "psd")},
      {"channels 0", {.channels = 0}, NONE},
      {"channels 57", {.channels = 57}, NONE},
      {"height 0", {.height = 0}, NONE},
      {"width 0", {.width = 0}, NONE},
      {"depth 24", {.depth = 24}, NONE},
      {"depth 0", {.depth = 0}, NONE},
      {"colour mode 10", {.mode = 10}, NONE},
      {"raw data one byte short", {.data_len = 0}, NONE},
      {"run-length row of length 0", {.compression = 1, .rle_rows = {0}}, ok_find(42, "psd")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_as_engine(parse_psd, psd_file(c.doc))), c.want) << c.name;
}

TEST(PsdTest, ReservedBytesDoNotMatter) {
  Bytes file = psd_file({});
  for (int i = 6; i < 12; ++i) file[i] = 0xEE;
  EXPECT_EQ(show(parse_as_engine(parse_psd, file)), ok_find(41, "psd"));
}

TEST(PsdTest, CutByTheEndOfTheMedium) {
  const Bytes full = psd_file({.color_len = 8, .compression = 1, .rle_rows = {5}});
  // 26 header, 4+8, 4, 4, 2 compression, 2 table, 5 rows = 55.
  ASSERT_EQ(len(full), 55);
  for (std::int64_t n = 0; n < len(full); ++n) {
    BytesReader r(Bytes(full.begin(), full.begin() + n));
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, n)), NONE) << n;
  }
  EXPECT_EQ(show(parse_as_engine(parse_psd, full)), ok_find(55, "psd"));
  // The header shorter than 26 bytes is no file; a missing length or
  // compression field is a short read.
  BytesReader cut(Bytes(full.begin(), full.begin() + 40));
  EXPECT_THROW(parse_psd(cut, 0, 40), ShortRead);
}

TEST(PsdTest, LimitOfTwoGibibytes) {
  const std::int64_t lim = 2048 * MB;
  const std::int64_t big = lim + 4096;
  // Raw image data that ends exactly at the limit, and one byte beyond.
  // 40 bytes of header, sections and compression field; then rows of 8 bytes.
  for (std::int64_t extra : {0, 1}) {
    const std::uint32_t rows = std::uint32_t((lim - 40) / 8);  // (2^31-40)/8 whole
    Psd d{.height = rows, .width = 8, .data_len = 0};
    Bytes head = psd_file(d);
    // Stretch the image resources section so that the data ends at lim + extra.
    const std::int64_t rest = lim - 40 - std::int64_t(rows) * 8 + extra;
    head[30] = std::uint8_t(rest >> 24);
    head[31] = std::uint8_t(rest >> 16);
    head[32] = std::uint8_t(rest >> 8);
    head[33] = std::uint8_t(rest);
    head.resize(34);  // layer length and compression (zeros) come from the reader
    SparseReader r(big);
    r.place(0, head);
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, big)), extra ? NONE : ok_find(lim, "psd"))
        << extra;
  }
  // Sections ending at the limit: an unknown compression behind them is
  // still an open find 2 bytes past the limit.
  {
    Psd d{.color_len = std::uint32_t(lim - 26 - 12), .compression = 7};
    Bytes head = psd_file({});
    head[26] = std::uint8_t(d.color_len >> 24);
    head[27] = std::uint8_t(d.color_len >> 16);
    head[28] = std::uint8_t(d.color_len >> 8);
    head[29] = std::uint8_t(d.color_len);
    head.resize(30);
    SparseReader r(big);
    r.place(0, head).place(lim, Bytes{0, 7});
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, big)), open_find(lim + 2, "psd"));
    // One byte more in the section: beyond the limit before the field.
    r.place(29, Bytes{std::uint8_t(d.color_len + 1)});
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, big)), NONE);
  }
}

TEST(PsdTest, ExactArithmetic) {
  const std::int64_t huge = std::int64_t{1} << 62;
  struct Case {
    const char* name;
    Bytes head;
  };
  // 56 channels of 2^32-1 rows of 2^32-1 pixels at 32 bits: far beyond 64 bits.
  Bytes raw = psd_file({.channels = 56, .height = 0xFFFFFFFF, .width = 0xFFFFFFFF,
                        .depth = 32, .data_len = 0});
  // A PSB layer length that wraps the position to a small value.
  Bytes psb = psd_file({.version = 2, .layers_len = 0});
  for (int i = 0; i < 8; ++i) psb[34 + i] = 0xFF;
  psb[41] = 0xF0;  // 2^64 - 16: pos 34 + 8 + that wraps to 26
  // Run-length table: the largest entries do not overflow the sum.
  const Case cases[] = {{"raw size beyond 64 bits", raw}, {"wrapping PSB section", psb}};
  for (const auto& c : cases) {
    BytesReader r(c.head);
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, huge)), NONE) << c.name;
  }
  EXPECT_EQ(psd_raw_size(56, 0xFFFFFFFF, 0xFFFFFFFF, 32), BEYOND);
  EXPECT_EQ(psd_raw_size(1, 1, 9, 1), 2u);
  EXPECT_EQ(psd_raw_size(3, 0xFFFFFFFF, 0xFFFFFFFF, 1),
            3 * 0xFFFFFFFFull * ((0xFFFFFFFFull + 7) / 8));
}

TEST(PsdTest, RowTableOfAtMost64Mebibytes) {
  const std::uint32_t entries = std::uint32_t(PSD_MAX_TABLE / 2);  // PSD: 2 bytes each
  // Exactly 64 MiB: read in one direct read and summed (zeros here).
  {
    const Bytes head = psd_file({.height = entries, .compression = 1});
    SparseReader inner(len(head) + std::int64_t(PSD_MAX_TABLE));
    inner.place(0, Bytes(head.begin(), head.begin() + 40));
    testing::FaultyReader r(inner);
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, r.size())),
              ok_find(40 + std::int64_t(PSD_MAX_TABLE), "psd"));
    EXPECT_EQ(r.calls(), 6);  // header, three lengths, compression, table
  }
  // One entry more: no file, and the table is not read.
  {
    const Bytes head = psd_file({.height = entries + 1, .compression = 1, .rle_rows = {}});
    SparseReader inner(len(head) + std::int64_t(PSD_MAX_TABLE) + 100);
    inner.place(0, head);
    testing::FaultyReader r(inner);
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, r.size())), NONE);
    EXPECT_EQ(r.calls(), 5);
  }
  // PSB: 4-byte entries; their sum is exact and here lies beyond 2 GiB, and
  // a table cut short by the medium's end gives no file either.
  {
    const std::uint32_t n = 1000;
    const Bytes head = psd_file({.version = 2, .height = n, .compression = 1});
    Bytes table;  // placed behind the head
    for (std::uint32_t i = 0; i < n; ++i) put_be32(table, 0xFFFFFFFF);
    const std::int64_t end = 44 + 4 * n + std::int64_t(n) * 0xFFFFFFFF;
    SparseReader r(end);
    r.place(0, head).place(44, table);
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 0, end)), NONE);  // beyond 2 GiB
    BytesReader small(head);
    EXPECT_EQ(show(parse_as_engine(parse_psd, small, 0, 44 + 4 * n)), NONE);
  }
}

TEST(PsdTest, TableReadFailureMeansNoFile) {
  const Bytes file = psd_file({.channels = 1, .height = 4, .compression = 1, .rle_rows = {1, 2, 3, 4}});
  BytesReader inner(file);
  testing::FaultyReader r(inner);
  r.fail_range(42, 43);
  EXPECT_THROW(parse_psd(r, 0, r.size()), OsError);
}

// Documents written by ImageMagick are measured to their last byte.
TEST(PsdTest, ImageMagickDocuments) {
  const std::string convert = testing::find_program("convert");
  if (convert.empty()) GTEST_SKIP() << "ImageMagick missing";
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> opts;
    std::string name, ext;
  };
  const Case cases[] = {
      {{"-depth", "8", "-compress", "RLE"}, "rle.psd", "psd"},
      {{"-depth", "8", "-compress", "None"}, "raw.psd", "psd"},
      {{"-depth", "16"}, "deep.psd", "psd"},
      {{"-depth", "8", "-compress", "RLE"}, "rle.psb", "psb"},
      {{"-depth", "8", "-compress", "None"}, "raw.psb", "psb"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {convert, "-size", "57x31", "plasma:fractal", "-seed", "3"};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    argv.push_back(dir.file(c.name));
    std::string out;
    ASSERT_EQ(testing::run_program(argv, &out), 0) << out;
    const Bytes file = testing::read_file(dir.file(c.name));
    testing::MediumBuilder m(512 + len(file) + 700);
    m.random_fill(11).place(512, file);
    BytesReader r(m.bytes());
    EXPECT_EQ(show(parse_as_engine(parse_psd, r, 512, r.size() - 512)), ok_find(len(file), c.ext))
        << c.name;
  }
}

}  // namespace
}  // namespace pixelfund
