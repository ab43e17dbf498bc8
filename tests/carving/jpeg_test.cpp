/*
 * Checks how far a JPEG reaches on a medium and whether it is reported as whole, partial or not at
 * all. Many cases join small byte builders into a file, run parse_jpeg on it through
 * parse_as_engine, and compare the text from show() with a size added up from the same pieces.
 * Other tests call the entropy scan, the marker search and the Multi-Picture index reader
 * directly. The last ones measure files written by real encoders and skip when the tools are
 * absent. Expected sizes often call a builder a second time, so a builder has to return the same
 * bytes for the same arguments.
 */
#include "carving/jpeg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "carving/signatures.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/carving/jpeg_fixtures.h"
#include "tests/support/medium_file.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund {
namespace {

using testing::FaultyReader;
using testing::parse_as_engine;
using testing::show;
using tools::entropy_bytes;
using tools::jpeg_marker;
using tools::jpeg_segment;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes soi() { return {0xFF, 0xD8}; }
// 14 bytes of data behind the 2-byte marker and the 2-byte length make a segment of 18 bytes, so
// the segment after SOI and this one starts at byte 20.
Bytes app0() { return jpeg_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}); }
// One table number and 64 table values, 65 bytes in all.
Bytes dqt() { return jpeg_segment(0xDB, Bytes(65, 1)); }
// 8 bits per sample, 16 by 16 pixels and one component with the number 1. sos() names that same
// component, which is what makes its scan fit this frame.
Bytes sof0() { return jpeg_segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}); }
// The same frame, progressive: its scans refine component 1 again and again.
Bytes sof2() { return jpeg_segment(0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}); }
Bytes dht() { return jpeg_segment(0xC4, Bytes(29, 0)); }
// A scan of component 1 alone, over coefficients 0 to 63.
Bytes sos() { return jpeg_segment(0xDA, {1, 1, 0, 0, 63, 0}); }
Bytes eoi() { return jpeg_marker(0xD9); }
// The result may be longer than `n`, so callers add up .size() rather than the number they asked
// for.
Bytes ecs(std::size_t n = 3000, std::uint64_t seed = 3) { return entropy_bytes(n, seed); }
Bytes raw(std::initializer_list<std::uint8_t> b) { return Bytes(b); }
// Everything up to the first scan header. Cases that need another frame or a fault before the scan
// list the pieces themselves.
Bytes head() { return cat({soi(), app0(), dqt(), sof0(), dht()}); }
// The text that show() gives for a whole JPEG of n bytes; "none" in the tables stands for no find.
std::string ok(std::size_t n) { return show(ParsedFile{std::int64_t(n), FindStatus::ok, "jpg"}); }
std::string partial(std::size_t n) { return show(ParsedFile{std::int64_t(n), FindStatus::partial, "jpg"}); }

TEST(JpegWalkTest, Outcomes) {
  const Bytes e = ecs();
  const Bytes full = cat({head(), sos(), e, eoi()});
  // Where the first scan's data ends. Partial results are counted from here.
  const std::size_t after_ecs = head().size() + sos().size() + e.size();
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  // Before the first scan a structural fault gives "none". Behind scan data, a foreign SOI or a
  // missing marker gives a partial picture up to the last good position, while running out of
  // medium inside a segment or the data gives "none". A segment length below 2 is impossible,
  // since the length counts its own two bytes, and gives "none" even after a scan. Fill bytes
  // belong to the picture: three of them and the EOI end it at after_ecs + 5.
  const std::vector<Case> cases = {
      {"whole picture", full, ok(full.size())},
      {"trailing bytes are not part of it", cat({full, Bytes(700, 0x55)}), ok(full.size())},
      {"fill bytes before a segment",
       cat({soi(), app0(), dqt(), raw({0xFF, 0xFF}), dqt(), sof0(), dht(), sos(), e, eoi()}),
       ok(full.size() + 2 + dqt().size())},
      {"a long fill run",
       cat({soi(), app0(), Bytes(5000, 0xFF), dqt(), sof0(), sos(), e, eoi()}),
       ok(soi().size() + app0().size() + 5000 + dqt().size() + sof0().size() + sos().size() +
          e.size() + 2)},
      {"fill run up to the end of the medium", cat({soi(), app0(), Bytes(9000, 0xFF)}), "none"},
      {"restart and TEM markers between segments",
       cat({soi(), raw({0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD7}), app0(), dqt(), sof0(), sos(), e,
            eoi()}),
       ok(2 + 6 + app0().size() + dqt().size() + sof0().size() + sos().size() + e.size() + 2)},
      {"EOI before any SOS", cat({head(), eoi(), sos(), e, eoi()}), "none"},
      {"SOS before any SOF", cat({soi(), app0(), dqt(), dht(), sos(), e, eoi()}), "none"},
      {"segment length 0 before SOS", cat({soi(), app0(), raw({0xFF, 0xE1, 0, 0})}), "none"},
      {"segment length 1 after SOS", cat({head(), sos(), e, raw({0xFF, 0xC4, 0, 1}), eoi()}),
       "none"},
      {"SOI before SOS", cat({soi(), app0(), raw({0xFF, 0xD8}), dqt(), sof0(), sos(), e, eoi()}),
       "none"},
      {"SOI after SOS", cat({head(), sos(), e, soi(), app0(), eoi()}), partial(after_ecs)},
      {"no marker where one belongs after SOS", cat({head(), sos(), e, dht(), raw({0x12, 0x34})}),
       partial(after_ecs + dht().size())},
      {"no marker where one belongs before SOS", cat({soi(), app0(), raw({0x12, 0x34})}), "none"},
      {"medium ends 3 bytes behind a segment marker", cat({head(), sos(), e, raw({0xFF, 0xC4, 0})}),
       "none"},
      {"medium ends 2 bytes behind a segment marker", cat({head(), sos(), e, raw({0xFF, 0xC4})}),
       "none"},
      {"medium ends at a marker position after SOS (nothing readable)",
       cat({head(), sos(), e, dht()}), "none"},
      {"medium ends 1 byte behind a marker position after SOS",
       cat({head(), sos(), e, dht(), raw({0xFF})}), partial(after_ecs + dht().size())},
      {"entropy data runs to the end", cat({head(), sos(), e}), "none"},
      {"segment carries the walk past the end", cat({soi(), app0(), raw({0xFF, 0xE1, 0x40, 0})}),
       "none"},
      {"restart markers and stuffing inside the data",
       cat({head(), sos(), entropy_bytes(20000, 9, 300), eoi()}),
       ok(head().size() + sos().size() + entropy_bytes(20000, 9, 300).size() + 2)},
      {"several scans with tables between them",
       cat({soi(), app0(), dqt(), sof2(), dht(), sos(), e, dht(), sos(), ecs(500, 4),
            raw({0xFF, 0xFF}), sos(), ecs(700, 5), eoi()}),
       ok(after_ecs + dht().size() + sos().size() + ecs(500, 4).size() + 2 + sos().size() +
          ecs(700, 5).size() + 2)},
      {"fill bytes before the EOI", cat({head(), sos(), e, raw({0xFF, 0xFF, 0xFF}), eoi()}),
       ok(after_ecs + 5)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, c.file)), c.want) << c.name;
}

