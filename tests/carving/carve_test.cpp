#include "carving/carve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carving/chunk_reader.h"
#include "carving/jpeg.h"
#include "tests/carving/jpeg_fixtures.h"
#include "tests/support/fake_device.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund {
namespace {

using testing::FaultyReader;
using testing::MediumBuilder;
using testing::to_bytes;

const std::string PNG_SIG("\x89PNG\r\n\x1a\n", 8);
const std::string X3F_SIG("FOVb");
const std::string TIFF_SIG("II*\0", 4);

Bytes jpeg(std::size_t entropy = 3000, std::uint64_t seed = 1) {
  tools::SyntheticJpeg s;
  s.entropy_size = entropy;
  s.seed = seed;
  return tools::synthetic_jpeg(s);
}

// Logs every direct read (offset, count).
struct LogReader final : MediumReader {
  explicit LogReader(MediumReader& inner) : in(inner) {}
  std::int64_t size() const override { return in.size(); }
  Bytes read(std::int64_t off, std::int64_t n) override { return in.read(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    preads.emplace_back(off, n);
    return in.pread_view(off, n, buf);
  }
  MediumReader& in;
  std::vector<std::pair<std::int64_t, std::int64_t>> preads;
};

// Everything a scan hands out, in call order.
struct Record {
  std::vector<FoundItem> items;
  std::vector<std::array<std::int64_t, 3>> progress;
  CarveOptions options() {
    CarveOptions o;
    o.emit = [this](FoundItem it) { items.push_back(std::move(it)); };
    o.progress = [this](std::int64_t d, std::int64_t t, std::int64_t f) {
      progress.push_back({d, t, f});
    };
    return o;
  }
  std::string finds() const {
    std::ostringstream s;
    for (const auto& i : items)
      s << (s.tellp() ? " " : "") << i.offset << ":" << i.size << ":" << i.ext << ":" << testing::status_name(i.status);
    return s.str();
  }
  std::string last_progress() const {
    if (progress.empty()) return "-";
    const auto& p = progress.back();
    return std::to_string(p[0]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[2]);
  }
};

// A parser table given by offset: the candidates at the listed offsets get
// the listed results, every other candidate none. Records every call.
struct FakeParsers {
  std::map<std::int64_t, ParsedFile> results;
  // Places sig on m at `at`, whose candidate then gets res.
  void put(MediumBuilder& m, std::int64_t at, const std::string& sig, ParsedFile res) {
    m.place(at, sig);
    results[at] = res;
  }
  std::vector<std::pair<std::string, std::int64_t>> calls;
  CarveHooks hooks() {
    CarveHooks h;
    h.parse = [this](SigGroup g, MediumReader&, std::int64_t off, std::int64_t) -> ParseResult {
      calls.emplace_back(std::string(group_name(g)), off);
      auto it = results.find(off);
      if (it == results.end()) return std::nullopt;
      return it->second;
    };
    return h;
  }
};

TEST(CarveTest, EmptyMedium) {
  BytesReader r(Bytes{});
  Record rec;
  EXPECT_EQ(carve(r, rec.options()), (CarveResult{0, 0}));
  ASSERT_EQ(rec.progress.size(), 1u);
  EXPECT_EQ(rec.last_progress(), "0/0/0");
  EXPECT_TRUE(rec.items.empty());
}

TEST(CarveTest, CandidatesOnlyAtSectorBoundaries) {
  const Bytes j = jpeg();
  const auto n = static_cast<std::int64_t>(j.size());
  struct Case {
    std::int64_t at;
    std::int64_t sector;
    std::string want;
  };
  const Case cases[] = {
      {0, 512, "0:" + std::to_string(n) + ":jpg:ok"},
      {512 * 9, 512, std::to_string(512 * 9) + ":" + std::to_string(n) + ":jpg:ok"},
      {512 * 9 + 1, 512, ""},
      {512 * 9 - 1, 512, ""},
      {512 * 9, 4096, ""},
      {4096 * 3, 4096, std::to_string(4096 * 3) + ":" + std::to_string(n) + ":jpg:ok"},
  };
  for (const auto& c : cases) {
    MediumBuilder m(64 * 1024, 0x5A);
    m.place(c.at, j);
    BytesReader r(m.bytes());
    Record rec;
    CarveOptions o = rec.options();
    o.sector = c.sector;
    carve(r, o);
    EXPECT_EQ(rec.finds(), c.want) << c.at << " / " << c.sector;
  }
}

TEST(CarveTest, JpegAcrossAChunkBoundaryIsFoundOnceWhole) {
  const std::int64_t chunk = 64 * 1024;
  const Bytes a = jpeg(150000, 2), b = jpeg(2000, 3);
  const std::int64_t at_a = chunk - 512;  // last sector of chunk 0
  const std::int64_t at_b = tools::align_up(at_a + static_cast<std::int64_t>(a.size()), 512);
  const std::int64_t end_a = at_a + static_cast<std::int64_t>(a.size());
  MediumBuilder m(8 * chunk);
  m.place(at_a, a).place(at_b, b);
  for (const bool ahead : {false, true}) {
    BytesReader inner(m.bytes());
    LogReader r(inner);
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    CarveHooks h;
    if (!ahead) h.read_ahead_min = INT64_MAX;
    EXPECT_EQ(carve(r, o, &h), (CarveResult{2, 0})) << ahead;
    EXPECT_EQ(rec.finds(), std::to_string(at_a) + ":" + std::to_string(a.size()) + ":jpg:ok " +
                               std::to_string(at_b) + ":" + std::to_string(b.size()) + ":jpg:ok")
        << ahead;
    if (!ahead) {
      // The engine reads no chunk inside a picture: the parser read it.
      for (const auto& [off, n] : r.preads)
        if (n == chunk) {
          EXPECT_TRUE(off <= at_a || off >= end_a) << off;
        }
    } else {
      // The chunk behind the first was read ahead; the parser took the
      // picture's bytes from it, so each byte behind chunk 0 was asked once.
      std::vector<int> asked(static_cast<std::size_t>(end_a - chunk), 0);
      for (const auto& [off, n] : r.preads)
        for (std::int64_t k = std::max(off, chunk); k < std::min(off + n, end_a); ++k)
          ++asked[static_cast<std::size_t>(k - chunk)];
      EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), end_a - chunk);
    }
    // The parser reads the picture's first bytes from the engine's chunk.
    for (const auto& [off, n] : r.preads) EXPECT_FALSE(off > at_a - 512 && off < chunk) << off;
  }
}

TEST(CarveTest, ZeroChunksAdvanceAndReport) {
  const std::int64_t chunk = 64 * 1024;
  const Bytes j = jpeg();
  MediumBuilder m(10 * chunk);
  m.place(7 * chunk + 1024, j);
  BytesReader r(m.bytes());
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  CarveHooks h;
  double t = 0;
  h.clock = [&] { return t += 1.0; };  // every chunk may report
  EXPECT_EQ(carve(r, o, &h), (CarveResult{1, 0}));
  EXPECT_EQ(rec.finds(), std::to_string(7 * chunk + 1024) + ":" + std::to_string(j.size()) + ":jpg:ok");
  // One report per chunk read (the JPEG's end lies in chunk 7, so chunk 8
  // and 9 are read normally), then the final one.
  ASSERT_EQ(rec.progress.size(), 11u);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(rec.progress[k][0], (k + 1) * chunk);
  EXPECT_EQ(rec.last_progress(), std::to_string(10 * chunk) + "/" + std::to_string(10 * chunk) + "/1");
}

TEST(CarveTest, ChunkWithOnlyItsLastBytesSetIsExamined) {
  // Chunks of 4000 bytes, sectors of 16: the signature sits in the last
  // 32 bytes of the second chunk, everything else is zero.
  for (std::int64_t at : {std::int64_t{4000 + 3984}, std::int64_t{4000}, std::int64_t{4000 + 1984}}) {
    MediumBuilder m(12000);
    m.place(at, PNG_SIG);
    FakeParsers fake;
    fake.results[at] = {8, FindStatus::ok, "png"};
    BytesReader r(m.bytes());
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = 4000;
    o.sector = 16;
    CarveHooks h = fake.hooks();
    carve(r, o, &h);
    EXPECT_EQ(rec.finds(), std::to_string(at) + ":8:png:ok");
  }
}

