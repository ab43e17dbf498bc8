// Capture date: the date text, the EXIF walks over TIFF structures and JPEG
// segments, and the box and chunk walkers.
#include "imaging/capture_date.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/carving/tiff_builder.h"
#include "tools/jpeg_fixture.h"

namespace pixelfund {
namespace {

using testing::TiffBuilder;
using testing::TiffTag;
using tools::jpeg_segment;

constexpr std::uint16_t DTO = 36867, DTD = 36868, DT = 306, EXIF_IFD = 34665;

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TIFF structure with IFD0 at 8 and, when exif is given, an EXIF IFD at
// 512 that IFD0 points to.
Bytes tiff(bool little, std::vector<TiffTag> ifd0, std::vector<TiffTag> exif = {}) {
  TiffBuilder b(little);
  if (!exif.empty()) {
    ifd0.push_back(TiffTag::with_field(EXIF_IFD, 4, 1, 512));
    b.ifd(512, exif);
  }
  b.ifd(8, ifd0);
  return b.bytes();
}

// ---------------------------------------------------------------- date text

TEST(FormatDt, TableOfValues) {
  struct Case {
    std::string raw;
    CaptureDate want;
  };
  const std::vector<Case> cases = {
      {std::string("1980:01:01 00:00:00\0", 20), "1980-01-01_00-00-00"},
      {"2100:12:31 23:59:61", "2100-12-31_23-59-61"},
      {"2004:02:31 12:00:00", "2004-02-31_12-00-00"},  // day not checked against month
      {"2004:01:02T03:04:05", "2004-01-02_03-04-05"},
      {"2004:01:02 03:04:05+02:00", "2004-01-02_03-04-05"},
      {"2004:01:02 03:04:05.123 and more", "2004-01-02_03-04-05"},
      {"2004:01:02 03:04:60", "2004-01-02_03-04-60"},
      {"1979:12:31 23:59:59", std::nullopt},
      {"2101:01:01 00:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"2004:00:02 03:04:05", std::nullopt},
      {"2004:13:02 03:04:05", std::nullopt},
      {"2004:01:00 03:04:05", std::nullopt},
      {"2004:01:32 03:04:05", std::nullopt},
      {"2004:01:02 24:04:05", std::nullopt},
      {"2004:01:02 03:60:05", std::nullopt},
      {"2004:01:02 03:04:62", std::nullopt},
      {"2004:01:02t03:04:05", std::nullopt},
      {"2004:01:02_03:04:05", std::nullopt},
      {"2004-01-02 03-04-05", std::nullopt},
      {"2004/01/02 03:04:05", std::nullopt},
      {"2004:01:02 03:04:0", std::nullopt},  // 18 bytes
      {"", std::nullopt},
      {" 2004:01:02 03:04:05", std::nullopt},
      {std::string("\0" "2004:01:02 03:04:05", 20), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_dt(str(c.raw)), c.want) << c.raw;
}

// ------------------------------------------------------------ TIFF structures

TEST(TiffDt, OriginalPreferredInBothByteOrders) {
  for (bool little : {false, true}) {
    const Bytes b = tiff(little, {TiffTag::ascii(DT, "2005:06:07 08:09:10")},
                         {TiffTag::ascii(DTD, "2003:01:01 01:01:01"),
                          TiffTag::ascii(DTO, "2004:01:02 03:04:05")});
    EXPECT_EQ(_tiff_dt(b), "2004-01-02_03-04-05") << little;
    // Digitized beats DateTime when there is no original.
    const Bytes d = tiff(little, {TiffTag::ascii(DT, "2005:06:07 08:09:10")},
                         {TiffTag::ascii(DTD, "2003:01:01 01:01:01")});
    EXPECT_EQ(_tiff_dt(d), "2003-01-01_01-01-01") << little;
    // At a base inside a larger buffer, offsets count from the header.
    Bytes shifted = cat({str("junkjunk"), b});
    EXPECT_EQ(_tiff_dt(shifted, 8), "2004-01-02_03-04-05");
    EXPECT_EQ(_tiff_dt(shifted, 0), std::nullopt);
  }
}

TEST(TiffDt, UnusableValuesAndEntriesFallBack) {
  // An all-zero original gives way to DateTime.
  EXPECT_EQ(_tiff_dt(tiff(true, {TiffTag::ascii(DT, "2005:06:07 08:09:10")},
                          {TiffTag::ascii(DTO, "0000:00:00 00:00:00")})),
            "2005-06-07_08-09-10");
  // Type 7, and type 2 with count 18, are no date entries.
  Bytes text = str("2004:01:02 03:04:05");
  text.push_back(0);
  EXPECT_EQ(_tiff_dt(tiff(false, {TiffTag::bytes(DTO, 7, text)})), std::nullopt);
  TiffBuilder b(false);
  b.ifd(8, {TiffTag::with_field(DTO, 2, 18, 100)});
  b.put(100, text);
  EXPECT_EQ(_tiff_dt(b.bytes()), std::nullopt);
  b.ifd(8, {TiffTag::with_field(DTO, 2, 19, 100)});
  EXPECT_EQ(_tiff_dt(b.bytes()), "2004-01-02_03-04-05");
  // The first value of a tag counts even when it does not format.
  TiffBuilder twice(true);
  twice.ifd(8, {TiffTag::ascii(DTO, "garbage garbage gar"), TiffTag::ascii(DTO, "2004:01:02 03:04:05")});
  EXPECT_EQ(_tiff_dt(twice.bytes()), std::nullopt);
  // A value so near the end that fewer than 19 bytes remain.
  Bytes near = b.bytes();
  near.resize(100 + 18);
  EXPECT_EQ(_tiff_dt(near), std::nullopt);
  near = b.bytes();
  near.resize(100 + 19);
  EXPECT_EQ(_tiff_dt(near), "2004-01-02_03-04-05");
}

TEST(TiffDt, LoopsChainsAndLargeDirectories) {
  // A directory pointing at itself is read once.
  TiffBuilder self(true);
  self.ifd(8, {TiffTag::with_field(EXIF_IFD, 4, 1, 8)});
  EXPECT_EQ(_tiff_dt(self.bytes()), std::nullopt);

  // A chain of nine directories linked through the EXIF pointer.
  auto chain = [](int date_in) {
    TiffBuilder c(false);
    for (int i = 0; i < 9; ++i) {
      const std::uint32_t at = 8 + 100 * static_cast<std::uint32_t>(i);
      std::vector<TiffTag> tags;
      if (i + 1 == date_in) tags.push_back(TiffTag::ascii(DTO, "2010:10:10 10:10:10"));
      if (i < 8) tags.push_back(TiffTag::with_field(EXIF_IFD, 4, 1, at + 100));
      c.ifd(at, tags);
    }
    return c.bytes();
  };
  EXPECT_EQ(_tiff_dt(chain(9)), std::nullopt);
  EXPECT_EQ(_tiff_dt(chain(8)), "2010-10-10_10-10-10");

  // 1000 entries are read, 1001 skip the directory.
  for (std::uint16_t n : {1000, 1001}) {
    TiffBuilder big(true);
    std::vector<TiffTag> tags(n - 1, TiffTag::with_field(256, 3, 1, 1));
    tags.push_back(TiffTag::ascii(DT, "2011:11:11 11:11:11"));
    big.ifd(8, tags);
    EXPECT_EQ(_tiff_dt(big.bytes()), n == 1000 ? CaptureDate("2011-11-11_11-11-11") : std::nullopt);
  }

  // A count promising more entries than the buffer holds: the whole ones count.
  TiffBuilder cut(true);
  cut.ifd(8, {TiffTag::with_field(DTO, 2, 20, 200)});
  cut.put(200, str("2012:12:12 12:12:12"));
  cut.raw_count(8, 500);
  Bytes cb = cut.bytes();
  cb.resize(219);
  EXPECT_EQ(_tiff_dt(cb), "2012-12-12_12-12-12");
}

TEST(TiffDt, HeaderAndBounds) {
  Bytes good = tiff(true, {TiffTag::ascii(DT, "2005:06:07 08:09:10")});
  Bytes odd_magic = good;
  odd_magic[2] = 0x99;
  EXPECT_EQ(_tiff_dt(odd_magic), "2005-06-07_08-09-10");
  Bytes im = good;
  im[1] = 'M';
  EXPECT_EQ(_tiff_dt(im), std::nullopt);
  EXPECT_EQ(_tiff_dt(good, good.size()), std::nullopt);
  EXPECT_EQ(_tiff_dt(good, good.size() + 100), std::nullopt);
  EXPECT_EQ(_tiff_dt(Bytes{'I', 'I', 42, 0, 8, 0, 0}), std::nullopt);
  // First IFD offset far outside the buffer.
  Bytes far = good;
  far[4] = far[5] = far[6] = far[7] = 0xFF;
  EXPECT_EQ(_tiff_dt(far), std::nullopt);
  EXPECT_EQ(_tiff_dt(far, std::size_t{1} << 40), std::nullopt);
}

// ------------------------------------------------------- Exif block search

Bytes exif_block(const Bytes& t) { return cat({str(std::string("Exif\0\0", 6)), t}); }

TEST(SearchExifDt, FindsTheFirstBlockThatGivesADate) {
  const Bytes valid = tiff(false, {TiffTag::ascii(DT, "2005:06:07 08:09:10")});
  const Bytes broken = tiff(true, {TiffTag::ascii(DT, "9999:99:99 99:99:99")});
  const Bytes other = tiff(true, {TiffTag::ascii(DT, "2001:01:01 01:01:01")});
  EXPECT_EQ(_search_exif_dt(cat({str("xyz"), exif_block(broken), exif_block(valid), exif_block(other)})),
            "2005-06-07_08-09-10");
  // "II" with the magic in the wrong byte order is no block.
  Bytes wrong = exif_block(valid);
  wrong[6] = wrong[7] = 'I';
  wrong[8] = 0;
  wrong[9] = 0x2A;
  EXPECT_EQ(_search_exif_dt(wrong), std::nullopt);
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(_search_exif_dt(Bytes(n, 'E')), std::nullopt);
}

// ------------------------------------------------------------ JPEG segments

Bytes app1_exif(const Bytes& t) { return jpeg_segment(0xE1, exif_block(t)); }
const Bytes SOI{0xFF, 0xD8};

TEST(JpegExifDt, SegmentWalk) {
  const Bytes dated = tiff(true, {TiffTag::ascii(DTO, "2007:07:07 07:07:07")});
  const Bytes undated = tiff(true, {TiffTag::ascii(256, "no date here")});
  const Bytes app0 = jpeg_segment(0xE0, str(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
  const Bytes xmp = jpeg_segment(0xE1, str("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
  const Bytes sos = jpeg_segment(0xDA, Bytes(10, 1));
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, app0, xmp, app1_exif(dated)})), "2007-07-07_07-07-07");
  // Little- and big-endian via the shared fixture builder.
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, tools::exif_segment("2008:08:08 08:08:08", true)})),
            "2008-08-08_08-08-08");
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, tools::exif_segment("2008:08:08 08:08:08", false)})),
            "2008-08-08_08-08-08");
  // Only the first EXIF segment counts.
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, app1_exif(undated), app1_exif(dated)})), std::nullopt);
  // After the start of scan, or behind a fill byte, it is not found.
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, app0, sos, app1_exif(dated)})), std::nullopt);
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, Bytes{0xFF}, app1_exif(dated)})), std::nullopt);
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, jpeg_segment(0xD9, {}), app1_exif(dated)})), std::nullopt);
  // A length below 2 ends the walk quietly.
  EXPECT_EQ(_jpeg_exif_dt(cat({SOI, Bytes{0xFF, 0xE0, 0x00, 0x00}, app1_exif(dated)})), std::nullopt);
  // Offsets past the segment but inside the buffer are followed.
  Bytes seg = app1_exif(tiff(true, {TiffTag::with_field(DTO, 2, 20, 300)}));
  Bytes out_of_seg = cat({SOI, seg});
  out_of_seg.resize(2 + 10 + 300, 0);
  const Bytes text = str("2009:09:09 09:09:09");
  out_of_seg.insert(out_of_seg.end(), text.begin(), text.end());
  EXPECT_EQ(_jpeg_exif_dt(out_of_seg), "2009-09-09_09-09-09");
  for (std::size_t n = 0; n < 4; ++n) {
    const Bytes tiny(n, 0xFF);
    EXPECT_EQ(_jpeg_exif_dt(tiny), std::nullopt);
    EXPECT_EQ(_tiff_dt(tiny), std::nullopt);
  }
  // A truncated segment header.
  EXPECT_EQ(_jpeg_exif_dt(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00}), std::nullopt);
}

