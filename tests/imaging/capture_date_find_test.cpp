// Capture date of a find: format dispatch, the HEIF Exif item, the bounded
// reads through the read callback, and files made by standard tools.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "imaging/capture_date.h"
#include "media/errors.h"
#include "media/tables.h"
#include "tests/carving/tiff_builder.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"

namespace pixelfund {
namespace {

using testing::TiffBuilder;
using testing::TiffTag;

constexpr std::uint16_t DTO = 36867, DT = 306;

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
Bytes tiff_dto(const std::string& dt, bool little = false) {
  TiffBuilder b(little);
  b.ifd(8, {TiffTag::ascii(DTO, dt)});
  return b.bytes();
}
const Bytes EXIF_MARK = str(std::string("Exif\0\0", 6));

// One find in memory behind the read callback's contract; records every read
// and fails reads that touch [fail_from, fail_to).
struct Find {
  explicit Find(Bytes d, std::int64_t sz = -1) : data(std::move(d)), size(sz) {}
  Bytes data;
  std::int64_t size;  // the find's size; the data's length when < 0
  std::int64_t fail_from = -1, fail_to = -1;
  // Breaks the contract: every read gives all the data from its offset on.
  bool more_than_asked = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;

  std::int64_t sz() const { return size < 0 ? static_cast<std::int64_t>(data.size()) : size; }
  ReadFn fn() {
    return [this](std::int64_t o, std::int64_t n) {
      asked.emplace_back(o, n);
      const std::int64_t want = std::max<std::int64_t>(0, std::min(n, sz() - o));
      if (want > 0 && fail_from >= 0 && o < fail_to && o + want > fail_from)
        throw OsError(EIO, "simulated read error");
      const auto len = static_cast<std::int64_t>(data.size());
      if (more_than_asked && o < len) return Bytes(data.begin() + o, data.end());
      if (want == 0 || o >= len) return Bytes{};
      return Bytes(data.begin() + o, data.begin() + std::min(len, o + want));
    };
  }
  CaptureDate date() { return exif_datetime(fn(), sz()); }
};

CaptureDate date_of(const Bytes& b) {
  Find f{b};
  return f.date();
}

// ------------------------------------------------------------ ISO base media

Bytes box(const char* type, const Bytes& payload) {
  return cat({be(8 + payload.size(), 4), str(type), payload});
}
Bytes fullbox(const char* type, std::uint8_t v, const Bytes& payload) {
  return box(type, cat({Bytes{v, 0, 0, 0}, payload}));
}
Bytes infe(std::uint8_t v, std::uint32_t id, const char* item_type) {
  return fullbox("infe", v, cat({be(id, v == 2 ? 2 : 4), be(0, 2), str(item_type), Bytes{0}}));
}
Bytes iinf(std::uint8_t v, const std::vector<Bytes>& entries, std::int64_t count = -1) {
  Bytes body = be(count < 0 ? entries.size() : static_cast<std::uint64_t>(count), v == 0 ? 2 : 4);
  for (const auto& e : entries) body = cat({body, e});
  return fullbox("iinf", v, body);
}
struct IlocItem {
  std::uint32_t id;
  std::uint8_t method = 0;
  std::uint64_t base = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
};
// Field sizes 4 (offset), 4 (length), 4 (base), 0 (index).
Bytes iloc(std::uint8_t v, const std::vector<IlocItem>& items) {
  Bytes body = {0x44, 0x40};
  auto add = [&body](const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); };
  add(be(items.size(), v < 2 ? 2 : 4));
  for (const auto& it : items) {
    add(be(it.id, v < 2 ? 2 : 4));
    if (v == 1 || v == 2) add(be(it.method, 2));
    add(be(0, 2));
    add(be(it.base, 4));
    add(be(it.extents.size(), 2));
    for (auto [o, l] : it.extents) {
      add(be(o, 4));
      add(be(l, 4));
    }
  }
  return fullbox("iloc", v, body);
}
Bytes ftyp(const std::string& major, const std::string& compat) {
  return box("ftyp", cat({str(major), be(0, 4), str(compat)}));
}
// The item data of an Exif item: the offset of the TIFF header, then it.
Bytes exif_item(const Bytes& tiff, bool with_mark = true) {
  return with_mark ? cat({be(6, 4), EXIF_MARK, tiff}) : cat({be(0, 4), tiff});
}

// ftyp, meta (iinf v0 with an infe v2 "Exif" entry of id 7, iloc v1), then
// the item data in an mdat box; the extent points at it.
struct Heif {
  std::uint8_t infe_v = 2, iinf_v = 0, iloc_v = 1;
  std::uint32_t id = 7, iloc_id = 7;
  std::uint8_t method = 0;
  std::int64_t ext_len = -1;  // the data's length when < 0
  std::uint64_t ext_shift = 0;
  std::size_t gap = 0;        // zero bytes between meta and mdat
  std::size_t fillers = 1;    // iloc items ahead of the Exif item
  Bytes item = exif_item(tiff_dto("2015:05:05 05:05:05"));