TEST(CarveTest, OpenFindsGetTheirEnd) {
  const std::int64_t M = MB;
  struct Sig {
    std::int64_t at;
    std::string sig;
    ParsedFile res;
  };
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<Sig> sigs;
    std::string want;
    std::int64_t min_size = 0;
  };
  const std::vector<Case> cases = {
      {"closed by the next find",
       10 * M,
       {{0, X3F_SIG, {26, FindStatus::open, "x3f"}}, {3 * M, PNG_SIG, {1000, FindStatus::ok, "png"}}},
       "0:3145728:x3f:open 3145728:1000:png:ok"},
      {"ends with the medium",
       10 * M,
       {{512, X3F_SIG, {26, FindStatus::open, "x3f"}}},
       "512:" + std::to_string(10 * M - 512) + ":x3f:open"},
      {"never before its smallest size, never past the medium",
       10 * M,
       {{9 * M, X3F_SIG, {5 * M, FindStatus::open, "x3f"}}},
       std::to_string(9 * M) + ":" + std::to_string(M) + ":x3f:open"},
      {"two open finds in a row",
       10 * M,
       {{0, X3F_SIG, {26, FindStatus::open, "x3f"}}, {2 * M, X3F_SIG, {26, FindStatus::open, "x3f"}}},
       "0:2097152:x3f:open 2097152:" + std::to_string(8 * M) + ":x3f:open"},
      {"a find below min_size closes it and is skipped",
       10 * M,
       {{0, X3F_SIG, {26, FindStatus::open, "x3f"}},
        {M, PNG_SIG, {600000, FindStatus::ok, "png"}},
        {M + 512 * 100, PNG_SIG, {600000, FindStatus::ok, "png"}},  // inside the small one
        {4 * M, PNG_SIG, {2000000, FindStatus::ok, "png"}}},
       "0:1048576:x3f:open 4194304:2000000:png:ok",
       1000000},
      {"its smallest size is skipped: a candidate inside is not tested",
       10 * M,
       {{0, X3F_SIG, {2 * M, FindStatus::open, "x3f"}}, {M, PNG_SIG, {1000, FindStatus::ok, "png"}},
        {3 * M, PNG_SIG, {1000, FindStatus::ok, "png"}}},
       "0:3145728:x3f:open 3145728:1000:png:ok"},
      {"zero smallest size still skips one sector, no more",
       4096,
       {{0, X3F_SIG, {0, FindStatus::open, "x3f"}}, {512, PNG_SIG, {10, FindStatus::ok, "png"}},
        {1024, PNG_SIG, {10, FindStatus::ok, "png"}}},
       "0:512:x3f:open 512:10:png:ok 1024:10:png:ok"},
  };
  for (const auto& c : cases) {
    MediumBuilder m(c.size);
    FakeParsers fake;
    for (const auto& s : c.sigs) {
      m.place(s.at, s.sig);
      fake.results[s.at] = s.res;
    }
    BytesReader r(m.bytes());
    Record rec;
    CarveOptions o = rec.options();
    o.min_size = c.min_size;
    o.chunk = 256 * 1024;
    CarveHooks h = fake.hooks();
    carve(r, o, &h);
    EXPECT_EQ(rec.finds(), c.want) << c.name;
    if (std::string(c.name).find("inside") != std::string::npos) {
      for (const auto& call : fake.calls) EXPECT_NE(call.second, M) << c.name;
    }
  }
}

TEST(CarveTest, OpenFindEndsAtTheCap) {
  // A virtual 200 MiB medium of zeros: the open find is closed by the scan
  // reaching its start + OPEN_CAP, before the PNG behind it is handled.
  tools::MediumSpec spec;
  spec.size = 200 * MB;
  spec.files.push_back({MB, to_bytes(X3F_SIG), -1, "x3f"});
  spec.files.push_back({180 * MB, to_bytes(PNG_SIG), -1, "png"});
  tools::SpecReader r(spec);
  FakeParsers fake;
  fake.results[MB] = {26, FindStatus::open, "x3f"};
  fake.results[180 * MB] = {4096, FindStatus::ok, "png"};
  CarveHooks h = fake.hooks();
  double t = 0;
  h.clock = [&] { return t += 1.0; };  // every chunk reports
  // The position the scan had reported when each find came: the open find
  // is emitted as soon as the scan reaches its cap (the first chunk end at
  // or behind start + OPEN_CAP), not when a later find or the end closes it.
  auto scan = [&](MediumReader& reader, Record& rec) {
    std::vector<std::int64_t> done_at_emit;
    CarveOptions o = rec.options();
    o.emit = [&](FoundItem it) {
      done_at_emit.push_back(rec.progress.empty() ? 0 : rec.progress.back()[0]);
      rec.items.push_back(std::move(it));
    };
    const CarveResult res = carve(reader, o, &h);
    EXPECT_EQ(res.found, static_cast<std::int64_t>(rec.items.size()));
    return done_at_emit;
  };
  const std::int64_t cap_reached = 152 * MB;  // chunks of 8 MiB; the cap lies at 151 MiB
  Record rec;
  std::vector<std::int64_t> when = scan(r, rec);
  EXPECT_EQ(rec.finds(), std::to_string(MB) + ":" + std::to_string(OPEN_CAP) + ":x3f:open " +
                             std::to_string(180 * MB) + ":4096:png:ok");
  ASSERT_EQ(when.size(), 2u);
  EXPECT_EQ(when[0], cap_reached);

  // Only zeros behind it: the same cap.
  spec.files.pop_back();
  tools::SpecReader z(spec);
  Record rec2;
  when = scan(z, rec2);
  EXPECT_EQ(rec2.finds(), std::to_string(MB) + ":" + std::to_string(OPEN_CAP) + ":x3f:open");
  ASSERT_EQ(when.size(), 1u);
  EXPECT_EQ(when[0], cap_reached);
}

TEST(CarveTest, AFindOfExactlyTheMinimumSizeIsReported) {
  MediumBuilder m(64 * 1024);
  FakeParsers fake;
  fake.put(m, 0, PNG_SIG, {1023, FindStatus::ok, "png"});
  fake.put(m, 4096, PNG_SIG, {1024, FindStatus::ok, "png"});
  fake.put(m, 8192, PNG_SIG, {1024, FindStatus::partial, "jpg"});
  fake.put(m, 12288, X3F_SIG, {26, FindStatus::open, "x3f"});  // ends at the next find: 1024 bytes
  fake.put(m, 13312, PNG_SIG, {1023, FindStatus::ok, "png"});
  BytesReader r(m.bytes());
  Record rec;
  CarveOptions o = rec.options();
  o.min_size = 1024;
  CarveHooks h = fake.hooks();
  EXPECT_EQ(carve(r, o, &h), (CarveResult{3, 0}));
  EXPECT_EQ(rec.finds(), "4096:1024:png:ok 8192:1024:jpg:partial 12288:1024:x3f:open");
}

TEST(CarveTest, AnOpenFindOfAChosenTypeEndsAtAPictureOfAnotherType) {
  // Only CRW chosen: each JPEG behind a CRW-like find is parsed, ends it
  // and is not reported.
  const std::string crw("II\x1a\0\0\0HEAPCCDR", 14);
  MediumBuilder m(12 * MB, 0x33);
  m.place(0, crw).place(MB, jpeg(20000, 4)).place(3 * MB, crw).place(5 * MB, jpeg(30000, 5));
  BytesReader r(m.bytes());
  Record rec;
  CarveOptions o = rec.options();
  o.allowed_exts = ExtSet{"crw"};
  EXPECT_EQ(carve(r, o), (CarveResult{2, 0}));
  EXPECT_EQ(rec.finds(), "0:1048576:crw:open 3145728:2097152:crw:open");
}

TEST(CarveTest, FiltersActLate) {
  MediumBuilder m(2 * MB);
  FakeParsers fake;
  fake.put(m, 0, X3F_SIG, {26, FindStatus::open, "x3f"});
  fake.put(m, 4096, TIFF_SIG, {100000, FindStatus::ok, "cr2"});
  fake.put(m, 8192, PNG_SIG, {10, FindStatus::ok, "png"});  // inside the cr2: never tested
  fake.put(m, 200192, TIFF_SIG, {5000, FindStatus::ok, "nef"});
  fake.put(m, 299520, PNG_SIG, {10, FindStatus::ok, "png"});
  fake.put(m, 400384, X3F_SIG, {26, FindStatus::open, "x3f"});
  fake.put(m, MB, TIFF_SIG, {5000, FindStatus::ok, "kdc"});
  BytesReader r(m.bytes());
  struct Case {
    const char* name;
    std::optional<ExtSet> allowed;
    bool photo, raw;
    std::string want;
    std::string parsed;  // groups parsed
  };
  const std::vector<Case> cases = {
      {"allowed nef", ExtSet{"nef"}, true, true, "200192:5000:nef:ok", "tiff tiff tiff"},
      {"allowed x3f: other groups are parsed only while an open find is pending; the cr2 "
       "and the kdc end the open finds, unreported",
       ExtSet{"x3f"}, true, true, "0:4096:x3f:open 400384:648192:x3f:open",
       "x3f tiff x3f tiff"},
      {"allowed kdc", ExtSet{"kdc"}, true, true, "1048576:5000:kdc:ok", "tiff tiff tiff"},
      {"allowed raw: parsed, nothing reported", ExtSet{"raw"}, true, true, "", "tiff tiff tiff"},
      {"photos only", std::nullopt, true, false, "299520:10:png:ok",
       "x3f tiff tiff png x3f tiff"},
      {"RAW only", std::nullopt, false, true,
       "0:4096:x3f:open 4096:100000:cr2:ok 200192:5000:nef:ok 400384:648192:x3f:open "
       "1048576:5000:kdc:ok",
       "x3f tiff tiff png x3f tiff"},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    Record rec;
    CarveOptions o = rec.options();
    o.allowed_exts = c.allowed;
    o.want_photo = c.photo;
    o.want_raw = c.raw;
    CarveHooks h = fake.hooks();
    const CarveResult res = carve(r, o, &h);
    std::string parsed;
    for (const auto& call : fake.calls) parsed += (parsed.empty() ? "" : " ") + call.first;
    EXPECT_EQ(rec.finds(), c.want) << c.name;
    EXPECT_EQ(parsed, c.parsed) << c.name;
    EXPECT_EQ(res.found, static_cast<std::int64_t>(rec.items.size())) << c.name;
  }
}