// ----------------------------------------------------------------- walkers

struct Seen {
  std::string type;
  std::size_t start, end;
  bool operator==(const Seen&) const = default;
};
template <class Walk>
std::vector<Seen> all(Walk w) {
  std::vector<Seen> out;
  while (auto b = w.next())
    out.push_back({std::string(b->type.begin(), b->type.end()), b->start, b->end});
  return out;
}
Bytes be32b(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes le32b(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes box_hdr(std::uint32_t size, const char* type) { return cat({be32b(size), str(type)}); }

TEST(BmffBoxes, SizesAndEnds) {
  using V = std::vector<Seen>;
  // Plain boxes, then one of size 0 running to the end.
  Bytes b = cat({box_hdr(12, "ftyp"), Bytes(4, 0), box_hdr(0, "mdat"), Bytes(20, 0)});
  EXPECT_EQ(all(_bmff_boxes(b, 0, b.size())), (V{{"ftyp", 8, 12}, {"mdat", 20, 40}}));
  // 64-bit size 24, and the next box behind it.
  Bytes large = cat({box_hdr(1, "wide"), Bytes{0, 0, 0, 0}, be32b(24), Bytes(8, 0), box_hdr(8, "free")});
  EXPECT_EQ(all(_bmff_boxes(large, 0, large.size())), (V{{"wide", 16, 24}, {"free", 32, 32}}));
  // Size 1 without room for the 64-bit size, size 7, 64-bit size 0: nothing.
  Bytes short1 = cat({box_hdr(1, "wide"), Bytes(7, 0)});
  EXPECT_EQ(all(_bmff_boxes(short1, 0, short1.size())), V{});
  Bytes seven = cat({box_hdr(7, "bad "), Bytes(8, 0)});
  EXPECT_EQ(all(_bmff_boxes(seven, 0, seven.size())), V{});
  Bytes zero64 = cat({box_hdr(1, "wide"), Bytes(8, 0), box_hdr(8, "free")});
  EXPECT_EQ(all(_bmff_boxes(zero64, 0, zero64.size())), V{});
  // A box reaching past the end is cut there and is the last.
  Bytes over = cat({box_hdr(100, "meta"), Bytes(8, 0), box_hdr(8, "free")});
  EXPECT_EQ(all(_bmff_boxes(over, 0, over.size())), (V{{"meta", 8, 24}}));
  // A 64-bit size near 2^64 does not wrap around.
  Bytes huge = cat({box_hdr(1, "wide"), Bytes(8, 0xFF), box_hdr(8, "free")});
  EXPECT_EQ(all(_bmff_boxes(huge, 0, huge.size())), (V{{"wide", 16, 24}}));
  // Ranges of fewer than 8 bytes, a start beyond the end, an inner range.
  EXPECT_EQ(all(_bmff_boxes(b, 0, 7)), V{});
  EXPECT_EQ(all(_bmff_boxes(b, 30, 20)), V{});
  EXPECT_EQ(all(_bmff_boxes(b, 12, 40)), (V{{"mdat", 20, 40}}));
  // An end beyond the buffer is held to it.
  EXPECT_EQ(all(_bmff_boxes(over, 0, 1000)), (V{{"meta", 8, 24}}));
}

TEST(RiffChunks, LengthsPaddingAndEnds) {
  using V = std::vector<Seen>;
  const Bytes hdr = cat({str("RIFF"), le32b(0xFFFFFFFF), str("WEBP")});
  for (std::size_t n = 12; n < 20; ++n) {
    Bytes b = cat({hdr, Bytes(n - 12, 0)});
    EXPECT_EQ(all(_riff_chunks(b)), V{}) << n;
  }
  Bytes b = cat({hdr, str("ODD "), le32b(3), Bytes(4, 0), str("NONE"), le32b(0), str("LAST"),
                 le32b(100), Bytes(4, 0)});
  EXPECT_EQ(all(_riff_chunks(b)), (V{{"ODD ", 20, 23}, {"NONE", 32, 32}, {"LAST", 40, 44}}));
  // A data length near 2^32 does not wrap around.
  Bytes big = cat({hdr, str("EXIF"), le32b(0xFFFFFFFF), Bytes(16, 0)});
  EXPECT_EQ(all(_riff_chunks(big)), (V{{"EXIF", 20, 36}}));
}

}  // namespace
}  // namespace pixelfund