  std::vector<IlocItem> items(const IlocItem& exif) const {
    std::vector<IlocItem> all(fillers, IlocItem{1, 0, 0, {{0, 1}}});
    all.push_back(exif);
    return all;
  }
  Bytes build() const {
    const Bytes head = ftyp("heic", "mif1heic");
    auto meta_of = [&](std::uint64_t at) {
      IlocItem it{iloc_id, method, 0,
                  {{at + ext_shift, ext_len < 0 ? item.size() : static_cast<std::uint64_t>(ext_len)}}};
      return fullbox("meta", 0, cat({fullbox("hdlr", 0, Bytes(20, 0)), iinf(iinf_v, {infe(infe_v, id, "Exif")}),
                                     iloc(iloc_v, items(it))}));
    };
    const std::uint64_t at = head.size() + meta_of(0).size() + gap + 8;
    return cat({head, meta_of(at), Bytes(gap, 0), box("mdat", item)});
  }
};

TEST(HeifExifDt, ItemThroughMetaIinfIloc) {
  EXPECT_EQ(date_of(Heif{}.build()), "2015-05-05_05-05-05");
  Heif bare;
  bare.item = exif_item(tiff_dto("2015:05:05 05:05:06", true), false);
  EXPECT_EQ(date_of(bare.build()), "2015-05-05_05-05-06");
  // 32-bit ids of infe version 3 and iloc version 2 match by value, and a
  // 16-bit iloc id matches an infe version 2 entry.
  Heif wide;
  wide.infe_v = 3;
  wide.iloc_v = 2;
  wide.iinf_v = 1;
  wide.id = wide.iloc_id = 0x12345;
  EXPECT_EQ(date_of(wide.build()), "2015-05-05_05-05-05");
  Heif v0;
  v0.iloc_v = 0;
  EXPECT_EQ(date_of(v0.build()), "2015-05-05_05-05-05");
}

TEST(HeifExifDt, AtMost10000ItemsAreLookedAt) {
  // Item data without an Exif mark, so that only the item path finds it.
  for (std::size_t fillers : {9999, 10000}) {
    Heif h;
    h.fillers = fillers;
    h.item = exif_item(tiff_dto("2015:05:05 05:05:05"), false);
    EXPECT_EQ(date_of(h.build()), fillers == 9999 ? CaptureDate("2015-05-05_05-05-05") : std::nullopt);
  }
}

TEST(HeifExifDt, BrokenPathsFallBackToTheHeadSearch) {
  // Item data without a date; an Exif block with one lies in the head.
  const Bytes elsewhere = cat({EXIF_MARK, tiff_dto("2016:06:06 06:06:06")});
  struct Case {
    const char* what;
    Heif h;
    CaptureDate want;
  };
  auto with = [](auto change) {
    Heif h;
    h.item = cat({exif_item(tiff_dto("garbage")), Bytes(64, 0)});
    change(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"infe version 1", with([](Heif& h) { h.infe_v = 1; }), "2016-06-06_06-06-06"},
      {"no iloc item with the id", with([](Heif& h) { h.iloc_id = 8; }), "2016-06-06_06-06-06"},
      {"stored in idat", with([](Heif& h) { h.method = 1; }), "2016-06-06_06-06-06"},
      {"five bytes of item data", with([](Heif& h) { h.ext_len = 5; }), "2016-06-06_06-06-06"},
      {"extent past the end", with([](Heif& h) { h.ext_shift = 1u << 30; }), "2016-06-06_06-06-06"},
      // A TIFF structure without a date: only the item data is searched.
      {"undated item", with([](Heif&) {}), std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes file = cat({c.h.build(), elsewhere});
    EXPECT_EQ(date_of(file), c.want) << c.what;
  }
  // An undated TIFF with a dated Exif block later in the item data.
  Heif inner;
  inner.item = cat({exif_item(tiff_dto("garbage")), EXIF_MARK, tiff_dto("2017:07:07 07:07:07")});
  EXPECT_EQ(date_of(inner.build()), "2017-07-07_07-07-07");
  // A skip pointing past the data.
  Heif skip;
  skip.item = cat({be(1000000, 4), EXIF_MARK, tiff_dto("2017:07:07 07:07:08")});
  EXPECT_EQ(date_of(skip.build()), "2017-07-07_07-07-08");
}

TEST(HeifExifDt, ReadsAreBoundedAndMayLieBeyondTheHead) {
  // Extent length 0 asks for 256 KiB; 300000 is cut to 256 KiB.
  for (std::int64_t len : {0, 300000}) {
    Heif h;
    h.ext_len = len;
    Find f{h.build()};
    EXPECT_EQ(f.date(), "2015-05-05_05-05-05");
    ASSERT_EQ(f.asked.size(), 3u);  // head, HEIF head, item
    EXPECT_EQ(f.asked[1], (std::pair<std::int64_t, std::int64_t>{0, f.sz()}));
    EXPECT_EQ(f.asked[2].second, 262144);
  }
  // The item beyond the first 4 MiB is read through the callback.
  Heif far;
  far.gap = 5 * MB;
  Find f{far.build()};
  EXPECT_EQ(f.date(), "2015-05-05_05-05-05");
  EXPECT_EQ(f.asked[1].second, 4 * MB);
  // A meta box only beyond 4 MiB: the head search over the first 4 MiB.
  const Bytes dated = cat({EXIF_MARK, tiff_dto("2018:08:08 08:08:08")});
  Bytes late = cat({ftyp("heic", "mif1"), box("mdat", cat({Bytes(3 * MB, 0), dated, Bytes(2 * MB, 0)})),
                    Heif{}.build()});
  EXPECT_EQ(date_of(late), "2018-08-08_08-08-08");
}

TEST(HeifExifDt, MalformedBoxPathsGiveNone) {
  // A dated Exif block ahead of the meta box, which ends the file: the head
  // search would find it, a malformed path gives none.
  const Bytes front = cat({ftyp("heic", "mif1"), box("free", cat({EXIF_MARK, tiff_dto("2016:06:06 06:06:06")}))});
  // The iinf count promises more entries than there are: the next entry
  // header lies past the end of the head.
  EXPECT_EQ(date_of(cat({front, fullbox("meta", 0, iinf(0, {infe(2, 7, "hvc1")}, 3))})), std::nullopt);
  EXPECT_EQ(date_of(cat({front, fullbox("meta", 0, iinf(1, {infe(2, 7, "hvc1")}, 3))})), std::nullopt);
  // An infe entry whose item id is cut by the end of the head.
  Bytes cut_id = cat({front, fullbox("meta", 0, iinf(0, {infe(2, 7, "Exif")}))});
  cut_id.resize(cut_id.size() - 8);
  EXPECT_EQ(date_of(cut_id), std::nullopt);
  // Zero bytes behind the entries end the walk: no Exif entry, head search.
  EXPECT_EQ(date_of(cat({front, fullbox("meta", 0, cat({iinf(0, {infe(2, 7, "hvc1")}, 5), Bytes(16, 0)}))})),
            "2016-06-06_06-06-06");
  // An iloc with its version and size bytes past the end of the head.
  EXPECT_EQ(date_of(cat({front, fullbox("meta", 0, cat({iinf(0, {infe(2, 7, "Exif")}), box("iloc", {})}))})),
            std::nullopt);
  // An iloc whose item count lies past the head reads 0 items: head search.
  EXPECT_EQ(date_of(cat({front, fullbox("meta", 0, cat({iinf(0, {infe(2, 7, "Exif")}),
                                                       box("iloc", Bytes{1, 0, 0, 0, 0x44, 0x40})}))})),
            "2016-06-06_06-06-06");
}

// ------------------------------------------------------------ format dispatch

const Bytes SOI{0xFF, 0xD8};

TEST(ExifDatetime, SizeLimitsAndHead) {
  const Bytes jpeg = cat({SOI, tools::exif_segment("2001:02:03 04:05:06")});
  {
    Find f{jpeg, 16};
    EXPECT_EQ(f.date(), std::nullopt);
    EXPECT_TRUE(f.asked.empty());
  }
  {
    Find f{jpeg, 17};
    EXPECT_EQ(f.date(), std::nullopt);
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0], (std::pair<std::int64_t, std::int64_t>{0, 17}));
  }
  // A head larger than 1 MiB is never asked for.
  Find big{cat({jpeg, Bytes(3 * MB, 0)})};
  EXPECT_EQ(big.date(), "2001-02-03_04-05-06");
  EXPECT_EQ(big.asked.at(0).second, MB);
  // A source that returns little fails every test: the block search gives none.
  Find empty{Bytes{0xFF, 0xD8}, 100};
  EXPECT_EQ(empty.date(), std::nullopt);
  // A source that returns more than asked: the head still ends with the
  // find. A TIFF find cut where its EXIF pointer points, over the rest of
  // the picture with its date, gets none.
  const Bytes app1 = tools::exif_segment("2001:02:03 04:05:06", true);
  const Bytes tiff(app1.begin() + 10, app1.end());  // IFD0 up to byte 26, then the EXIF IFD
  ASSERT_EQ(date_of(tiff), "2001-02-03_04-05-06");
  Find cut{tiff, 26};
  cut.more_than_asked = true;
  EXPECT_EQ(cut.date(), std::nullopt);
}