TEST(CarveTest, UnreadableChunksAreCountedAndPassed) {
  const std::int64_t chunk = 64 * 1024;
  const Bytes j = jpeg();
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;
    std::vector<std::int64_t> pics;
    std::string want_finds;
    std::int64_t want_errors;
  };
  const std::string n = std::to_string(j.size());
  const std::vector<Case> cases = {
      // Every picture whose bytes can be read is found, also the one in the
      // chunk of the bad sector.
      {"one bad sector in the middle", 16 * chunk, {{8 * chunk + 100, 8 * chunk + 101}},
       {chunk, 8 * chunk + 4096, 9 * chunk},
       std::to_string(chunk) + ":" + n + ":jpg:ok " + std::to_string(8 * chunk + 4096) + ":" + n +
           ":jpg:ok " + std::to_string(9 * chunk) + ":" + n + ":jpg:ok",
       1},
      {"short unreadable last chunk", 5 * chunk + 1000, {{5 * chunk, 5 * chunk + 1}}, {0},
       "0:" + n + ":jpg:ok", 1},
      {"two bad chunks", 16 * chunk, {{0, 1}, {12 * chunk, 12 * chunk + 1}}, {0, 2 * chunk},
       std::to_string(2 * chunk) + ":" + n + ":jpg:ok", 2},
  };
  for (const auto& c : cases) {
    MediumBuilder m(c.size, 0x33);
    for (auto p : c.pics) m.place(p, j);
    BytesReader inner(m.bytes());
    FaultyReader r(inner);
    for (auto [s, e] : c.bad) r.fail_range(s, e);
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    const CarveResult res = carve(r, o);
    EXPECT_EQ(rec.finds(), c.want_finds) << c.name;
    EXPECT_EQ(res.read_errors, c.want_errors) << c.name;
    EXPECT_EQ(rec.last_progress(), std::to_string(c.size) + "/" + std::to_string(c.size) + "/" +
                                       std::to_string(rec.items.size()))
        << c.name;
  }
}

// Both ways of reading the chunks: with the read-ahead and in turn.
CarveHooks reading(bool ahead, CarveHooks h = {}) {
  h.read_ahead_min = ahead ? 0 : INT64_MAX;
  return h;
}

TEST(CarveTest, ABadSectorCostsOnlyTheFindThatHoldsIt) {
  // Chunks of 1 MiB. Beside one bad sector: a picture whose last byte lies
  // 813 bytes before it and one that starts 8 KiB after it (both read
  // whole); a second bad sector inside a picture. A PNG signature inside a
  // bad sector is never examined, not even where the failed read left the
  // medium's bytes in the engine's buffer. The JPEG scan reads its pictures
  // in blocks of 256 KiB + 1, which here run into the bad sector.
  const std::int64_t chunk = MB;
  // A picture that starts on a sector and ends 813 bytes before the next.
  Bytes j;
  for (std::size_t entropy = 3000; (j.size() + 813) % 512 != 0; ++entropy) j = jpeg(entropy);
  const auto jn = static_cast<std::int64_t>(j.size());
  const std::int64_t bad = chunk + 300 * 1024;
  const std::int64_t before = bad - 813 - jn;
  const std::int64_t after = bad + 8192;
  const std::int64_t holder = 2 * chunk + 4096;
  const std::int64_t bad2 = holder + 1536;
  const std::vector<std::int64_t> pics = {4096, before, after, holder, 2 * chunk + 65536};
  MediumBuilder m(3 * chunk, 0x33);
  for (auto p : pics) m.place(p, j);
  m.place(bad, PNG_SIG);  // inside the bad sector
  for (const bool ahead : {false, true}) {
    BytesReader inner(m.bytes());
    FaultyReader r(inner);
    r.fail_range(bad, bad + 512);
    r.fail_range(bad2, bad2 + 512);
    r.leave_bytes_on_failure(true);
    std::vector<std::int64_t> parsed;
    CarveHooks h;
    h.parse = [&](SigGroup g, MediumReader& mr, std::int64_t off, std::int64_t avail) {
      parsed.push_back(off);
      return parse_candidate(parser_for(g), mr, off, avail);
    };
    h = reading(ahead, h);
    double t = 0;
    h.clock = [&] { return t += 1.0; };  // every chunk reports
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    const CarveResult res = carve(r, o, &h);
    EXPECT_EQ(res.read_errors, 2) << ahead;
    std::map<std::int64_t, std::string> got;
    for (const auto& it : rec.items) got[it.offset] = std::to_string(it.size) + ":" + testing::status_name(it.status);
    for (const std::int64_t p : {pics[0], before, after, pics[4]})
      EXPECT_EQ(got[p], std::to_string(jn) + ":ok") << ahead << " " << p;
    // The one that holds a bad sector is not whole.
    EXPECT_NE(got[holder], std::to_string(jn) + ":ok") << ahead;
    EXPECT_EQ(std::count(parsed.begin(), parsed.end(), bad), 0) << ahead;
    // The partly read chunk reports like any other.
    EXPECT_EQ(rec.progress.front()[0], chunk) << ahead;
    EXPECT_EQ(rec.progress[1][0], 2 * chunk) << ahead;
  }
}

TEST(CarveTest, AnUnreadableChunkCostsOneAreaAndAHandfulOfReads) {
  const std::int64_t M8 = 8 * MB;
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, ParsedFile>> files;
    std::pair<std::int64_t, std::int64_t> bad;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a whole chunk",
       {{4096, {4096, FindStatus::ok, "png"}}, {M8 + 4096, {4096, FindStatus::ok, "png"}}, {2 * M8 + 4096, {4096, FindStatus::ok, "png"}}},
       {M8, 2 * M8},
       "4096:4096:png:ok " + std::to_string(2 * M8 + 4096) + ":4096:png:ok"},
      // After a find the chunk starts on a sector inside the medium.
      {"a chunk that starts behind a find",
       {{0, {M8 + 1000, FindStatus::ok, "png"}}, {M8 + 4096, {4096, FindStatus::ok, "png"}}, {2 * M8 + 4096, {4096, FindStatus::ok, "png"}}},
       {M8 + 1024, 2 * M8 + 1024},
       "0:" + std::to_string(M8 + 1000) + ":png:ok " + std::to_string(2 * M8 + 4096) + ":4096:png:ok"},
  };
  for (const auto& c : cases) {
    for (const bool ahead : {false, true}) {
      MediumBuilder m(3 * M8, 0x33);
      FakeParsers fake;
      for (const auto& [at, res] : c.files) {
        m.place(at, PNG_SIG);
        fake.results[at] = res;
      }
      BytesReader inner(m.bytes());
      FaultyReader r(inner);
      r.fail_range(c.bad.first, c.bad.second);
      CarveHooks h = reading(ahead, fake.hooks());
      Record rec;
      const CarveResult res = carve(r, rec.options(), &h);
      EXPECT_EQ(rec.finds(), c.want) << c.name << " " << ahead;
      EXPECT_EQ(res.read_errors, 1) << c.name << " " << ahead;
      // The chunk's read, its first sector, probes at 1, 4, 16 ... sectors
      // behind it and one back from the first that reads (this reader keeps
      // no map: a read that meets the area again searches anew): not a read
      // per piece of the chunk.
      EXPECT_LE(r.failures(), 16) << c.name << " " << ahead;
      // No report for the chunk of which nothing could be read.
      for (std::size_t k = 0; k + 1 < rec.progress.size(); ++k)
        EXPECT_NE(rec.progress[k][0], c.bad.second) << c.name << " " << ahead;
    }
  }
}

TEST(CarveTest, AFindWhoseBytesHoldAnUnreadableSectorIsPartial) {
  // Finds whose bodies the scan skips unread (their parsers read only
  // headers). On a medium that has shown an unreadable sector, each "ok"
  // find's bytes are read before it is reported: one over a bad sector
  // behind the chunk is "partial", one whose bytes read stays "ok". On a
  // healthy medium the bodies stay unread.
  const std::int64_t chunk = MB;
  MediumBuilder m(8 * chunk, 0x33);
  FakeParsers fake;
  fake.put(m, 4096, PNG_SIG, {8192, FindStatus::ok, "png"});                     // before any failure
  fake.put(m, 2 * chunk + 4096, PNG_SIG, {2 * chunk, FindStatus::ok, "png"});   // holds bad2
  fake.put(m, 6 * chunk + 4096, PNG_SIG, {chunk, FindStatus::ok, "png"});       // readable
  const std::int64_t bad1 = chunk + chunk / 2;      // in a chunk the scan reads
  const std::int64_t bad2 = 3 * chunk + chunk / 2;  // in the second find, behind its chunk
  auto bytes = std::make_shared<const Bytes>(m.bytes());
  for (const bool failing : {true, false}) {
    testing::FakeDevice dev(bytes);
    if (failing) {
      dev.fail_range(bad1, bad1 + 512);
      dev.fail_range(bad2, bad2 + 512);
    }
    CarveHooks h = reading(false, fake.hooks());
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    const CarveResult res = carve(dev, o, &h);
    if (failing) {
      EXPECT_EQ(rec.finds(), "4096:8192:png:ok " + std::to_string(2 * chunk + 4096) + ":" +
                                 std::to_string(2 * chunk) + ":png:partial " +
                                 std::to_string(6 * chunk + 4096) + ":" + std::to_string(chunk) + ":png:ok");
      EXPECT_EQ(res.read_errors, 1);  // the one in a chunk; the other lies in a find
      EXPECT_LE(dev.most_asks(), 2);
    } else {
      EXPECT_EQ(rec.finds(), "4096:8192:png:ok " + std::to_string(2 * chunk + 4096) + ":" +
                                 std::to_string(2 * chunk) + ":png:ok " + std::to_string(6 * chunk + 4096) +
                                 ":" + std::to_string(chunk) + ":png:ok");
      // The second find's body behind its chunk is not read.
      EXPECT_LE(dev.io_stats().bytes, 7 * chunk + 65536) << dev.io_stats().bytes;
    }
  }
}