// A frame of three components and a scan header naming some of them.
Bytes sof_3c(std::uint8_t code = 0xC0) {
  // Three components numbered 1, 2 and 3, so sos_of({1, 2, 3}) codes the whole frame in one
  // interleaved scan.
  return jpeg_segment(code, {8, 0, 16, 0, 16, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
}
// Builds the component count, a pair of number and table byte for each component, then the
// coefficient range. sos_of({3, 2}) has the data 2, 3, 0, 2, 0, 0, 63, 0, and sos_of({1}) equals
// sos().
Bytes sos_of(std::initializer_list<std::uint8_t> comps) {
  Bytes p = {static_cast<std::uint8_t>(comps.size())};
  for (auto c : comps) p.insert(p.end(), {c, 0});
  p.insert(p.end(), {0, 63, 0});
  return jpeg_segment(0xDA, p);
}
// n has to be 0 to 7, which gives the codes 0xD0 to 0xD7. A larger n would make another marker: 8
// gives SOI and 9 gives EOI.
Bytes rst(int n) { return jpeg_marker(static_cast<std::uint8_t>(0xD0 + n)); }

TEST(JpegWalkTest, DataOfAnotherPictureBehindAScan) {
  // Behind a scan, what comes must fit the frame; at the first thing that
  // does not, the picture ends as "partial": where the last fitting scan's
  // data ended, or at a restart marker out of sequence.
  const Bytes e = ecs();
  const Bytes start3 = cat({soi(), app0(), dqt(), sof_3c(), dht()});
  const Bytes start_p = cat({soi(), app0(), dqt(), sof2(), dht()});
  const std::size_t after_ecs = head().size() + sos().size() + e.size();
  // Ends where RST2 is due. A case that adds rst(2) goes on with the sequence, and one that adds
  // rst(4) or rst(5) breaks it.
  const Bytes rsts = cat({ecs(300, 1), rst(0), ecs(300, 2), rst(1), ecs(300, 3)});
  auto size = [](std::initializer_list<Bytes> parts) { return cat(parts).size(); };
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  // In a sequential frame a component is coded by one scan only, while progressive scans may come
  // back to it. One repeated component is enough to reject a scan: {3, 2} after {1, 2} fails
  // although 3 is new. The picture then ends behind the earlier scan's data, and tables between
  // the two scans are not counted. A wrong restart marker ends it at the marker itself.
  const std::vector<Case> cases = {
      {"a second scan of a baseline frame's only component",
       cat({head(), sos(), e, dht(), sos(), ecs(500, 4), eoi()}), partial(after_ecs)},
      {"a scan after an interleaved scan of all components",
       cat({start3, sos_of({1, 2, 3}), e, sos_of({2}), ecs(500, 4), eoi()}),
       partial(size({start3, sos_of({1, 2, 3}), e}))},
      {"sequential scans of one component each",
       cat({start3, sos_of({1}), e, dht(), sos_of({3}), ecs(500, 4), sos_of({2}), ecs(600, 5),
            eoi()}),
       ok(size({start3, sos_of({1}), e, dht(), sos_of({3}), ecs(500, 4), sos_of({2}),
                ecs(600, 5), eoi()}))},
      {"a sequential scan repeating one component of an earlier scan",
       cat({start3, sos_of({1, 2}), e, sos_of({3, 2}), ecs(500, 4), eoi()}),
       partial(size({start3, sos_of({1, 2}), e}))},
      {"a progressive scan of a component the frame lacks",
       cat({start_p, sos(), e, dht(), sos(), ecs(500, 4), dht(), sos_of({2}), ecs(300, 6), eoi()}),
       partial(size({start_p, sos(), e, dht(), sos(), ecs(500, 4)}))},
      {"a frame header too short for its components leaves the scans unchecked",
       cat({soi(), app0(), dqt(), jpeg_segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0}), dht(),
            sos(), e, sos(), ecs(500, 4), eoi()}),
       ok(size({soi(), app0(), dqt(), jpeg_segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0}),
                dht(), sos(), e, sos(), ecs(500, 4), eoi()}))},
      {"restart markers in sequence", cat({head(), sos(), rsts, rst(2), e, eoi()}),
       ok(size({head(), sos(), rsts, rst(2), e, eoi()}))},
      {"a restart marker out of sequence", cat({head(), sos(), rsts, rst(5), e, eoi()}),
       partial(size({head(), sos(), rsts}))},
      {"a first restart marker other than RST0", cat({head(), sos(), ecs(300, 1), rst(1), e, eoi()}),
       partial(size({head(), sos(), ecs(300, 1)}))},
      {"every scan counts from RST0",
       cat({start_p, sos(), rsts, dht(), sos(), rsts, rst(2), ecs(100, 7), eoi()}),
       ok(size({start_p, sos(), rsts, dht(), sos(), rsts, rst(2), ecs(100, 7), eoi()}))},
      {"restart markers out of sequence in a later scan",
       cat({start_p, sos(), rsts, dht(), sos(), rsts, rst(4), ecs(100, 7), eoi()}),
       partial(size({start_p, sos(), rsts, dht(), sos(), rsts}))},
      {"fill bytes before a restart marker", cat({head(), sos(), e, raw({0xFF, 0xFF}), rst(0), e, eoi()}),
       ok(size({head(), sos(), e, raw({0xFF, 0xFF}), rst(0), e, eoi()}))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, c.file)), c.want) << c.name;
}