TEST(ExifDatetime, JpegAndTiffFamilies) {
  const Bytes block = cat({EXIF_MARK, tiff_dto("2002:02:02 02:02:02")});
  const Bytes no_date = cat({SOI, tools::jpeg_segment(0xE0, Bytes(14, 0)), tools::jpeg_segment(0xDA, Bytes(4, 0))});
  // The block search over the first 256 KiB after a walk without a date.
  EXPECT_EQ(date_of(cat({no_date, Bytes(1000, 0), block})), "2002-02-02_02-02-02");
  Bytes at_edge = cat({no_date, Bytes(262144 - no_date.size(), 0), block});
  EXPECT_EQ(date_of(at_edge), std::nullopt);
  Bytes inside = cat({no_date, Bytes(262144 - no_date.size() - block.size(), 0), block});
  EXPECT_EQ(date_of(inside), "2002-02-02_02-02-02");
  // Every TIFF magic; no block search after the IFD walk.
  for (auto [little, magic] : {std::pair{true, 42}, {false, 42}, {true, 0x4F52}, {true, 0x5352}, {true, 85}}) {
    TiffBuilder t(little, static_cast<std::uint16_t>(magic));
    t.ifd(8, {TiffTag::ascii(DT, "2003:03:03 03:03:03")});
    Bytes file = t.bytes();
    file.resize(64, 0);
    EXPECT_EQ(date_of(file), "2003-03-03_03-03-03") << magic;
    TiffBuilder u(little, static_cast<std::uint16_t>(magic));
    u.ifd(8, {TiffTag::with_field(256, 3, 1, 1)});
    EXPECT_EQ(date_of(cat({u.bytes(), block})), std::nullopt) << magic;
  }
  // Other formats get the block search.
  EXPECT_EQ(date_of(cat({str("GIF89a"), Bytes(20, 0), block})), "2002-02-02_02-02-02");
}