// Offset of the first marker `code` in a JPEG.
std::int64_t marker_at(const Bytes& j, std::uint8_t code) {
  for (std::size_t i = 2; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == code) return static_cast<std::int64_t>(i);
  return -1;
}

TEST(CarveTest, AJpegIsFollowedPastUnreadableStretches) {
  // Unreadable stretches inside a JPEG: the scan steps over those in the
  // entropy-coded data and in the header while the picture stays mostly
  // readable (the find then holds them and is "partial" at its full size);
  // a longer or earlier stretch ends the picture where it begins, or loses
  // it when no scan had begun. Through a reader that keeps no map of its
  // medium and through a device that does, with and without the
  // read-ahead, the picture starting early in a chunk or near its end.
  const std::int64_t chunk = MB;
  const Bytes plain = jpeg(300000, 7);
  tools::SyntheticJpeg rs;
  rs.entropy_size = 300000;
  rs.restart_every = 2000;
  rs.seed = 8;
  const Bytes restarts = tools::synthetic_jpeg(rs);
  const Bytes large = jpeg(4 * MB, 9);
  // A comment segment of 3000 bytes ahead of the tables.
  const Bytes commented =
      tools::insert_segments(plain, tools::jpeg_segment(0xFE, Bytes(3000, 0x41)));
  // A comment of 600 bytes, as a camera's or an editor's: the second sector
  // holds its end, the tables, the frame and the scan header.
  const Bytes camera =
      tools::insert_segments(plain, tools::jpeg_segment(0xFE, Bytes(600, 0x41)));
  ASSERT_GT(marker_at(camera, 0xDB), 512);
  ASSERT_LT(marker_at(camera, 0xDA) + 20, 1024);
  const auto data_of = [](const Bytes& j) { return marker_at(j, 0xDA) + 20; };
  const auto sec = [](std::int64_t o) { return o / 512 * 512; };
  struct Case {
    const char* name;
    const Bytes* pic;
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;  // in the picture
    std::string want;  // "size:status" of the find at the picture's offset, "" none
  };
  const std::string full = std::to_string(plain.size()) + ":partial";
  const std::vector<Case> cases = {
      {"one sector in the middle", &plain, {{150 * 1024, 150 * 1024 + 512}}, full},
      {"two sectors apart", &plain, {{40 * 1024, 40 * 1024 + 512}, {250 * 1024, 250 * 1024 + 1024}}, full},
      {"with restart markers", &restarts, {{150 * 1024, 150 * 1024 + 512}},
       std::to_string(restarts.size()) + ":partial"},
      {"inside a comment segment", &commented, {{1024, 1536}}, std::to_string(commented.size()) + ":partial"},
      {"64 KiB after 200 KiB", &plain, {{200 * 1024, 264 * 1024}}, full},
      // More unreadable than read before it: ends there.
      {"64 KiB near the start of the data", &plain, {{sec(data_of(plain)) + 4096, sec(data_of(plain)) + 69632}},
       std::to_string(sec(data_of(plain)) + 4096) + ":partial"},
      // Longer than JPEG_HOLE_MAX: ends there.
      {"a dead stretch", &large, {{2 * MB, 3 * MB + 512}}, std::to_string(2 * MB) + ":partial"},
      {"over a table marker", &commented, {{sec(marker_at(commented, 0xC4)), sec(marker_at(commented, 0xC4)) + 512}},
       std::to_string(commented.size()) + ":partial"},
      {"over the tables and the scan header", &camera, {{512, 1024}}, std::to_string(camera.size()) + ":partial"},
      // More unreadable than read before it, ahead of the first scan.
      {"over the header and more", &camera, {{512, 4096}}, ""},
  };
  for (const auto& c : cases) {
    for (const std::int64_t at : {std::int64_t{4096}, chunk - 8192}) {
      MediumBuilder m(8 * chunk, 0x33);
      m.place(at, *c.pic);
      auto bytes = std::make_shared<const Bytes>(m.bytes());
      for (const int how : {0, 1, 2}) {  // reader without map; device, in turn / read ahead
        BytesReader inner(bytes);
        FaultyReader faulty(inner);
        testing::FakeDevice dev(bytes);
        for (auto [s, e] : c.bad) {
          faulty.fail_range(at + s, at + e);
          dev.fail_range(at + s, at + e);
        }
        MediumReader& r = how == 0 ? static_cast<MediumReader&>(faulty) : dev;
        CarveHooks h = reading(how == 2);
        Record rec;
        CarveOptions o = rec.options();
        o.chunk = chunk;
        carve(r, o, &h);
        std::string got;
        for (const auto& it : rec.items)
          if (it.offset == at) got = std::to_string(it.size) + ":" + testing::status_name(it.status);
        EXPECT_EQ(got, c.want) << c.name << " at " << at << " reader " << how;
        if (how > 0) {
          EXPECT_LE(dev.most_asks(), 2) << c.name << " at " << at;
        }
      }
    }
  }
}

TEST(CarveTest, AShortPieceEndsTheChunk) {
  // The second chunk's read fails; the search around its bad sector meets
  // the end of the device's data in the middle of the chunk. Behind that
  // point the engine's buffer still holds the first chunk's bytes, with a
  // signature: no candidate may be tested there, nor at the medium's own
  // signature behind the end of the data.
  const std::int64_t chunk = 64 * 1024;
  struct EndsEarly final : MediumReader {
    EndsEarly(MediumReader& inner, std::int64_t bad, std::int64_t data_end)
        : in(inner), bad_at(bad), end_at(data_end) {}
    std::int64_t size() const override { return in.size(); }
    Bytes read(std::int64_t off, std::int64_t n) override { return pread(off, n); }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      if (off <= bad_at && off + n > bad_at) throw OsError(EIO, "bad sector");
      if (off >= end_at) return {};
      return in.pread_view(off, std::min(n, end_at - off), buf);
    }
    MediumReader& in;
    std::int64_t bad_at, end_at;
  };
  MediumBuilder m(4 * chunk, 0x33);
  const std::int64_t stale = 40 * 1024;  // offset in a chunk
  m.place(4096, PNG_SIG);
  m.place(stale, PNG_SIG);
  m.place(chunk + stale, PNG_SIG);
  const std::int64_t bad = chunk + 1024, data_end = chunk + 20 * 1024;
  for (const bool ahead : {false, true}) {
    BytesReader inner(m.bytes());
    EndsEarly r(inner, bad, data_end);
    FakeParsers fake;
    fake.results[4096] = {100, FindStatus::ok, "png"};
    fake.results[stale] = {100, FindStatus::ok, "png"};
    fake.results[chunk + stale] = {100, FindStatus::ok, "png"};
    CarveHooks h = reading(ahead, fake.hooks());
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    const CarveResult res = carve(r, o, &h);
    EXPECT_EQ(rec.finds(), "4096:100:png:ok " + std::to_string(stale) + ":100:png:ok") << ahead;
    EXPECT_EQ(res.read_errors, 1) << ahead;
    for (const auto& call : fake.calls) EXPECT_LT(call.second, data_end) << ahead;
    // The scan ends where the data ended, as at the end of the medium.
    EXPECT_EQ(rec.last_progress(), std::to_string(data_end) + "/" + std::to_string(4 * chunk) + "/2") << ahead;
  }
}

// Parsers for comparing the two ways of reading: each candidate's result
// depends on the bytes its parser reads (through both read paths, in the
// chunk, behind it and across chunk ends), so a byte served wrongly changes
// the finds.
struct ReadingParsers {
  std::map<std::int64_t, ParsedFile> results;
  CarveHooks hooks() {
    CarveHooks h;
    h.parse = [this](SigGroup, MediumReader& r, std::int64_t off, std::int64_t) -> ParseResult {
      auto it = results.find(off);
      if (it == results.end()) return std::nullopt;
      ParsedFile f = it->second;
      ReadBuffer buf;
      const ByteView body = r.pread_view(off, std::min<std::int64_t>(f.size, 300000), buf);
      const Bytes head = r.read(off + f.size / 2, 600);
      std::uint32_t sum = 7;
      for (auto b : body) sum = sum * 31 + b;
      for (auto b : head) sum = sum * 31 + b;
      f.ext += "-" + std::to_string(sum % 1000);
      return f;
    };
    return h;
  }
};