TEST(JpegWalkTest, RestartMarkersAcrossReadBlocks) {
  // Restart markers where the entropy scan's reads meet: on the byte before
  // a block's extra last byte, on that byte, and one whose code byte is it.
  const std::int64_t blk = JPEG_SCAN_BLOCK;
  const Bytes top = cat({head(), sos()});
  const auto at = static_cast<std::int64_t>(top.size());
  // A marker lost or counted twice where two reads meet would upset the sequence: without RST0,
  // for example, RST1 would already look wrong. So the sizes below also prove that each marker is
  // seen once.
  auto file = [&](int third) {
    testing::MediumBuilder m(at + 3 * blk + 1000, 0x11);
    m.place(0, top);
    m.place(at + blk - 1, rst(0)).place(at + 2 * blk, rst(1));
    // With RST2 here the walk reaches the EOI, whose two bytes end at at + 3 * blk + 502. With
    // RST6 it stops at this marker's 0xFF, at + 3 * blk - 1.
    m.place(at + 3 * blk - 1, rst(third)).place(at + 3 * blk + 500, eoi());
    return m.bytes();
  };
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, file(2))), ok(at + 3 * blk + 502));
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, file(6))), partial(at + 3 * blk - 1));
}

TEST(JpegWalkTest, LimitComesFromAvail) {
  const Bytes full = cat({head(), sos(), ecs(), eoi()});
  // The picture starts at 512, not at 0, so mixing up absolute and relative positions would show.
  // The reported size still counts from the picture's start.
  const Bytes medium = cat({Bytes(512, 0), full});
  BytesReader r(medium);
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, r, 512, r.size() - 512)), ok(full.size()));
  // Offsets are absolute: the same picture with a smaller avail ends at lim.
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, r, 512, full.size() - 10)), "none");
  // The EOI's 0xFF may sit at lim - 1; its second byte lies past lim.
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, r, 512, full.size() - 1)), ok(full.size()));
}

TEST(JpegWalkTest, TwoHundredMegabyteLimit) {
  // A virtual medium: a header, a scan, then zeros up to the EOI.
  auto medium = [](std::int64_t eoi_at) {
    tools::MediumSpec spec;
    spec.size = 201 * MB;
    spec.files.push_back({0, cat({head(), sos()}), -1, "head"});
    spec.files.push_back({eoi_at, eoi(), -1, "eoi"});
    return tools::SpecReader(spec);
  };
  // The last allowed place for the EOI's 0xFF is max - 1. Its second byte then lies at max, so the
  // whole picture measures max + 1 bytes. One byte later the EOI is out of reach and nothing is
  // reported.
  const std::int64_t max = 200 * MB;
  auto at_last = medium(max - 1);
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, at_last, 0, at_last.size())),
            ok(max + 1));
  auto at_lim = medium(max);
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, at_lim, 0, at_lim.size())), "none");
}

TEST(JpegWalkTest, CutByAnotherFilesSignatureAtASectorBoundary) {
  const Bytes full = cat({head(), sos(), ecs(6000), eoi()});
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::int64_t at;
    std::string want;
  };
  // The scan data starts well before 2048, so both places lie inside it. 2048 is 4 * 512, a sector
  // boundary. At 2049 the same 8 bytes contain no 0xFF, pass as data, and the walk goes on to the
  // EOI.
  const Case cases[] = {
      {2048, partial(2048)},    // on a boundary inside the data
      {2049, ok(full.size())},  // not on a boundary: data
  };
  for (const auto& c : cases) {
    testing::MediumBuilder m(static_cast<std::int64_t>(full.size()) + 100);
    m.place(0, full).place(c.at, png);
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, m.bytes())), c.want) << c.at;
  }
}

// A read error must not be mistaken for the end of the picture, so it never leads to a shorter
// find.
TEST(JpegWalkTest, ReadErrorsGiveNone) {
  const Bytes full = cat({head(), sos(), ecs(300000), eoi()});
  BytesReader inner(full);
  FaultyReader in_headers(inner);
  // Byte 20 is the first byte behind SOI and APP0, the 0xFF of the DQT marker, so the walk cannot
  // get past it.
  in_headers.fail_range(20, 21);
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, in_headers, 0, in_headers.size())), "none");
  FaultyReader in_data(inner);
  in_data.fail_range(200000, 200001);
  // Called directly, without parse_as_engine, parse_jpeg lets the OsError through to its caller.
  EXPECT_THROW(parse_jpeg(in_data, 0, in_data.size()), OsError);
}

// Counts the read errors that reach the caller.
class ErrorCountingReader final : public MediumReader {
 public:
  // Keeps only a reference, so `inner` has to outlive this reader.
  explicit ErrorCountingReader(MediumReader& inner) : inner_(inner) {}
  // Runs one read, counts an OsError and throws it on, so the parser sees the same failure as
  // without the counter. The three read methods pass through here, and calls the inner reader
  // makes to itself are not counted.
  template <class F>
  auto counted(F f) -> decltype(f()) {
    try {
      return f();
    } catch (const OsError&) {
      ++errors;
      throw;
    }
  }
  std::int64_t size() const override { return inner_.size(); }
  Bytes pread(std::int64_t off, std::int64_t n) override {
    return counted([&] { return inner_.pread(off, n); });
  }
  Bytes read(std::int64_t off, std::int64_t n) override {
    return counted([&] { return inner_.read(off, n); });
  }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    return counted([&] { return inner_.pread_view(off, n, buf); });
  }
  int errors = 0;

 private:
  MediumReader& inner_;
};

TEST(JpegWalkTest, FillRunBeforeADamagedSegmentAsksForTheDamageOnce) {
  // The bad bytes lie in segment data that the walk skips by its length, a
  // few hundred bytes behind a fill run: the picture is found whole, and the
  // damaged stretch is asked for once, not once per fill byte.
  const Bytes full = cat({soi(), app0(), Bytes(3000, 0xFF), jpeg_segment(0xE1, Bytes(20000, 0x20)),
                          dqt(), sof0(), dht(), sos(), ecs(), eoi()});
  BytesReader inner(full);
  FaultyReader faulty(inner);
  // The fill run covers bytes 20 to 3019 and the data of the following segment starts at 3024, so
  // the damage begins 976 bytes into data that the walk does not need.
  faulty.fail_range(4000, 4002);
  ErrorCountingReader r(faulty);
  EXPECT_EQ(show(parse_as_engine(parse_jpeg, r, 0, r.size())), ok(full.size()));
  // No error at all is fine too: the walk may jump over the damage without reading it.
  EXPECT_LE(r.errors, 1);
}

// ---------------------------------------------------------------- entropy