Bytes raf(const Bytes& jpeg, const Bytes& tail = {}) {
  Bytes h = str("FUJIFILMCCD-RAW 0201FF383501");
  h.resize(84, 0);
  h = cat({h, be(100, 4), be(jpeg.size(), 4)});
  h.resize(100, 0);
  return cat({h, jpeg, tail});
}

TEST(ExifDatetime, RafEmbeddedJpeg) {
  const Bytes jpeg = cat({SOI, tools::exif_segment("2004:04:04 04:04:04", true)});
  Find f{raf(jpeg)};
  EXPECT_EQ(f.date(), "2004-04-04_04-04-04");
  EXPECT_EQ(f.asked.at(1), (std::pair<std::int64_t, std::int64_t>{100, static_cast<std::int64_t>(jpeg.size())}));
  // Without an EXIF segment: none, even with a block elsewhere.
  const Bytes block = cat({EXIF_MARK, tiff_dto("2002:02:02 02:02:02")});
  EXPECT_EQ(date_of(raf(cat({SOI, tools::jpeg_segment(0xE0, Bytes(14, 0))}), block)), std::nullopt);
  // A head of 91 bytes is malformed: none.
  Bytes shorty = raf(jpeg);
  shorty.resize(91);
  EXPECT_EQ(date_of(shorty), std::nullopt);
  // An I/O error reading the embedded JPEG reaches the caller.
  Find bad{raf(jpeg)};
  bad.fail_from = 100;
  bad.fail_to = 101;
  EXPECT_THROW(bad.date(), OsError);
}