TEST(CarveTest, ReadingAheadChangesNoFindNoSizeNoProgressCallAndNoCount) {
  // In turn, read ahead, and read ahead only behind chunks that end inside a
  // find (where a chunk starts inside the read-ahead and comes in two
  // parts). Odd seeds read a file through RawReader (chunks land in the
  // engine's buffers), even ones memory through BytesReader (views of its
  // own).
  const std::int64_t chunk = 64 * 1024;
  testing::TempDir dir;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const std::int64_t size = static_cast<std::int64_t>(4 + rng() % 30) * chunk +
                              (seed % 3 == 0 ? static_cast<std::int64_t>(rng() % chunk) : 0);
    MediumBuilder m(size);
    m.random_fill(seed);
    ReadingParsers parsers;
    // Candidates every few sectors: finds within a chunk, across chunk ends
    // and across several chunks, open finds, and candidates that are none.
    for (std::int64_t at = 0; at + 512 < size;
         at += 512 * static_cast<std::int64_t>(1 + rng() % 200)) {
      const std::uint32_t kind = rng() % 6;
      m.place(at, kind == 5 ? X3F_SIG : PNG_SIG);
      if (kind == 0) continue;
      const std::int64_t len = kind == 1   ? static_cast<std::int64_t>(1 + rng() % 4000)
                               : kind == 2 ? static_cast<std::int64_t>(rng() % (3 * chunk))
                                           : static_cast<std::int64_t>(rng() % (chunk / 2));
      parsers.results[at] = {len, kind == 5 ? FindStatus::open : kind == 4 ? FindStatus::partial : FindStatus::ok,
                             kind == 5 ? "x3f" : "png"};
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;
    for (std::uint32_t k = rng() % 3; k > 0; --k) {
      const std::int64_t s = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(size));
      bad.emplace_back(s, s + 1 + static_cast<std::int64_t>(rng() % 100000));
    }
    const std::string path = dir.file("medium.img");
    if (seed % 2) m.write(path);
    std::string outcome[3];
    for (const int how : {0, 1, 2}) {
      std::unique_ptr<MediumReader> inner;
      if (seed % 2)
        inner = std::make_unique<RawReader>(path);
      else
        inner = std::make_unique<BytesReader>(m.bytes());
      FaultyReader r(*inner);
      for (auto [s, e] : bad) r.fail_range(s, e);
      CarveHooks h = reading(how > 0, parsers.hooks());
      h.read_ahead_behind_finds_only = how == 2;
      double t = 0;
      h.clock = [&] { return t += 0.1; };
      Record rec;
      CarveOptions o = rec.options();
      o.chunk = chunk;
      o.min_size = seed % 4 == 0 ? 2000 : 0;
      const CarveResult res = carve(r, o, &h);
      std::string p;
      for (const auto& q : rec.progress) p += " " + std::to_string(q[0]) + "/" + std::to_string(q[2]);
      outcome[how] = rec.finds() + " |" + p + " | " + std::to_string(res.found) + " " +
                     std::to_string(res.read_errors);
    }
    EXPECT_EQ(outcome[1], outcome[0]) << "seed " << seed;
    EXPECT_EQ(outcome[2], outcome[0]) << "seed " << seed;
  }
}

TEST(CarveTest, ReadingAheadAsksNoMoreOfTheMedium) {
  // Bytes asked with the read-ahead, against reading in turn: the same where
  // nothing is found; where parsers read their pictures to the end (they
  // take the read-ahead's bytes) no more but the rest of the sector in
  // which a picture ends; at most one chunk more where files are skipped
  // unread, as the read-ahead stops after the first chunk it read in vain.
  const std::int64_t chunk = 64 * 1024;
  struct Case {
    const char* name;
    bool parser_reads;
    std::int64_t min_len, max_len;
    std::int64_t slack;
  };
  const Case cases[] = {
      {"nothing found", true, 0, 0, 0},
      {"pictures read to their end", true, chunk / 3, 2 * chunk, 0},
      {"files skipped unread", false, 2 * chunk, 4 * chunk, chunk},
  };
  for (const auto& c : cases) {
    MediumBuilder m(80 * chunk, 0x33);
    std::map<std::int64_t, ParsedFile> results;
    std::mt19937 rng(5);
    if (c.max_len > 0) {
      for (std::int64_t at = 4096; at + c.max_len < 80 * chunk;) {
        const std::int64_t len = c.min_len + static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(c.max_len - c.min_len));
        m.place(at, PNG_SIG);
        results[at] = {len, FindStatus::ok, "png"};
        at = tools::align_up(at + len, 512) + 512 * static_cast<std::int64_t>(rng() % 3);
      }
    }
    std::int64_t asked[3] = {0, 0, 0};
    std::string finds[3];
    for (const int how : {0, 1, 2}) {  // in turn, read ahead, only behind finds
      BytesReader inner(m.bytes());
      FaultyReader r(inner);
      CarveHooks h;
      h.parse = [&](SigGroup, MediumReader& mr, std::int64_t off, std::int64_t) -> ParseResult {
        auto it = results.find(off);
        if (it == results.end()) return std::nullopt;
        ReadBuffer buf;
        const std::int64_t block = 40000;  // in blocks, as the JPEG scan reads
        if (c.parser_reads)
          for (std::int64_t k = off; k < off + it->second.size; k += block)
            mr.pread_view(k, std::min(block, off + it->second.size - k), buf);
        return it->second;
      };
      h = reading(how > 0, h);
      h.read_ahead_behind_finds_only = how == 2;
      Record rec;
      CarveOptions o = rec.options();
      o.chunk = chunk;
      carve(r, o, &h);
      asked[how] = r.bytes_requested();
      finds[how] = rec.finds();
    }
    const std::int64_t sector_rests = c.parser_reads ? 512 * static_cast<std::int64_t>(results.size()) : 0;
    for (const int how : {1, 2}) {
      EXPECT_EQ(finds[how], finds[0]) << c.name << " " << how;
      EXPECT_LE(asked[how], asked[0] + c.slack + sector_rests) << c.name << " " << how;
      if (c.max_len == 0) {
        EXPECT_EQ(asked[how], asked[0]) << c.name << " " << how;
      }
    }
  }
}

TEST(CarveTest, AStopWhileTheScanWaitsForTheReadAheadEndsItAtOnce) {
  // The read of the second chunk hangs (until released, at most 20 s). The
  // stop comes while it is under way: the scan ends at the first chunk's
  // end, and the final report comes while that read has not returned. (The
  // reader allows direct reads on two threads, as RawReader does; with
  // another the final report would wait for the read.)
  struct HangingReader final : MediumReader {
    explicit HangingReader(MediumReader& inner, std::int64_t at) : in(inner), hang_at(at) {}
    bool direct_reads_concurrent() const override { return true; }
    std::int64_t size() const override { return in.size(); }
    Bytes read(std::int64_t off, std::int64_t n) override { return in.read(off, n); }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      if (off == hang_at) {
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.wait_for(lk, std::chrono::seconds(20), [this] { return released; });
        returned = true;
      }
      return in.pread_view(off, n, buf);
    }
    bool hanging() {
      std::lock_guard<std::mutex> g(m);
      return entered && !returned;
    }
    void release() {
      {
        std::lock_guard<std::mutex> g(m);
        released = true;
      }
      cv.notify_all();
    }
    MediumReader& in;
    std::int64_t hang_at;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false, returned = false;
  };
  const std::int64_t chunk = 64 * 1024;
  MediumBuilder m(4 * chunk, 0x33);
  FakeParsers fake;
  m.place(chunk + 512, PNG_SIG);
  fake.results[chunk + 512] = {100, FindStatus::ok, "png"};
  BytesReader inner(m.bytes());
  HangingReader r(inner, chunk);
  Record rec;
  bool hanging_at_the_end = false;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  o.stop = [&] { return r.hanging(); };
  o.progress = [&](std::int64_t d, std::int64_t t, std::int64_t f) {
    rec.progress.push_back({d, t, f});
    if (rec.progress.size() == 2) {
      hanging_at_the_end = r.hanging();
      r.release();
    }
  };
  CarveHooks h = reading(true, fake.hooks());
  EXPECT_EQ(carve(r, o, &h), (CarveResult{0, 0}));
  EXPECT_EQ(rec.finds(), "");
  ASSERT_EQ(rec.progress.size(), 2u);
  EXPECT_EQ(rec.last_progress(), std::to_string(chunk) + "/" + std::to_string(4 * chunk) + "/0");
  EXPECT_TRUE(hanging_at_the_end);
}

TEST(CarveTest, CallbacksThatReadTheMediumMeetNoReadAheadRead) {
  // emit reads through the scan's reader, as the scan worker does for a
  // find's capture date. This reader does not allow direct reads on two
  // threads and marks every call that enters while another is inside; reads
  // of 64 KiB or more take 20 ms, those of the read-ahead and of emit, so
  // the two would meet if nothing kept them apart.
  struct OneAtATime final : MediumReader {
    explicit OneAtATime(MediumReader& inner) : in(inner) {}
    std::int64_t size() const override { return in.size(); }
    Bytes read(std::int64_t off, std::int64_t n) override {
      Inside g(*this);
      return in.read(off, n);
    }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      Inside g(*this);
      if (n >= 64 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return in.pread_view(off, n, buf);
    }
    struct Inside {
      explicit Inside(OneAtATime& r) : r(r) {
        if (r.inside.fetch_add(1) != 0) r.overlap = true;
      }
      ~Inside() { r.inside.fetch_sub(1); }
      OneAtATime& r;
    };
    MediumReader& in;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
  };
  const std::int64_t chunk = 64 * 1024;
  MediumBuilder m(6 * chunk, 0x33);
  FakeParsers fake;
  for (std::int64_t k = 0; k < 6; ++k) fake.put(m, k * chunk + 4096, PNG_SIG, {100, FindStatus::ok, "png"});
  BytesReader inner(m.bytes());
  OneAtATime r(inner);
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  o.emit = [&](FoundItem it) {
    r.pread(it.offset, chunk);
    rec.items.push_back(std::move(it));
  };
  o.progress = [&](std::int64_t d, std::int64_t t, std::int64_t f) {
    r.read(0, 16);
    rec.progress.push_back({d, t, f});
  };
  CarveHooks h = reading(true, fake.hooks());
  EXPECT_EQ(carve(r, o, &h), (CarveResult{6, 0}));
  EXPECT_FALSE(r.overlap);

  // RawReader allows direct reads on two threads: there emit reads beside
  // the read-ahead, through the direct path and the page cache, and gets
  // the find's bytes.
  testing::TempDir dir;
  m.write(dir.file("medium.img"));
  RawReader raw(dir.file("medium.img"));
  bool bytes_ok = true;
  o.emit = [&](FoundItem it) {
    const Bytes want(m.bytes().begin() + it.offset, m.bytes().begin() + it.offset + chunk / 2);
    bytes_ok = bytes_ok && raw.pread(it.offset, chunk / 2) == want &&
               raw.read(it.offset, 4000) == Bytes(want.begin(), want.begin() + 4000);
  };
  o.progress = nullptr;
  EXPECT_EQ(carve(raw, o, &h), (CarveResult{6, 0}));
  EXPECT_TRUE(bytes_ok);
}