TEST(JpegEntropyTest, FindsTheFirstRealMarker) {
  struct Case {
    const char* name;
    Bytes data;  // from pos 0
    std::string want;
  };
  // Writes a result as its position and its kind: "cut" when another file's signature ended the
  // data, "marker" when a JPEG marker did.
  auto at = [](std::int64_t p, bool t) { return std::to_string(p) + (t ? " cut" : " marker"); };
  // 15 bytes without a real marker: a stuffed 0xFF 0x00, three restart markers, and a fill run
  // that ends in 0xFF 0x00 and so is data again. The EOI appended behind them is found at 15.
  const Bytes passed = raw({1, 0xFF, 0x00, 2, 0xFF, 0xD0, 0xFF, 0xD3, 0xFF, 0xD7, 0xFF, 0xFF, 0xFF, 0x00, 7});
  const std::vector<Case> cases = {
      {"stuffing, restarts and fill runs are passed", cat({passed, eoi(), Bytes(10, 0)}),
       at(static_cast<std::int64_t>(passed.size()), false)},
      {"0xFF 0xFF 0xD9: the second 0xFF", raw({5, 0xFF, 0xFF, 0xD9, 0}), at(2, false)},
      {"any other code counts", raw({5, 6, 0xFF, 0xC4, 0}), at(2, false)},
      {"no marker up to the limit", Bytes(5000, 0x11), "none"},
      {"one byte readable", raw({0xFF}), "none"},
      {"marker at the very start", raw({0xFF, 0xD9}), at(0, false)},
  };
  for (const auto& c : cases) {
    BytesReader r(c.data);
    auto res = _jpeg_scan_entropy(r, 0, r.size());
    EXPECT_EQ(res ? at(res->pos, res->truncated) : "none", c.want) << c.name;
  }
}

TEST(JpegEntropyTest, BlocksAndBoundaries) {
  const std::int64_t blk = JPEG_SCAN_BLOCK;
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    const char* name;
    std::int64_t pos;  // start of the data
    // Pieces written over the 0x11 filler, each with its absolute position on the medium.
    std::vector<std::pair<std::int64_t, Bytes>> put;
    std::string want;
  };
  auto at = [](std::int64_t p, bool t) { return std::to_string(p) + (t ? " cut" : " marker"); };
  // The earlier position wins between a marker and a signature. With 0xFF at 4095 and the PNG
  // signature at 4096, the signature's first byte 0x89 reads as a marker code, so the result is a
  // marker at 4095 and not a cut at 4096. A signature counts only on multiples of 512: 4096 cuts,
  // 4097 is data.
  const std::vector<Case> cases = {
      {"marker on the extra last byte of a read", 100, {{100 + blk, eoi()}}, at(100 + blk, false)},
      {"marker on the byte before it", 100, {{100 + blk - 1, eoi()}}, at(100 + blk - 1, false)},
      {"marker deep in the third block", 7, {{7 + 2 * blk + 999, eoi()}},
       at(7 + 2 * blk + 999, false)},
      {"signature at a boundary, no marker before", 100, {{4096, testing::to_bytes(png)}},
       at(4096, true)},
      {"marker two bytes before the boundary", 100,
       {{4094, raw({0xFF, 0xC4})}, {4096, testing::to_bytes(png)}}, at(4094, false)},
      {"marker whose code byte starts the boundary", 100, {{4095, raw({0xFF})}, {4096, testing::to_bytes(png)}},
       at(4095, false)},
      {"signature off a boundary is data", 100, {{4097, testing::to_bytes(png)}, {9000, eoi()}},
       at(9000, false)},
      {"data starting on a boundary is tested there", 1024, {{1024, testing::to_bytes(png)}},
       at(1024, true)},
      {"boundary on a block's last byte is tested in the next block", 512,
       {{512 + blk, testing::to_bytes(png)}}, at(512 + blk, true)},
      {"every group counts", 100, {{2560, testing::to_bytes(std::string("FOVb"))}},
       at(2560, true)},
  };
  for (const auto& c : cases) {
    // The filler 0x11 holds no 0xFF, so only the placed pieces can end the scan. The medium goes
    // on past the third block, which leaves room for the deepest piece.
    testing::MediumBuilder m(c.pos + 3 * blk + 5000, 0x11);
    for (const auto& [o, b] : c.put) m.place(o, b);
    BytesReader r(m.bytes());
    auto res = _jpeg_scan_entropy(r, c.pos, r.size());
    EXPECT_EQ(res ? at(res->pos, res->truncated) : "none", c.want) << c.name;
  }
}

// Only the 0xFF has to lie below the limit; the code byte may sit right at it. This differs from
// the matcher's own searches, where both bytes must lie before the end.
TEST(JpegEntropyTest, StopsAtTheLimit) {
  testing::MediumBuilder m(10000, 0x11);
  m.place(5000, eoi());
  BytesReader r(m.bytes());
  auto found = _jpeg_scan_entropy(r, 0, 5001);  // 0xFF at lim - 1
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pos, 5000);
  EXPECT_FALSE(_jpeg_scan_entropy(r, 0, 5000));  // 0xFF at lim
}

// Compares the fast searches with a byte-by-byte loop on random data, including empty buffers and
// ranges that are empty or reversed.
TEST(JpegEntropyTest, MarkerSearchAgreesWithAPlainLoop) {
  std::mt19937 rng(99);
  // The first six values cannot form a marker that ends the data, and the last four can. 0xCF and
  // 0xD8 are the direct neighbours of the restart range 0xD0 to 0xD7, where a wrong comparison
  // would show.
  const std::uint8_t pool[] = {0xFF, 0xFF, 0xFF, 0x00, 0xD0, 0xD7, 0xD8, 0xCF, 0xD9, 0x12};
  for (int round = 0; round < 6000; ++round) {
    Bytes b(rng() % (round % 10 == 0 ? 3000 : 300));
    // Two bytes in three come from the harmless first six values, so real markers are rare enough
    // for a search to pass over some data first.
    for (auto& x : b) x = rng() % 3 ? pool[rng() % 6] : pool[rng() % 10];
    const std::size_t from = b.empty() ? 0 : rng() % (b.size() + 1);
    // `end` may lie before `from` or one past the buffer, so a search has to clamp it and to find
    // nothing in a reversed range.
    const std::size_t end = rng() % (b.size() + 2);
    std::optional<std::size_t> want;
    for (std::size_t s = from; s + 1 < std::min(end, b.size()); ++s)
      if (b[s] == 0xFF && b[s + 1] != 0x00 && b[s + 1] != 0xFF && (b[s + 1] < 0xD0 || b[s + 1] > 0xD7)) {
        want = s;
        break;
      }
    ASSERT_EQ(JPEG_MARKER_RE.search(b, from, end), want) << "round " << round;
    // Each vector level has to give the same answer as the loop, whichever one the plain search()
    // uses.
    for (VectorLevel level : VECTOR_LEVELS)
      ASSERT_EQ(JpegMarkerMatcher::search_with(b, from, end, level), want)
          << "round " << round << ", level " << static_cast<int>(level);
    // The same search stopping at restart markers too.
    std::optional<std::size_t> want_rst;
    // Only 0x00 and 0xFF are ruled out here, so 0xFF 0xD0 is a hit for this search and not for the
    // one above.
    for (std::size_t s = from; s + 1 < std::min(end, b.size()); ++s)
      if (b[s] == 0xFF && b[s + 1] != 0x00 && b[s + 1] != 0xFF) {
        want_rst = s;
        break;
      }
    for (VectorLevel level : VECTOR_LEVELS)
      ASSERT_EQ(JpegMarkerMatcher::search_with_restarts(b, from, end, level), want_rst)
          << "round " << round << ", level " << static_cast<int>(level);
  }
}