Bytes png_chunk(const char* type, const Bytes& data) {
  return cat({be(data.size(), 4), str(type), data, be(0, 4)});
}
const Bytes PNG_SIG{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

TEST(ExifDatetime, PngExifChunk) {
  const Bytes ihdr = png_chunk("IHDR", Bytes(13, 0));
  const Bytes t = tiff_dto("2005:05:05 05:05:05");
  EXPECT_EQ(date_of(cat({PNG_SIG, ihdr, png_chunk("eXIf", t), png_chunk("IEND", {})})), "2005-05-05_05-05-05");
  EXPECT_EQ(date_of(cat({PNG_SIG, ihdr, png_chunk("eXIf", cat({EXIF_MARK, t})), png_chunk("IEND", {})})),
            "2005-05-05_05-05-05");
  EXPECT_EQ(date_of(cat({PNG_SIG, ihdr, png_chunk("IEND", {}), png_chunk("eXIf", t)})), std::nullopt);
  // Only the first 256 KiB of a longer chunk are searched.
  TiffBuilder far(true);
  far.ifd(8, {TiffTag::with_field(DTO, 2, 20, 262144 - 19)});
  far.put(262144 - 19, str("2006:06:06 06:06:06"));
  Bytes data = far.bytes();
  EXPECT_EQ(date_of(cat({PNG_SIG, png_chunk("eXIf", data)})), "2006-06-06_06-06-06");
  far.ifd(8, {TiffTag::with_field(DTO, 2, 20, 262144 - 18)});
  far.put(262144 - 18, str("2006:06:06 06:06:06"));
  EXPECT_EQ(date_of(cat({PNG_SIG, png_chunk("eXIf", far.bytes())})), std::nullopt);
  // The walk reads chunk headers through the callback, never the pixel data,
  // and ends when fewer than 12 bytes remain before the size.
  const Bytes idat = png_chunk("IDAT", Bytes(5000, 0x55));
  Find f{cat({PNG_SIG, ihdr, idat, png_chunk("eXIf", t)})};
  EXPECT_EQ(f.date(), "2005-05-05_05-05-05");
  for (std::size_t i = 1; i + 1 < f.asked.size(); ++i) EXPECT_EQ(f.asked[i].second, 8);
  Find cut{f.data, static_cast<std::int64_t>(f.data.size() - t.size() - 1)};
  EXPECT_EQ(cut.date(), std::nullopt);
  // A chunk header that comes back with 7 bytes.
  Find seven{cat({PNG_SIG, ihdr}), static_cast<std::int64_t>(8 + ihdr.size() + 7 + 12)};
  seven.data.resize(seven.data.size() + 7, 0);
  EXPECT_EQ(seven.date(), std::nullopt);
  // An I/O error on a chunk header reaches the caller.
  Find bad{f.data};
  bad.fail_from = static_cast<std::int64_t>(8 + ihdr.size());
  bad.fail_to = bad.fail_from + 1;
  EXPECT_THROW(bad.date(), OsError);
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body = str("WEBP");
  for (const auto& c : chunks) body = cat({body, c});
  return cat({str("RIFF"), Bytes{0, 0, 0, 0}, body});
}
Bytes riff_chunk(const char* id, const Bytes& data) {
  Bytes c = cat({str(id), Bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8),
                                static_cast<std::uint8_t>(data.size() >> 16), 0},
                 data});
  if (data.size() % 2) c.push_back(0);
  return c;
}

TEST(ExifDatetime, WebpExifChunk) {
  const Bytes t = tiff_dto("2007:07:07 07:07:07");
  const Bytes vp8 = riff_chunk("VP8 ", Bytes(31, 1));
  EXPECT_EQ(date_of(riff({vp8, riff_chunk("EXIF", t)})), "2007-07-07_07-07-07");
  EXPECT_EQ(date_of(riff({vp8, riff_chunk("EXIF", cat({EXIF_MARK, t}))})), "2007-07-07_07-07-07");
  EXPECT_EQ(date_of(riff({riff_chunk("EXIF", tiff_dto("nothing")), riff_chunk("EXIF", t)})), std::nullopt);
  // An EXIF chunk beyond the first MiB is not seen.
  EXPECT_EQ(date_of(riff({riff_chunk("VP8 ", Bytes(MB, 1)), riff_chunk("EXIF", t)})), std::nullopt);
}