TEST(CarveTest, ReaderErrorsOutsideTheContractWithTheReadAhead) {
  // A reader error that is no I/O error leaves carve from a read-ahead as it
  // does from a chunk read; one from a read-ahead the scan does not use (a
  // find covers that chunk) is dropped, as that chunk is never read in turn.
  struct ThrowingReader final : MediumReader {
    ThrowingReader(MediumReader& inner, std::int64_t at) : in(inner), throw_at(at) {}
    std::int64_t size() const override { return in.size(); }
    Bytes read(std::int64_t off, std::int64_t n) override { return in.read(off, n); }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      // The chunk's read only: smaller reads of it would read.
      if (off == throw_at && n > 64 * 1024) throw std::runtime_error("reader");
      return in.pread_view(off, n, buf);
    }
    MediumReader& in;
    std::int64_t throw_at;
  };
  const std::int64_t chunk = 4 * 64 * 1024;
  MediumBuilder m(4 * chunk, 0x33);
  m.place(512, PNG_SIG);
  for (const bool ahead : {false, true}) {
    BytesReader inner(m.bytes());
    ThrowingReader r(inner, chunk);
    FakeParsers fake;
    fake.results[512] = {100, FindStatus::ok, "png"};
    CarveHooks h = reading(ahead, fake.hooks());
    Record rec;
    CarveOptions o = rec.options();
    o.chunk = chunk;
    EXPECT_THROW(carve(r, o, &h), std::runtime_error) << ahead;
    EXPECT_EQ(rec.progress.size(), 1u) << ahead;  // the first chunk's only

    fake.results[512] = {2 * chunk, FindStatus::ok, "png"};
    h = reading(ahead, fake.hooks());
    Record rec2;
    o = rec2.options();
    o.chunk = chunk;
    EXPECT_EQ(carve(r, o, &h), (CarveResult{1, 0})) << ahead;
    EXPECT_EQ(rec2.finds(), "512:" + std::to_string(2 * chunk) + ":png:ok") << ahead;
  }
}

TEST(CarveTest, FindPastTheEndOfTheMedium) {
  MediumBuilder m(10000);
  m.place(1024, PNG_SIG);
  FakeParsers fake;
  fake.results[1024] = {50000, FindStatus::ok, "png"};
  BytesReader r(m.bytes());
  Record rec;
  CarveHooks h = fake.hooks();
  EXPECT_EQ(carve(r, rec.options(), &h), (CarveResult{1, 0}));
  EXPECT_EQ(rec.finds(), "1024:50000:png:ok");
  EXPECT_EQ(rec.last_progress(), "10000/10000/1");
}

TEST(CarveTest, StopWhileAChunkIsExamined) {
  const std::int64_t chunk = 64 * 1024;
  MediumBuilder m(4 * chunk);
  FakeParsers fake;
  for (std::int64_t at : {std::int64_t{0}, std::int64_t{8192}, std::int64_t{20480}, chunk + 512}) {
    m.place(at, PNG_SIG);
    fake.results[at] = {100, FindStatus::ok, "png"};
  }
  m.place(30720, X3F_SIG);
  fake.results[30720] = {40000, FindStatus::open, "x3f"};  // min_end past the chunk's end
  BytesReader r(m.bytes());
  Record rec;
  bool stop = false;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  o.emit = [&](FoundItem it) {
    rec.items.push_back(std::move(it));
    stop = true;
  };
  o.stop = [&] { return stop; };
  CarveHooks h = fake.hooks();
  EXPECT_EQ(carve(r, o, &h), (CarveResult{4, 0}));
  // The chunk is finished; the open find ends where the scan stopped, but
  // not before its smallest end.
  EXPECT_EQ(rec.finds(), "0:100:png:ok 8192:100:png:ok 20480:100:png:ok 30720:40000:x3f:open");
  // Stopped right after the first chunk.
  EXPECT_EQ(rec.last_progress(), std::to_string(chunk) + "/" + std::to_string(4 * chunk) + "/4");

  // Stopped while an open find is pending, with its smallest end inside.
  fake.results[30720] = {26, FindStatus::open, "x3f"};
  Record rec2;
  stop = false;
  o.emit = [&](FoundItem it) {
    rec2.items.push_back(std::move(it));
    stop = true;
  };
  o.progress = [&](std::int64_t d, std::int64_t t, std::int64_t f) { rec2.progress.push_back({d, t, f}); };
  carve(r, o, &h);
  EXPECT_EQ(rec2.finds(), "0:100:png:ok 8192:100:png:ok 20480:100:png:ok 30720:" +
                              std::to_string(chunk - 30720) + ":x3f:open");
}

TEST(CarveTest, ProgressIsThrottled) {
  const std::int64_t chunk = 4096;
  MediumBuilder m(8 * chunk, 0x44);
  m.place(3 * chunk + 100, Bytes(chunk, 0));  // not all zero: still a chunk
  m.place(5 * chunk, Bytes(chunk, 0));        // all zero: reports like any chunk
  BytesReader inner(m.bytes());
  FaultyReader r(inner);
  r.fail_range(6 * chunk, 6 * chunk + 1);  // no report for the failed read
  const double times[] = {100.0, 100.1, 100.26, 100.5, 100.52, 100.9, 101.0, 101.05, 101.1};
  std::size_t k = 0;
  CarveHooks h;
  h.clock = [&] { return times[std::min(k++, std::size(times) - 1)]; };
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  carve(r, o, &h);
  // Chunk ends 1..8 (7 failed) at the listed times: first chunk, then only
  // after more than 0.25 s, then the final call.
  std::vector<std::int64_t> done;
  for (const auto& p : rec.progress) done.push_back(p[0] / chunk);
  EXPECT_EQ(done, (std::vector<std::int64_t>{1, 3, 5, 6, 8}));
}

TEST(CarveTest, FirstChunkReportsWithAnyClock) {
  MediumBuilder m(3 * 4096, 0x44);
  BytesReader r(m.bytes());
  CarveHooks h;
  h.clock = [] { return 0.0; };
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = 4096;
  carve(r, o, &h);
  ASSERT_EQ(rec.progress.size(), 2u);
  EXPECT_EQ(rec.progress[0][0], 4096);
  EXPECT_EQ(rec.last_progress(), "12288/12288/0");
}