TEST(JpegEntropyTest, MarkerSearchFindsAMarkerAtEveryPlaceBehindLongData) {
  // Entropy-coded data without markers: stuffed zeros and fill bytes among
  // plain bytes, so that every vector step has to look at its 0xFF bytes.
  Bytes data(700, 0x5A);
  // The step of 37 is odd, so the groups alternate between 0xFF 0x00 0x00 and 0xFF 0xFF 0x00. Both
  // end in stuffing and neither is a marker.
  for (std::size_t i = 0; i + 3 < data.size(); i += 37) {
    data[i] = 0xFF;
    data[i + 1] = i % 2 ? 0xFF : 0x00;
    data[i + 2] = 0x00;
  }
  for (std::size_t from : {0u, 1u, 63u, 64u, 127u, 129u}) {
    // The last marker starts at 558, which leaves 140 bytes of other data behind it.
    for (std::size_t m = from; m + 2 <= 560; ++m) {
      Bytes b = data;
      // If the byte before m is a planted 0xFF, it is now followed by another 0xFF and counts as
      // fill. The first marker therefore stays at m and not one earlier.
      b[m] = 0xFF;
      b[m + 1] = 0xD9;
      for (VectorLevel level : VECTOR_LEVELS) {
        const std::string where = "from " + std::to_string(from) + ", marker at " +
                                  std::to_string(m) + ", level " + std::to_string(static_cast<int>(level));
        ASSERT_EQ(JpegMarkerMatcher::search_with(b, from, b.size(), level), m) << where;
        ASSERT_EQ(JpegMarkerMatcher::search_with_restarts(b, from, b.size(), level), m) << where;
        // Only a marker whose two bytes lie before the end counts.
        ASSERT_EQ(JpegMarkerMatcher::search_with(b, from, m + 2, level), m) << where;
        // With the end at m + 1 the code byte is out of range and there must be no hit. The
        // message reads *cut only when the assertion fails, that is, when there is a value.
        const auto cut = JpegMarkerMatcher::search_with(b, from, m + 1, level);
        ASSERT_FALSE(cut.has_value()) << where << ": found at " << *cut;
      }
    }
  }
}

// ------------------------------------------------------------ Multi-Picture

using Pics = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Segment data placed at `off` of a medium of `size` bytes.
std::int64_t mpf_end_of(const Bytes& seg, std::int64_t off = 1000, std::int64_t size = 200000,
                        const std::vector<std::pair<std::int64_t, Bytes>>& more = {}) {
  testing::MediumBuilder m(size);
  m.place(off, seg);
  for (const auto& [o, b] : more) m.place(o, b);
  BytesReader r(m.bytes());
  // The result is an absolute position on the medium, or 0 when the index names no usable picture.
  return _jpeg_mpf_end(r, off, static_cast<std::int64_t>(seg.size()));
}

// Writes the low byte first when `little` is set: 0x0102 becomes 02 01, otherwise 01 02.
void put16(Bytes& b, std::size_t at, std::uint16_t v, bool little) {
  b[at] = std::uint8_t(little ? v : v >> 8);
  b[at + 1] = std::uint8_t(little ? v >> 8 : v);
}
// Places the two halves by byte order and lets put16 order the bytes inside them. Big-endian
// 0x01020304 puts 0x0304 at at + 2 and 0x0102 at `at`.
void put32(Bytes& b, std::size_t at, std::uint32_t v, bool little) {
  put16(b, at + (little ? 0 : 2), std::uint16_t(v), little);
  put16(b, at + (little ? 2 : 0), std::uint16_t(v >> 16), little);
}

// "MPF\0" + header + an IFD of `n` entries of 12 bytes, all zero unless set.
Bytes mpf_ifd(int n, bool little, std::size_t extra = 0) {
  // 4 bytes of identifier, 8 of header, 2 for the entry count and 12 per entry. `extra` leaves
  // room behind the entries for an entry list inside the segment.
  Bytes d(4 + 8 + 2 + 12 * std::size_t(n) + extra, 0);
  d[0] = 'M', d[1] = 'P', d[2] = 'F';
  d[4] = d[5] = little ? 'I' : 'M';
  // Offsets count from the header at byte 4, so the value 8 points to byte 12, where the entry
  // count is written next.
  put32(d, 8, 8, little);
  put16(d, 12, std::uint16_t(n), little);
  return d;
}
// `count` is a length in bytes, 16 for each listed picture, and `value` is the list's offset from
// the header at byte 4. Entry k has to lie within the n entries given to mpf_ifd.
void set_entry(Bytes& d, int k, std::uint16_t tag, std::uint32_t count, std::uint32_t value,
               bool little) {
  const std::size_t p = 4 + 8 + 2 + 12 * std::size_t(k);
  put16(d, p, tag, little);
  put32(d, p + 4, count, little);
  put32(d, p + 8, value, little);
}
// One listed picture: its size at byte 4 and its offset at byte 8, the offset again counted from
// the index's header. The other fields stay zero.
Bytes mp_entry(std::uint32_t size, std::uint32_t offs, bool little) {
  Bytes e(16, 0);
  put32(e, 4, size, little);
  put32(e, 8, offs, little);
  return e;
}

TEST(JpegMpfTest, EndOfTheFarthestPicture) {
  // Picture offsets count from the header behind the 4 identifier bytes, hence off + 4.
  const std::int64_t off = 1000, base = off + 4;
  for (bool little : {true, false}) {
    const Bytes seg = tools::mpf_segment_data({{50000, 0}, {300000, 2000100}}, little);
    // 2000100 + 300000 = 2300100. That lies far beyond the 200000 bytes of the medium, so the end
    // is computed from the index and not clipped.
    EXPECT_EQ(mpf_end_of(seg, off), base + 2300100) << little;
    // The farthest, not the last; the first picture (offset 0) never counts.
    const Bytes three = tools::mpf_segment_data({{90000000, 0}, {500, 9000}, {100, 7000}}, little);
    // 9000 + 500 beats 7000 + 100. The first picture's huge size would win if it were counted.
    EXPECT_EQ(mpf_end_of(three, off), base + 9500) << little;
  }
}