TEST(ExifDatetime, Cr3AndOtherIsoMedia) {
  const Bytes t1 = tiff_dto("2008:08:08 08:08:01");
  const Bytes t2 = tiff_dto("2008:08:08 08:08:02");
  const Bytes bad = tiff_dto("nothing");
  const Bytes cr3 = ftyp("crx ", "isomcrx ");
  EXPECT_EQ(date_of(cat({cr3, box("CMT1", t1), box("CMT2", t2)})), "2008-08-08_08-08-02");
  EXPECT_EQ(date_of(cat({cr3, box("CMT1", t1), box("CMT2", bad)})), "2008-08-08_08-08-01");
  // "crx " found across the major brand and the compatible list.
  EXPECT_EQ(date_of(cat({ftyp("iscr", "x   "), box("CMT1", t1)})), "2008-08-08_08-08-01");
  // A CR3 never gets the block search.
  const Bytes block = cat({EXIF_MARK, t1});
  EXPECT_EQ(date_of(cat({cr3, box("free", block)})), std::nullopt);
  // Without "crx " (HEIC, AVIF, MP4) the HEIF reader decides.
  EXPECT_EQ(date_of(cat({ftyp("avif", "mif1"), box("CMT1", t1)})), std::nullopt);
  EXPECT_EQ(date_of(cat({ftyp("mp42", "isom"), box("free", block)})), "2008-08-08_08-08-01");
}

TEST(ExifDatetime, HeadReadErrorsReachTheCaller) {
  Find f{cat({SOI, tools::exif_segment("2001:02:03 04:05:06")})};
  f.fail_from = 0;
  f.fail_to = 1;
  EXPECT_THROW(f.date(), OsError);
  Find h{Heif{}.build()};
  h.fail_from = static_cast<std::int64_t>(h.data.size() - 10);
  h.fail_to = h.fail_from + 1;
  EXPECT_THROW(h.date(), OsError);
}

// A deep-scan find passes its group: the row of FORMATS names the reader,
// and it is the one the first bytes of any file of that group would choose.
TEST(ExifDatetime, TheFindsGroupChoosesTheReader) {
  for (const GroupSig& s : SIG_PATTERNS) {
    Bytes head(s.bytes.len, 0);
    for (std::size_t k = 0; k < s.bytes.len; ++k) head[k] = s.bytes.lo[k];
    EXPECT_EQ(date_reader_of_head(head), format_of(s.group).date) << group_name(s.group);
  }
  const Bytes block = cat({EXIF_MARK, tiff_dto("2002:02:02 02:02:02")});
  const Bytes t = tiff_dto("2005:05:05 05:05:05");
  TiffBuilder tiff(true);
  tiff.ifd(8, {TiffTag::ascii(DT, "2003:03:03 03:03:03")});
  Bytes tiff_file = tiff.bytes();
  tiff_file.resize(64, 0);
  struct Case {
    SigGroup group;
    Bytes file;
    CaptureDate want;
  };
  const Case cases[] = {
      {SigGroup::jpg, cat({SOI, tools::exif_segment("2004:04:04 04:04:04", true)}), "2004-04-04_04-04-04"},
      {SigGroup::tiff, tiff_file, "2003-03-03_03-03-03"},
      {SigGroup::raf, raf(cat({SOI, tools::exif_segment("2004:04:04 04:04:04", true)})), "2004-04-04_04-04-04"},
      {SigGroup::png, cat({PNG_SIG, png_chunk("eXIf", t), png_chunk("IEND", {})}), "2005-05-05_05-05-05"},
      {SigGroup::webp, riff({riff_chunk("VP8 ", Bytes(31, 1)), riff_chunk("EXIF", t)}), "2005-05-05_05-05-05"},
      {SigGroup::bmff, cat({ftyp("crx ", "isomcrx "), box("CMT1", t)}), "2005-05-05_05-05-05"},
      {SigGroup::gif, cat({str("GIF89a"), Bytes(20, 0), block}), "2002-02-02_02-02-02"},
      {SigGroup::psd, cat({str("8BPS"), Bytes{0, 1}, Bytes(20, 0), block}), "2002-02-02_02-02-02"},
  };
  for (const Case& k : cases) {
    Find by_group{k.file};
    EXPECT_EQ(exif_datetime(by_group.fn(), by_group.sz(), k.group), k.want) << group_name(k.group);
    Find by_head{k.file};
    EXPECT_EQ(by_head.date(), k.want) << group_name(k.group);
    EXPECT_EQ(by_group.asked, by_head.asked) << group_name(k.group);
  }
  // The group decides, not the bytes: a TIFF structure read as a PNG find
  // walks PNG chunks and finds nothing; read as a GIF find, the block search
  // finds no Exif block.
  Find as_png{tiff_file};
  EXPECT_EQ(exif_datetime(as_png.fn(), as_png.sz(), SigGroup::png), std::nullopt);
  Find as_gif{tiff_file};
  EXPECT_EQ(exif_datetime(as_gif.fn(), as_gif.sz(), SigGroup::gif), std::nullopt);
}

