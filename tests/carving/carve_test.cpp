#include "carving/carve.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "carving/jpeg.h"
#include "tests/carving/jpeg_fixtures.h"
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
      s << (s.tellp() ? " " : "") << i.offset << ":" << i.size << ":" << i.ext << ":" << i.status;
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
  MediumBuilder m(8 * chunk);
  m.place(at_a, a).place(at_b, b);
  BytesReader inner(m.bytes());
  LogReader r(inner);
  Record rec;
  CarveOptions o = rec.options();
  o.chunk = chunk;
  EXPECT_EQ(carve(r, o), (CarveResult{2, 0}));
  EXPECT_EQ(rec.finds(), std::to_string(at_a) + ":" + std::to_string(a.size()) + ":jpg:ok " +
                             std::to_string(at_b) + ":" + std::to_string(b.size()) + ":jpg:ok");
  // The engine reads no chunk inside a picture: the parser read it.
  const std::int64_t end_a = at_a + static_cast<std::int64_t>(a.size());
  for (const auto& [off, n] : r.preads)
    if (n == chunk) {
      EXPECT_TRUE(off <= at_a || off >= end_a) << off;
    }
  // The parser reads the picture's first bytes from the engine's chunk.
  for (const auto& [off, n] : r.preads) EXPECT_FALSE(off > at_a - 512 && off < chunk) << off;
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
    fake.results[at] = {8, "ok", "png"};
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
       {{0, X3F_SIG, {26, "open", "x3f"}}, {3 * M, PNG_SIG, {1000, "ok", "png"}}},
       "0:3145728:x3f:open 3145728:1000:png:ok"},
      {"ends with the medium",
       10 * M,
       {{512, X3F_SIG, {26, "open", "x3f"}}},
       "512:" + std::to_string(10 * M - 512) + ":x3f:open"},
      {"never before its smallest size, never past the medium",
       10 * M,
       {{9 * M, X3F_SIG, {5 * M, "open", "x3f"}}},
       std::to_string(9 * M) + ":" + std::to_string(M) + ":x3f:open"},
      {"two open finds in a row",
       10 * M,
       {{0, X3F_SIG, {26, "open", "x3f"}}, {2 * M, X3F_SIG, {26, "open", "x3f"}}},
       "0:2097152:x3f:open 2097152:" + std::to_string(8 * M) + ":x3f:open"},
      {"a find below min_size closes it and is skipped",
       10 * M,
       {{0, X3F_SIG, {26, "open", "x3f"}},
        {M, PNG_SIG, {600000, "ok", "png"}},
        {M + 512 * 100, PNG_SIG, {600000, "ok", "png"}},  // inside the small one
        {4 * M, PNG_SIG, {2000000, "ok", "png"}}},
       "0:1048576:x3f:open 4194304:2000000:png:ok",
       1000000},
      {"its smallest size is skipped: a candidate inside is not tested",
       10 * M,
       {{0, X3F_SIG, {2 * M, "open", "x3f"}}, {M, PNG_SIG, {1000, "ok", "png"}},
        {3 * M, PNG_SIG, {1000, "ok", "png"}}},
       "0:3145728:x3f:open 3145728:1000:png:ok"},
      {"zero smallest size still skips one sector, no more",
       4096,
       {{0, X3F_SIG, {0, "open", "x3f"}}, {512, PNG_SIG, {10, "ok", "png"}},
        {1024, PNG_SIG, {10, "ok", "png"}}},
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
  fake.results[MB] = {26, "open", "x3f"};
  fake.results[180 * MB] = {4096, "ok", "png"};
  Record rec;
  CarveHooks h = fake.hooks();
  EXPECT_EQ(carve(r, rec.options(), &h), (CarveResult{2, 0}));
  EXPECT_EQ(rec.finds(), std::to_string(MB) + ":" + std::to_string(OPEN_CAP) + ":x3f:open " +
                             std::to_string(180 * MB) + ":4096:png:ok");

  // Only zeros behind it: the same cap.
  spec.files.pop_back();
  tools::SpecReader z(spec);
  Record rec2;
  carve(z, rec2.options(), &h);
  EXPECT_EQ(rec2.finds(), std::to_string(MB) + ":" + std::to_string(OPEN_CAP) + ":x3f:open");
}

TEST(CarveTest, FiltersActLate) {
  MediumBuilder m(2 * MB);
  FakeParsers fake;
  auto put = [&](std::int64_t at, const std::string& sig, ParsedFile res) {
    m.place(at, sig);
    fake.results[at] = res;
  };
  put(0, X3F_SIG, {26, "open", "x3f"});
  put(4096, TIFF_SIG, {100000, "ok", "cr2"});
  put(8192, PNG_SIG, {10, "ok", "png"});  // inside the cr2: never tested
  put(200192, TIFF_SIG, {5000, "ok", "nef"});
  put(299520, PNG_SIG, {10, "ok", "png"});
  put(400384, X3F_SIG, {26, "open", "x3f"});
  put(MB, TIFF_SIG, {5000, "ok", "kdc"});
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
      {"allowed x3f: other groups not parsed, so they close no open find", ExtSet{"x3f"}, true,
       true, "0:400384:x3f:open 400384:" + std::to_string(2 * MB - 400384) + ":x3f:open",
       "x3f x3f"},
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
      // A JPEG's entropy scan reads up to a block ahead, so the pictures
      // here lie more than a block before the next bad range.
      {"one bad chunk in the middle", 16 * chunk, {{8 * chunk + 100, 8 * chunk + 101}},
       {chunk, 8 * chunk + 4096, 9 * chunk},
       std::to_string(chunk) + ":" + n + ":jpg:ok " + std::to_string(9 * chunk) + ":" + n + ":jpg:ok",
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
    // No report for a failed chunk: all reports but the last are chunk ends.
    for (std::size_t k = 0; k + 1 < rec.progress.size(); ++k)
      for (auto [s, e] : c.bad) EXPECT_NE(rec.progress[k][0], s - s % chunk + chunk) << c.name;
  }
}

TEST(CarveTest, FindPastTheEndOfTheMedium) {
  MediumBuilder m(10000);
  m.place(1024, PNG_SIG);
  FakeParsers fake;
  fake.results[1024] = {50000, "ok", "png"};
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
    fake.results[at] = {100, "ok", "png"};
  }
  m.place(30720, X3F_SIG);
  fake.results[30720] = {40000, "open", "x3f"};  // min_end past the chunk's end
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
  fake.results[30720] = {26, "open", "x3f"};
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
      if (off == 0) return ParsedFile{26, "open", "x3f"};
      if (off == 4096) thrower();
      return ParsedFile{10, "ok", "png"};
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
      if (off == 0) return ParsedFile{26, "open", "x3f"};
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
    return ParsedFile{10, "ok", "png"};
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
  for (int i = 0; i < 1500; ++i) {
    const std::int64_t off = static_cast<std::int64_t>(rng() % 320000) - 10000;
    const std::int64_t n = static_cast<std::int64_t>(rng() % 200000) - 10;
    const Bytes want = inner.pread(off, n);
    ASSERT_EQ(cr.read(off, n), want) << off << " " << n;
    ASSERT_EQ(cr.pread(off, n), want) << off << " " << n;
    const ByteView v = cr.pread_view(off, n, buf);
    ASSERT_EQ(Bytes(v.begin(), v.end()), want) << off << " " << n;
  }
  EXPECT_EQ(cr.size(), inner.size());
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