TEST(JpegMpfTest, DamagedIndexes) {
  const std::int64_t off = 1000, base = off + 4;
  const bool le = true;
  struct Case {
    const char* name;
    Bytes seg;
    std::int64_t want;
    std::vector<std::pair<std::int64_t, Bytes>> more = {};
  };
  // Each push_back copies `s`, so changing the segment afterwards for the next case leaves the
  // earlier ones alone.
  std::vector<Case> cases;
  {
    Bytes s = tools::mpf_segment_data({{1, 0}, {10, 100}}, le);
    s[3] = 'X';
    cases.push_back({"not an MP index", s, 0});
  }
  cases.push_back({"fewer than 16 bytes", Bytes{'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0}, 0});
  {
    Bytes s = mpf_ifd(1, le);
    // The segment has 26 bytes, 22 of them from the header on. An offset of 21 leaves one byte,
    // too few for the 2-byte entry count.
    put32(s, 8, static_cast<std::uint32_t>(s.size() - 4 - 1), le);  // ifd + 2 past the data
    cases.push_back({"IFD offset beyond the data", s, 0});
  }
  {
    // 60 entries claimed; an entry list at index 49 counts, one at 55 not.
    Bytes s = mpf_ifd(60, le, 32);
    const std::uint32_t table = static_cast<std::uint32_t>(s.size() - 4 - 32);
    // Entry 55 leads to the second listed picture, which would end at 9010. As it lies behind the
    // first 50 entries, the result is 0.
    set_entry(s, 55, 0xB002, 16, table + 16, le);
    Bytes e1 = mp_entry(10, 5000, le), e2 = mp_entry(10, 9000, le);
    std::copy(e1.begin(), e1.end(), s.begin() + 4 + table);
    std::copy(e2.begin(), e2.end(), s.begin() + 4 + table + 16);
    cases.push_back({"entry list past the first 50 entries", s, 0});
    // Entry 49 is the last one examined and leads to the first listed picture, 5000 + 10. Entry 55
    // is still set, and the result would be 9010 if it counted.
    set_entry(s, 49, 0xB002, 16, table, le);
    cases.push_back({"entry list among the first 50", s, base + 5010});
  }
  {
    // Entries that run past the segment data: those that fit are used.
    Bytes s = mpf_ifd(3, le, 16);
    const std::uint32_t table = static_cast<std::uint32_t>(s.size() - 4 - 16);
    set_entry(s, 0, 0xB002, 16, table, le);
    Bytes e = mp_entry(20, 3000, le);
    std::copy(e.begin(), e.end(), s.begin() + 4 + table);
    s.resize(s.size() - 16 - 12);  // cut in the third entry (the table moves out)
    // The line before leaves 38 bytes, and this one brings the segment to 43: two complete entries
    // and 5 bytes of the third. The entry list stood at byte 50, so it is no longer part of the
    // segment.
    s.resize(4 + 8 + 2 + 12 + 12 + 5);
    cases.push_back({"IFD entries run past the data", s, 0});
    Bytes t = mpf_ifd(3, le);
    set_entry(t, 0, 0xB002, 16, 60000, le);
    // Cuts the same 50 bytes to 43. The broken third entry must not spoil the first, whose list
    // lies outside the segment at 60000.
    t.resize(t.size() - 7);
    cases.push_back({"the entries that fit are examined", t, base + 60000 + 1,
                     {{base + 60000, mp_entry(1, 60000, le)}}});
  }
  {
    Bytes s = mpf_ifd(1, le);
    // A count of 32 means two listed pictures. They end at 7 + 5 and 80000 + 500, and the farther
    // end counts.
    set_entry(s, 0, 0xB002, 32, 70000, le);
    cases.push_back({"table outside the segment is read from the medium", s, base + 80500,
                     {{base + 70000, cat({mp_entry(5, 7, le), mp_entry(500, 80000, le)})}}});
    // 15 bytes cannot hold one 16-byte picture entry, so the list is not used although a valid
    // entry lies at 70000.
    set_entry(s, 0, 0xB002, 15, 70000, le);
    cases.push_back({"entry list with count 15 is ignored", s, 0,
                     {{base + 70000, mp_entry(500, 80000, le)}}});
    // The picture of size 0 at offset 90000 would reach farthest. Skipping it leaves 10 + 10 = 20.
    set_entry(s, 0, 0xB002, 32, 70000, le);
    cases.push_back({"an entry of size 0 is ignored", s, base + 20,
                     {{base + 70000, cat({mp_entry(0, 90000, le), mp_entry(10, 10, le)})}}});
    set_entry(s, 0, 0xB001, 32, 70000, le);
    cases.push_back({"other tags are ignored", s, 0, {{base + 70000, mp_entry(500, 80000, le)}}});
    // The list would start at 1004 + 198986 = 199990, where the medium has only 10 of the 64 bytes
    // left.
    set_entry(s, 0, 0xB002, 64, 199990 - 4 - 1000, le);
    cases.push_back({"a table the medium cannot fully supply", s, 0});
  }
  for (const auto& c : cases) EXPECT_EQ(mpf_end_of(c.seg, off, 200000, c.more), c.want) << c.name;
}

// The count claims almost 4 GiB of picture entries. The reader has to cap the list at
// MPF_MAX_ENTRIES instead of asking the medium for that much.
TEST(JpegMpfTest, HugeOutsideTableIsCut) {
  const bool le = false;
  Bytes s = mpf_ifd(1, le);
  const std::int64_t off = 1000, base = off + 4;
  set_entry(s, 0, 0xB002, 0xFFFFFFF0u, 4000, le);
  testing::MediumBuilder m(2 * MB);
  m.place(off, s);
  m.place(base + 4000, mp_entry(100, 9000, le));                        // first entry
  m.place(base + 4000 + 16 * (MPF_MAX_ENTRIES - 1), mp_entry(10, 20000, le));  // last kept
  m.place(base + 4000 + 16 * MPF_MAX_ENTRIES, mp_entry(10, 900000, le));       // cut off
  BytesReader inner(m.bytes());
  FaultyReader r(inner);
  // 20010 comes from the last entry kept. The one right behind the cap would give 900010, so a cap
  // that is off by one in either direction shows.
  EXPECT_EQ(_jpeg_mpf_end(r, off, static_cast<std::int64_t>(s.size())), base + 20010);
  // The result alone would not reveal an oversized read, so the bytes asked for are bounded as
  // well: the segment itself and the capped list.
  EXPECT_LE(r.bytes_requested(), static_cast<std::int64_t>(s.size()) + 16 * MPF_MAX_ENTRIES);
}

TEST(JpegMpfTest, PictureReachesToTheFarthestAttachment) {
  const Bytes e = ecs();
  const Bytes body = cat({app0(), dqt(), sof0(), dht(), sos(), e, eoi()});
  const Bytes icc =
      jpeg_segment(0xE2, cat({testing::to_bytes(std::string("ICC_PROFILE\0\1\1", 14)), Bytes(200, 7)}));
  // The values in this index do not matter, only its length: it lists two pictures, as the ones
  // built in file() do.
  const std::int64_t seg_size = jpeg_segment(0xE2, tools::mpf_segment_data({{1, 0}, {1, 1}}, true)).size();
  // SOI [ICC] APP2-MPF [APP2-MPF] body; the (first) index's MP header lies
  // 8 bytes behind its marker.
  auto file = [&](bool with_icc, std::vector<std::int64_t> ends, bool little) {
    Bytes f = soi();
    if (with_icc) f = cat({f, icc});
    for (auto end : ends) {
      // 2 bytes of marker, 2 of length and 4 of identifier come before the header. `f` has grown
      // with each index, so the base is worked out anew every time.
      const std::int64_t base = static_cast<std::int64_t>(f.size()) + 8;
      // The listed picture has 1000 bytes, so it starts 1000 before the wanted end. For the first
      // index behind SOI the base is 10, and an end of 50000 gives the offset 48990.
      const auto offs = static_cast<std::uint32_t>(end - base - 1000);
      f = cat({f, jpeg_segment(0xE2, tools::mpf_segment_data({{100, 0}, {1000, offs}}, little))});
    }
    return cat({f, body});
  };
  // The end of the EOI in a file with one index and no ICC segment, the size to expect when the
  // index adds nothing.
  const std::int64_t plain_end = 2 + seg_size + static_cast<std::int64_t>(body.size());
  const std::int64_t three = plain_end + 3 * MB;
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  // An index can only lengthen the picture. The 200 MiB limit includes its last byte, and an end
  // one byte beyond it is dropped: the picture then stops at its own EOI and is still reported as
  // whole. An end before the EOI changes nothing.
  const std::vector<Case> cases = {
      {"second picture 3 MiB behind the EOI", file(false, {three}, true), ok(three)},
      {"big-endian index", file(false, {three}, false), ok(three)},
      {"exactly 200 MiB from the start", file(false, {200 * MB}, true), ok(200 * MB)},
      {"more than 200 MiB from the start", file(false, {200 * MB + 1}, true), ok(plain_end)},
      {"ICC profile segment before the index", file(true, {three}, true), ok(three)},
      {"a later index is skipped once one gave an end", file(false, {three, three + 5000}, true),
       ok(three)},
      {"no listed picture behind the EOI", file(false, {plain_end - 10}, true), ok(plain_end)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, c.file)), c.want) << c.name;
}

// ------------------------------------------------------- real JPEG files

TEST(JpegRealFilesTest, BaselineProgressiveAndMultiPicture) {
  if (!testing::carvefx::have_convert()) GTEST_SKIP() << "ImageMagick convert not found";
  const auto base = testing::carvefx::convert_jpegs(6, false, 11);
  const auto prog = testing::carvefx::convert_jpegs(6, true, 12);
  std::vector<Bytes> vips;
  if (testing::carvefx::have_vips()) {
    vips = testing::carvefx::vips_jpegs(2, false);
    for (auto& p : testing::carvefx::vips_jpegs(2, true)) vips.push_back(std::move(p));
  }
  // `vips` is not const, unlike the other two. The cast gives the three pointers one type, which
  // the braced list needs. Without vips the set is empty and adds no checks.
  for (const std::vector<Bytes>* set : {&base, &prog, static_cast<const std::vector<Bytes>*>(&vips)})
    for (const auto& pic : *set) {
      EXPECT_EQ(show(parse_as_engine(parse_jpeg, pic)), ok(pic.size()));
      // Behind the picture: other bytes; the find still ends at its EOI.
      EXPECT_EQ(show(parse_as_engine(parse_jpeg, cat({pic, Bytes(3000, 0x77)}))), ok(pic.size()));
      // Cut in its entropy-coded data by the end of the medium: nothing.
      Bytes cut(pic.begin(), pic.begin() + static_cast<std::ptrdiff_t>(pic.size() - 40));
      EXPECT_EQ(show(parse_as_engine(parse_jpeg, cut)), "none");
    }
  for (bool little : {true, false}) {
    const Bytes with_exif = tools::insert_segments(base[3], tools::exif_segment("2023:07:14 10:11:12"));
    // The expected size is that of the whole file, so the find has to reach through both attached
    // pictures and not stop at the first EOI.
    const Bytes whole = tools::with_mpf(with_exif, {prog[1], base[0]}, little, 1000);
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, whole)), ok(whole.size())) << little;
  }
}