// Hostile bytes of every format leave with a date or none, never an error.
TEST(ExifDatetime, RandomBytesBehindEveryMagic) {
  const std::vector<Bytes> magics = {
      {0xFF, 0xD8, 0xFF}, str("II*"), str("MM"), str("FUJIFILMCCD-RAW "), PNG_SIG, str("RIFF\0\0\0\0WEBP"),
      str("\0\0\0\x20" "ftypheic"), str("\0\0\0\x20" "ftypcrx "), {}};
  std::uint64_t s = 12345;
  for (int round = 0; round < 300; ++round) {
    for (const auto& m : magics) {
      Bytes b = m;
      const std::size_t n = 17 + (s % 3000);
      while (b.size() < n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // Mostly small values, so that sizes and counts stay in range.
        const auto r = static_cast<std::uint8_t>(s >> 56);
        b.push_back(r < 200 ? static_cast<std::uint8_t>(r % 16) : r);
      }
      Find f{b};
      EXPECT_NO_THROW(f.date());
    }
  }
}

// ------------------------------------------------- files made by standard tools

class ToolFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::find_program("convert").empty()) return;
    dir_ = new testing::TempDir();
    const std::string plain = dir_->file("plain.jpg");
    if (testing::run_program({"convert", "-size", "48x32", "gradient:red-blue", plain}) != 0) return;
    // Our own EXIF segment behind SOI.
    const Bytes j = testing::read_file(plain);
    const Bytes seg = tools::exif_segment("2019:09:19 19:09:19", false);
    Bytes dated(j.begin(), j.begin() + 2);
    dated = cat({dated, seg, Bytes(j.begin() + 2, j.end())});
    testing::write_file(dir_->file("dated.jpg"), dated);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string made(const std::vector<std::string>& argv, const std::string& out) {
    if (!dir_ || testing::find_program(argv[0]).empty()) return "";
    std::vector<std::string> a = argv;
    a.push_back(dir_->file(out));
    return testing::run_program(a) == 0 ? dir_->file(out) : "";
  }
  static CaptureDate file_date(const std::string& path) { return date_of(testing::read_file(path)); }
  static testing::TempDir* dir_;
};
testing::TempDir* ToolFiles::dir_ = nullptr;

TEST_F(ToolFiles, JpegWebpPngHeicCarryTheDate) {
  if (!dir_) GTEST_SKIP() << "ImageMagick convert is missing";
  const std::string src = dir_->file("dated.jpg");
  EXPECT_EQ(file_date(src), "2019-09-19_19-09-19");
  EXPECT_EQ(file_date(dir_->file("plain.jpg")), std::nullopt);
  struct Tool {
    std::vector<std::string> argv;
    std::string out;
  };
  const std::vector<Tool> tools = {
      {{"vips", "copy", src}, "v.webp"},
      {{"vips", "copy", src}, "v.png"},
      {{"heif-enc", "-q", "50", src, "-o"}, "h.heic"},
  };
  for (const auto& t : tools) {
    const std::string path = made(t.argv, t.out);
    if (path.empty()) {
      ADD_FAILURE() << t.argv[0] << " could not make " << t.out;
      continue;
    }
    EXPECT_EQ(file_date(path), "2019-09-19_19-09-19") << t.out;
  }
}

}  // namespace
}  // namespace pixelfund