TEST(CarveTest, ParserErrorsOfTheContractCountAsNoFile) {
  MediumBuilder m(64 * 1024);
  m.place(0, X3F_SIG);
  m.place(4096, PNG_SIG);
  m.place(8192, PNG_SIG);
  BytesReader r(m.bytes());
  using Thrower = std::function<void()>;
  const std::vector<std::pair<const char*, Thrower>> contract = {
      {"short read", [] { throw ShortRead("x"); }},
      {"bad value", [] { throw BadValue("x"); }},
      {"index", [] { throw IndexOutOfRange("x"); }},
      {"overflow", [] { throw Overflow("x"); }},
      {"os error", [] { throw OsError(EIO, "x"); }},
      {"std::out_of_range", [] { throw std::out_of_range("x"); }},
      {"std::overflow_error", [] { throw std::overflow_error("x"); }},
  };
  // Named copies of the pair: before clang 16 (Xcode 14) a lambda cannot
  // capture a structured binding.
  for (const auto& entry : contract) {
    const char* name = entry.first;
    const Thrower& thrower = entry.second;
    CarveHooks h;
    h.parse = [&](SigGroup, MediumReader&, std::int64_t off, std::int64_t) -> ParseResult {
      if (off == 0) return ParsedFile{26, FindStatus::open, "x3f"};
      if (off == 4096) thrower();
      return ParsedFile{10, FindStatus::ok, "png"};
    };
    Record rec;
    EXPECT_EQ(carve(r, rec.options(), &h), (CarveResult{2, 0})) << name;
    EXPECT_EQ(rec.finds(), "0:8192:x3f:open 8192:10:png:ok") << name;
  }
  const std::vector<std::pair<const char*, Thrower>> others = {
      {"runtime_error", [] { throw std::runtime_error("x"); }},
      {"logic_error", [] { throw std::logic_error("x"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
  };
  for (const auto& entry : others) {
    const char* name = entry.first;
    const Thrower& thrower = entry.second;
    CarveHooks h;
    h.parse = [&](SigGroup, MediumReader&, std::int64_t off, std::int64_t) -> ParseResult {
      if (off == 0) return ParsedFile{26, FindStatus::open, "x3f"};
      thrower();
      return std::nullopt;
    };
    Record rec;
    EXPECT_ANY_THROW(carve(r, rec.options(), &h)) << name;
    // Left at once: the open find is not reported, no final progress call.
    EXPECT_TRUE(rec.items.empty()) << name;
    EXPECT_TRUE(rec.progress.empty()) << name;
  }
  // An error of a callback leaves carve as well.
  Record rec;
  CarveOptions o = rec.options();
  o.emit = [](FoundItem) { throw std::runtime_error("emit"); };
  CarveHooks h;
  h.parse = [](SigGroup, MediumReader&, std::int64_t, std::int64_t) -> ParseResult {
    return ParsedFile{10, FindStatus::ok, "png"};
  };
  EXPECT_THROW(carve(r, o, &h), std::runtime_error);
  EXPECT_TRUE(rec.progress.empty());
}

TEST(CarveTest, ChunkReaderGivesTheMediumsBytes) {
  MediumBuilder m(300000);
  m.random_fill(5);
  BytesReader inner(m.bytes());
  ChunkReader cr(inner);
  ReadBuffer chunk_buf;
  const std::int64_t cstart = 70000;
  ByteView chunk = inner.pread_view(cstart, 100000, chunk_buf);
  cr.set_chunk(cstart, chunk);
  std::mt19937 rng(3);
  ReadBuffer buf;
  // A read that starts in the hole fails; one that runs into it ends before
  // it; any other gives the medium's bytes.
  auto compare = [&](const std::string& what, std::int64_t hole_start, std::int64_t hole_end) {
    for (int i = 0; i < 1500; ++i) {
      const std::int64_t off = static_cast<std::int64_t>(rng() % 320000) - 10000;
      const std::int64_t n = static_cast<std::int64_t>(rng() % 200000) - 10;
      Bytes want = inner.pread(off, n);
      const std::int64_t end = off + static_cast<std::int64_t>(want.size());
      if (!want.empty() && off >= hole_start && off < hole_end) {
        EXPECT_THROW(cr.read(off, n), OsError) << what << off << " " << n;
        EXPECT_THROW(cr.pread_view(off, n, buf), OsError) << what << off << " " << n;
        continue;
      }
      if (!want.empty() && off < hole_start && end > hole_start)
        want.resize(static_cast<std::size_t>(hole_start - off));
      ASSERT_EQ(cr.read(off, n), want) << what << off << " " << n;
      ASSERT_EQ(cr.pread(off, n), want) << what << off << " " << n;
      const ByteView v = cr.pread_view(off, n, buf);
      ASSERT_EQ(Bytes(v.begin(), v.end()), want) << what << off << " " << n;
    }
  };
  compare("chunk: ", 0, 0);
  EXPECT_EQ(cr.size(), inner.size());
  EXPECT_FALSE(cr.met_unreadable());

  // An unreadable range in the chunk, and a read-ahead behind it that read
  // fewer bytes than asked (the medium serves the rest).
  const std::int64_t hole_start = cstart + 30000, hole_end = cstart + 30512;
  cr.set_chunk(cstart, chunk, {{hole_start, hole_end, EIO}});
  ReadBuffer ahead_buf;
  const std::int64_t astart = cstart + 100000;
  SalvagedView ahead;
  ahead.data = inner.pread_view(astart, 60000, ahead_buf);
  int waits = 0;
  cr.set_ahead(astart, 90000, [&] {
    ++waits;
    return &ahead;
  });
  compare("with a hole and a read-ahead: ", hole_start, hole_end);
  EXPECT_GT(waits, 0);
  EXPECT_EQ(cr.ahead_served_end(), astart + 60000);
  EXPECT_TRUE(cr.met_unreadable());
  EXPECT_EQ(cr.known_unreadable(0, 300000), (std::vector<UnreadableRange>{{hole_start, hole_end, EIO}}));
  // A read-ahead that failed: the medium serves its range.
  cr.set_ahead(astart, 90000, [] { return nullptr; });
  compare("with a failed read-ahead: ", hole_start, hole_end);
  EXPECT_EQ(cr.ahead_served_end(), astart);
  // A hole in the read-ahead ends reads there too.
  const std::int64_t ahole = astart + 20000;
  ahead.bad = {{ahole, ahole + 512, EIO}};
  cr.set_chunk(cstart, chunk);
  cr.set_ahead(astart, 90000, [&] { return &ahead; });
  compare("with a hole in the read-ahead: ", ahole, ahole + 512);
}

TEST(CarveTest, MediumSizeIsAskedOnce) {
  // Counts the size queries; parsers ask for it too (through the scan's
  // reader), the medium's reader is asked once per scan.
  struct SizeCounter final : MediumReader {
    explicit SizeCounter(MediumReader& inner) : in(inner) {}
    std::int64_t size() const override {
      ++asked;
      return in.size();
    }
    Bytes read(std::int64_t off, std::int64_t n) override { return in.read(off, n); }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      return in.pread_view(off, n, buf);
    }
    MediumReader& in;
    mutable int asked = 0;
  };
  MediumBuilder m(64 * 1024, 0x5A);
  m.place(4096, jpeg());
  BytesReader inner(m.bytes());
  SizeCounter r(inner);
  Record rec;
  EXPECT_EQ(carve(r, rec.options()), (CarveResult{1, 0}));
  EXPECT_EQ(r.asked, 1);
  EXPECT_EQ(rec.last_progress(), "65536/65536/1");
}

TEST(CarveTest, BadParametersAreRefused) {
  BytesReader r(Bytes(100, 1));
  CarveOptions o;
  o.sector = 0;
  EXPECT_THROW(carve(r, o), std::invalid_argument);
  o.sector = 512;
  o.chunk = -1;
  EXPECT_THROW(carve(r, o), std::invalid_argument);
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

// Reads of the medium, and the threads that asked for them.
class ThreadNotingReader final : public MediumReader {
 public:
  ThreadNotingReader(Bytes data, bool device) : inner_(std::move(data)), device_(device) {}
  std::int64_t size() const override { return inner_.size(); }
  Bytes read(std::int64_t off, std::int64_t n) override {
    note();
    return inner_.read(off, n);
  }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    note();
    return inner_.pread_view(off, n, buf);
  }
  bool direct_reads_concurrent() const override { return true; }
  bool reads_wait_for_device() const override { return device_; }
  bool read_on_another_thread() {
    std::lock_guard<std::mutex> g(mu_);
    return other_;
  }

 private:
  void note() {
    std::lock_guard<std::mutex> g(mu_);
    other_ = other_ || std::this_thread::get_id() != owner_;
  }
  BytesReader inner_;
  bool device_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  bool other_ = false;
};

TEST(CarveReadAhead, OnlyReadersThatWaitForTheDeviceAreReadAhead) {
  Bytes medium = MediumBuilder(24 * MB).random_fill(5).bytes();
  for (bool device : {false, true}) {
    SCOPED_TRACE(device);
    ThreadNotingReader r(medium, device);
    CarveOptions o;
    CarveResult res = carve(r, o);
    EXPECT_EQ(res.read_errors, 0);
    EXPECT_EQ(r.read_on_another_thread(), device);
  }
}

TEST(CarveReadAhead, ReadsFromTheCacheAreReadAheadBehindPicturesThatRunPastAChunk) {
  // Pictures of 3 MiB back to back: every chunk ends inside one.
  MediumBuilder m(24 * MB);
  m.random_fill(6);
  const Bytes pic = jpeg(3 * MB, 4);
  std::int64_t at = MB;
  int n = 0;
  for (; at + static_cast<std::int64_t>(pic.size()) < 24 * MB; ++n) {
    m.place(at, pic);
    at = tools::align_up(at + static_cast<std::int64_t>(pic.size()), 512);
  }
  ThreadNotingReader r(m.bytes(), false);
  CarveOptions o;
  EXPECT_EQ(carve(r, o), (CarveResult{n, 0}));
  EXPECT_TRUE(r.read_on_another_thread());
}

// Direct reads that take a while, noted with their thread and time.
class SlowReader final : public MediumReader {
 public:
  struct Read {
    std::int64_t off, n;
    bool scan_thread;
    std::chrono::steady_clock::time_point from, to;
  };
  explicit SlowReader(Bytes data) : inner_(std::move(data)) {}
  std::int64_t size() const override { return inner_.size(); }
  Bytes read(std::int64_t off, std::int64_t n) override { return inner_.read(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    Read r{off, n, std::this_thread::get_id() == owner_, std::chrono::steady_clock::now(), {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ByteView v = inner_.pread_view(off, n, buf);
    r.to = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(mu_);
    reads_.push_back(r);
    return v;
  }
  bool direct_reads_concurrent() const override { return true; }
  std::vector<Read> reads() {
    std::lock_guard<std::mutex> g(mu_);
    return reads_;
  }

 private:
  BytesReader inner_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<Read> reads_;
};

TEST(CarveReadAhead, TheRestOfAChunkThatStartsInsideTheReadAheadIsReadWhileTheNextIsReadAhead) {
  // Finds of 1.25 chunks back to back, each read to its end by its parser:
  // every chunk but the first starts inside the read-ahead, and the rest of
  // it (from the read-ahead's end on) is read on the scan thread.
  const std::int64_t chunk = 64 * 1024;
  MediumBuilder m(14 * chunk, 0x33);
  std::map<std::int64_t, ParsedFile> results;
  for (std::int64_t at = 4096; at + chunk + chunk / 4 < 14 * chunk;
       at = tools::align_up(at + chunk + chunk / 4, 512) + 512) {
    m.place(at, PNG_SIG);
    results[at] = {chunk + chunk / 4, FindStatus::ok, "png"};
  }
  SlowReader r(m.bytes());
  CarveHooks h = reading(true);
  h.parse = [&](SigGroup, MediumReader& mr, std::int64_t off, std::int64_t) -> ParseResult {
    auto it = results.find(off);
    if (it == results.end()) return std::nullopt;
    ReadBuffer buf;
    for (std::int64_t k = off; k < off + it->second.size; k += 40000)
      mr.pread_view(k, std::min<std::int64_t>(40000, off + it->second.size - k), buf);
    return it->second;
  };
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  EXPECT_EQ(carve(r, o, &h).found, static_cast<std::int64_t>(results.size()));
  const auto reads = r.reads();
  int rests = 0, overlapped = 0;
  for (const auto& rest : reads) {
    if (!rest.scan_thread) continue;
    const bool behind_ahead = std::any_of(reads.begin(), reads.end(), [&](const auto& a) {
      return !a.scan_thread && a.off + a.n == rest.off;
    });
    if (!behind_ahead) continue;
    ++rests;
    if (std::any_of(reads.begin(), reads.end(), [&](const auto& a) {
          return !a.scan_thread && a.from < rest.to && rest.from < a.to;
        }))
      ++overlapped;
  }
  EXPECT_GE(rests, 8);
  EXPECT_GT(overlapped, 0);
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

TEST(CarveEmitHeld, TheFindsBytesComeFromWhatTheScanHolds) {
  testing::TempDir dir;
  const std::string path = dir.file("m.img");
  std::vector<std::pair<std::int64_t, Bytes>> pics = {
      {MB, jpeg(200000, 1)}, {8 * MB - 4096, jpeg(300000, 2)}, {13 * MB + 512, jpeg(100000, 3)}};
  MediumBuilder b(24 * MB);
  b.random_fill(9);
  for (const auto& [off, data] : pics) b.place(off, data);
  b.write(path);
  RawReader r(path);
  CarveOptions o;
  std::vector<std::int64_t> offsets;
  o.emit_held = [&](FoundItem f, MediumReader& held) {
    offsets.push_back(f.offset);
    // A capture-date reader's head: the first MiB of the find.
    Bytes head = held.pread(f.offset, std::min<std::int64_t>(f.size, MB));
    EXPECT_EQ(head, r.pread(f.offset, std::min<std::int64_t>(f.size, MB)));
  };
  CarveResult res = carve(r, o);
  EXPECT_EQ(res.found, 3);
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{MB, 8 * MB - 4096, 13 * MB + 512}));
  // Bytes asked of the medium: the scan alone, the scan with the heads read
  // through the held reader, and with the heads read from the medium.
  auto bytes_asked = [&](int how) {
    RawReader m(path);
    CarveOptions opts;
    if (how == 0) opts.emit = [](FoundItem) {};
    if (how == 1)
      opts.emit_held = [](FoundItem f, MediumReader& held) {
        (void)held.pread(f.offset, std::min<std::int64_t>(f.size, MB));
      };
    if (how == 2)
      opts.emit = [&m](FoundItem f) { (void)m.pread(f.offset, std::min<std::int64_t>(f.size, MB)); };
    carve(m, opts);
    return m.io_stats().bytes;
  };
  const std::int64_t alone = bytes_asked(0);
  // Only the part of the find across the chunk boundary that lies in the
  // next chunk is read twice.
  const std::int64_t behind = tools::align_up(pics[1].first + static_cast<std::int64_t>(pics[1].second.size()), 4096) - 8 * MB;
  EXPECT_LE(bytes_asked(1), alone + behind);
  std::int64_t heads = 0;
  for (const auto& [off, data] : pics) heads += static_cast<std::int64_t>(data.size());
  EXPECT_GE(bytes_asked(2), alone + heads);
}

}  // namespace
}  // namespace pixelfund

// ------------------------------------------------------------ a slow card

namespace pixelfund {
namespace {

// Time a card would take for what was asked of it: every request answers in
// 40 ms, a failing one in 2 s (a card reader's retries).
std::int64_t card_ms(const testing::FakeDevice& d) {
  return (d.requests() - d.failed_requests()) * 40 + d.failed_requests() * 2000;
}

TEST(SlowCard, TheDeepScanWithSevenBadAreasTakesAtMostThreeTimesItsHealthyTime) {
  // A card of 256 MiB with pictures, read as a card reader answers: requests
  // of 128 KiB, each taking 40 ms, a failing one 2 s. Seven unreadable areas
  // (single sectors at several places of their requests, a run of three, a
  // stretch of 64 KiB and one of 1 MiB): behind each, the scan reads on in
  // growing pieces, so the card takes at most three times as long as
  // without them. Every picture outside the areas is found whole.
  const std::int64_t size = 256 * MB;
  MediumBuilder m(size);
  m.random_fill(21);
  const std::vector<std::int64_t> pics = {3 * MB, 40 * MB + 512, 120 * MB, 200 * MB + 4096};
  for (std::size_t i = 0; i < pics.size(); ++i) m.place(pics[i], jpeg(300000, static_cast<int>(i) + 1));
  auto bytes = std::make_shared<const Bytes>(m.bytes());
  const std::vector<std::pair<std::int64_t, std::int64_t>> bad = {
      {10 * MB + 700 * 1024 + 512, 10 * MB + 700 * 1024 + 1024},  // in the middle of a request
      {30 * MB + 1536, 30 * MB + 2048},                           // near a request's start
      {77 * MB + 127 * 1024, 77 * MB + 127 * 1024 + 512},         // at a request's end
      {100 * MB, 100 * MB + 512},                                 // at a chunk's start
      {150 * MB + 64 * 1024, 150 * MB + 64 * 1024 + 1536},        // three in a row
      {180 * MB + 10 * 1024, 180 * MB + 74 * 1024},               // 64 KiB
      {220 * MB + 5 * 1024, 221 * MB + 5 * 1024},                 // 1 MiB
  };
  testing::FakeDevice::Options card;
  card.request = 128 * 1024;
  card.short_reads = true;
  for (const bool ahead : {false, true}) {
    std::int64_t healthy_ms = 0;
    for (const bool faults : {false, true}) {
      testing::FakeDevice dev(bytes, card);
      if (faults)
        for (auto [s, e] : bad) dev.fail_range(s, e);
      Record rec;
      CarveHooks h = reading(ahead);
      const CarveResult res = carve(dev, rec.options(), &h);
      std::vector<std::int64_t> whole;
      for (const auto& it : rec.items)
        if (it.status == FindStatus::ok) whole.push_back(it.offset);
      EXPECT_EQ(whole, pics) << faults << " " << ahead;
      if (!faults) {
        healthy_ms = card_ms(dev);
        continue;
      }
      EXPECT_EQ(res.read_errors, 7);
      EXPECT_LE(dev.most_asks(), 2);
      const double ratio = static_cast<double>(card_ms(dev)) / static_cast<double>(healthy_ms);
      std::printf("slow card%s: %lld ms healthy, %lld ms with faults (%.2f x), %lld requests, %lld failing\n",
                  ahead ? ", reading ahead" : "", static_cast<long long>(healthy_ms),
                  static_cast<long long>(card_ms(dev)), ratio, static_cast<long long>(dev.requests()),
                  static_cast<long long>(dev.failed_requests()));
      EXPECT_LE(ratio, 3.0) << ahead;
    }
  }
}


TEST(SlowCard, AnEightMebibyteStretchCostsAtMostTwelveFailingRequestsAlsoWithTheReadAhead) {
  // The deep scan in chunks of 8 MiB, reading ahead, on a card that has
  // failed a read before: the stretch costs at most twelve failing
  // requests wherever it lies (the read-ahead keeps off it), and each sector
  // of the early bad one is asked at most twice.
  const std::int64_t size = 64 * MB;
  MediumBuilder m(size);
  m.random_fill(5);
  auto bytes = std::make_shared<const Bytes>(m.bytes());
  const std::int64_t early = MB + 1536;
  for (const std::int64_t at : {16 * MB, 16 * MB + 300 * 1024, 24 * MB - 4096, 40 * MB + 300 * 1024 + 1536}) {
    for (const bool ahead : {false, true}) {
      testing::FakeDevice dev(bytes);
      dev.fail_range(early, early + 512);
      dev.fail_range(at, at + 8 * MB);
      CarveHooks h = reading(ahead);
      Record rec;
      const CarveResult res = carve(dev, rec.options(), &h);
      EXPECT_EQ(res.read_errors, 2) << at << " " << ahead;
      EXPECT_LE(dev.most_asks(early, early + 512), 2) << at;
      EXPECT_LE(dev.most_asks(at, at + 8 * MB), 2) << at;
      EXPECT_LE(dev.failed_requests() - 2, 12) << at << " " << ahead;
      EXPECT_EQ(dev.known_unreadable(0, size),
                (std::vector<UnreadableRange>{{early, early + 512, EIO}, {at, at + 8 * MB, EIO}}));
    }
  }
}

}  // namespace
}  // namespace pixelfund