// Pictures written by libjpeg's cjpeg and jpegtran in every coding they
// offer are measured to their last byte, alone and attached to each other.
TEST(JpegRealFilesTest, CjpegAndJpegtranCodings) {
  using testing::carvefx::cjpeg_picture;
  if (!testing::carvefx::have_cjpeg()) GTEST_SKIP() << "cjpeg, jpegtran or convert not found";
  struct Coding {
    std::vector<std::string> options;
    bool jpegtran = false;
  };
  // A restart value with B counts blocks, one without it counts rows of them. The longer scan
  // script codes the first coefficient of the three components together, then the others one
  // component at a time, and then refines the first: components repeat, which a progressive frame
  // allows. The short script lists them as 0, 2, 1, so the order of sequential scans must not
  // matter.
  const std::vector<Coding> codings = {
      {{}},
      {{"-progressive"}},
      {{"-restart", "1"}},
      {{"-restart", "7B"}},
      {{"-restart", "1", "-progressive"}},
      {{"-arithmetic"}},
      {{"-arithmetic", "-progressive"}},
      {{"-arithmetic", "-restart", "3B"}},
      {{"-grayscale"}},
      {{"-grayscale", "-progressive", "-restart", "2"}},
      {{"scans:0;\n2;\n1;\n"}},  // one sequential scan per component
      {{"scans:0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0,1,2: 0-0, 1, 0;\n",
        "-progressive"}},
      {{"-optimize", "-sample", "1x1"}},
      {{"-restart", "2", "-progressive"}, true},
      {{"-arithmetic"}, true},
      {{"-optimize", "-restart", "1"}, true},
  };
  std::vector<Bytes> pics;
  unsigned seed = 1;
  for (const auto& c : codings) {
    // The seed also sets the width, from 336 for the first coding to 576 for the sixteenth, so the
    // pictures differ in size as well as in noise.
    pics.push_back(cjpeg_picture(c.options, seed, 320 + 16 * static_cast<int>(seed), 240,
                                 c.jpegtran));
    ++seed;
    const Bytes& pic = pics.back();
    std::string name;
    for (const auto& o : c.options) name += o + " ";
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, pic)), ok(pic.size())) << name;
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, cat({pic, Bytes(3000, 0x77)}))), ok(pic.size()))
        << name;
  }
  for (bool little : {true, false}) {
    // Attaches a progressive, an arithmetic-coded and a one-scan-per-component picture to one with
    // restart markers. The indexes follow the order of `codings`, so inserting a coding there
    // changes what is tested here.
    const Bytes whole = tools::with_mpf(pics[2], {pics[1], pics[5], pics[10]}, little, 700);
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, whole)), ok(whole.size())) << little;
  }
}

// The first position at or after `from` where a marker other than a
// restart marker starts (0xFF, then neither 0x00, 0xFF nor 0xD0-0xD7).
std::size_t next_marker(const Bytes& b, std::size_t from) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && JpegMarkerMatcher::is_marker_code(b[i + 1])) return i;
  // Without a marker the result is b.size(), which is not a valid index into `b`.
  return b.size();
}
// The restart markers at or after `from`: (position, number).
std::vector<std::pair<std::size_t, int>> restarts(const Bytes& b, std::size_t from) {
  std::vector<std::pair<std::size_t, int>> out;
  // Looks at byte pairs only, without following segments or scans, and returns the hits in
  // ascending order. The number is the code minus 0xD0, so 0xD5 gives 5.
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) out.push_back({i, b[i + 1] - 0xD0});
  return out;
}

// A deleted picture whose clusters from 64 KiB on hold the middle of
// another JPEG: the find ends where the other picture's data shows.
TEST(JpegRealFilesTest, TailOverwrittenByAnotherPicture) {
  using testing::carvefx::cjpeg_picture;
  if (!testing::carvefx::have_cjpeg()) GTEST_SKIP() << "cjpeg, jpegtran or convert not found";
  const std::size_t keep = 64 * 1024;
  // The medium: a's first 64 KiB, then b from `cut` on.
  auto overwritten = [&](const Bytes& a, const Bytes& b, std::size_t cut) {
    // `a` must have at least `keep` bytes. A position p of `b`, at or after `cut`, lands at keep +
    // p - cut.
    Bytes m(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(keep));
    m.insert(m.end(), b.begin() + static_cast<std::ptrdiff_t>(cut), b.end());
    return m;
  };
  {
    // A baseline picture, then progressive scans: the first scan header of
    // the other picture repeats components the baseline scan coded.
    const Bytes a = cjpeg_picture({}, 1), b = cjpeg_picture({"-progressive"}, 2);
    // The cut lies in b's data, and m is the first marker the walk meets behind it. With cut 30000
    // and m 45000, the picture ends at 65536 + 15000 = 80536.
    const std::size_t cut = b.size() / 3, m = next_marker(b, cut);
    // An EOI here would end the mixed data as a whole picture, and the case would show nothing.
    ASSERT_NE(b[m + 1], 0xD9);
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, overwritten(a, b, cut))), partial(keep + m - cut));
  }
  {
    // Both with restart markers: the other picture's next one is out of
    // this picture's sequence.
    const Bytes a = cjpeg_picture({"-restart", "1"}, 3), b = cjpeg_picture({"-restart", "1"}, 4);
    const auto ra = restarts(a, 0);
    // The number of the last restart marker that lies complete within the kept part of `a`. The
    // walk expects the one after it next, with 0 following 7.
    int last = -1;
    for (auto [p, n] : ra)
      if (p + 2 <= keep) last = n;
    ASSERT_GE(last, 0);
    const auto rb = restarts(b, b.size() / 3);
    // Looks for a marker in `b` two steps ahead of `last`. With last = 4 this is RST6, and the one
    // after it is RST7, while the walk expects RST5.
    std::size_t k = 0;
    while (k + 1 < rb.size() && rb[k].second != (last + 2) % 8) ++k;
    ASSERT_LT(k + 1, rb.size());
    // Cuts right behind that marker, so its successor rb[k + 1] is the first restart marker the
    // walk meets in b's data.
    const std::size_t cut = rb[k].first + 2;
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, overwritten(a, b, cut))),
              partial(keep + rb[k + 1].first - cut));
  }
  {
    // No restart interval here, restart markers in the other picture.
    const Bytes a = cjpeg_picture({}, 5), b = cjpeg_picture({"-restart", "1"}, 6);
    const auto rb = restarts(b, b.size() / 3);
    // Stops at an RST3, so that the next marker is RST4. A scan that has had no restart marker yet
    // accepts only RST0, so the picture ends there.
    std::size_t k = 0;
    while (k + 1 < rb.size() && rb[k].second != 3) ++k;
    ASSERT_LT(k + 1, rb.size());
    const std::size_t cut = rb[k].first + 2;
    EXPECT_EQ(show(parse_as_engine(parse_jpeg, overwritten(a, b, cut))),
              partial(keep + rb[k + 1].first - cut));
  }
  {
    // A grey progressive picture, then colour progressive scans: the first
    // scan of a colour component ends it.
    const Bytes a = cjpeg_picture({"-grayscale", "-progressive"}, 7);
    const Bytes b = cjpeg_picture({"-progressive"}, 8);
    // The exact end depends on which scans of `b` lie behind the cut, since scans of component 1
    // still fit the grey frame. The checks below therefore only ask for a partial picture that
    // ends within b's part.
    const Bytes m = overwritten(a, b, b.size() / 4);
    const auto got = parse_as_engine(parse_jpeg, m);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, FindStatus::partial);
    EXPECT_GT(got->size, static_cast<std::int64_t>(keep));
    EXPECT_LT(got->size, static_cast<std::int64_t>(m.size()));
  }
}

}  // namespace
}  // namespace pixelfund
