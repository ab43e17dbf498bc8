// A deep scan over a medium holding PNG, GIF, BMP, WebP, TIFF and TIFF-based
// RAW files between random filler: every file is found at its offset with
// the size and extension its structure gives.
#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "carving/carve.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/carving/tiff_builder.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tools/medium_tool.h"

namespace pixelfund {
namespace {

// Checks a deep scan end to end against a medium whose content is fully known. Pictures from the
// convert and vips tools and generated TIFF-based structures go into one list, which is shuffled
// and laid out on the medium. The loop that places each file also records the find it must give,
// so the layout and the expectation cannot drift apart. The image is then scanned once per chunk
// size, and each find is rendered as a line of text and compared by position with the expected
// lines. Finds therefore have to arrive in ascending offset order.
struct Expected {
  std::int64_t offset = 0;
  std::int64_t size = 0;  // -1: open, up to the next file
  std::string ext;
  FindStatus status;
};

// Expected and actual finds both go through this function, so one string comparison covers all
// four values and a failure prints them together, beginning for example "1536 4100 dng".
std::string show(std::int64_t off, std::int64_t size, const std::string& ext,
                 FindStatus status) {
  std::ostringstream s;
  s << off << " " << size << " " << ext << " " << testing::status_name(status);
  return s.str();
}

struct Source {
  Bytes data;
  std::string ext;
  bool open = false;  // the structure gives only a smallest size
  std::string label;
};

TEST(MixFormatsTest, EveryFileFoundWithItsSizeAndExtension) {
  // Pictures written by the standard tools.
  struct ToolFile {
    const char* tool;
    std::vector<std::string> args;
    const char* name;
    const char* ext;
  } tool_files[] = {
      {"convert", {"-size", "120x90", "plasma:", "{out}"}, "a.png", "png"},
      {"convert", {"-size", "64x64", "xc:none", "-fill", "red", "-draw", "circle 32,32 32,9", "{out}"}, "b.png", "png"},
      {"vips", {"gaussnoise", "{out}[interlace]", "310", "170"}, "c.png", "png"},
      {"convert", {"-size", "400x30", "gradient:blue-yellow", "{out}"}, "d.png", "png"},
      {"vips", {"black", "{out}", "900", "700"}, "e.png", "png"},
      {"convert", {"-size", "80x60", "plasma:", "{out}"}, "a.gif", "gif"},
      {"convert", {"-delay", "10", "-size", "50x40", "xc:red", "xc:green", "xc:blue", "-loop", "0", "{out}"}, "b.gif", "gif"},
      {"convert", {"-size", "300x200", "gradient:", "-colors", "16", "{out}"}, "c.gif", "gif"},
      {"vips", {"gaussnoise", "{out}", "140", "90"}, "d.gif", "gif"},
      {"convert", {"-size", "33x17", "plasma:", "{out}"}, "a.bmp", "bmp"},
      {"convert", {"-size", "70x41", "plasma:", "BMP3:{out}"}, "b.bmp", "bmp"},
      {"convert", {"-size", "21x19", "plasma:", "BMP2:{out}"}, "c.bmp", "bmp"},
      {"convert", {"-size", "128x96", "gradient:", "-type", "bilevel", "BMP3:{out}"}, "d.bmp", "bmp"},
      {"convert", {"-size", "77x51", "plasma:", "-quality", "70", "{out}"}, "a.webp", "webp"},
      {"convert", {"-size", "77x51", "plasma:", "-define", "webp:lossless=true", "{out}"}, "b.webp", "webp"},
      {"convert", {"-size", "40x40", "xc:none", "-fill", "blue", "-draw", "circle 20,20 20,5", "{out}"}, "c.webp", "webp"},
      {"vips", {"gaussnoise", "{out}[Q=50]", "123", "45"}, "d.webp", "webp"},
      {"convert", {"-size", "97x61", "gradient:red-blue", "{out}"}, "a.tif", "tif"},
      {"convert", {"-size", "97x61", "gradient:", "-compress", "lzw", "-endian", "MSB", "{out}"}, "b.tif", "tif"},
      {"convert", {"-size", "40x30", "xc:red", "xc:blue", "{out}"}, "c.tif", "tif"},
      {"vips", {"gaussnoise", "{out}[tile,pyramid,compression=deflate]", "600", "400"}, "d.tif", "tif"},
  };
  std::vector<Source> sources;
  for (const auto& t : tool_files) {
    std::string why;
    Bytes b = testing::tool_picture(t.tool, t.args, t.name, &why);
    // GTEST_SKIP returns from the whole test, so one picture that cannot be made also skips the
    // generated RAW structures.
    if (b.empty()) GTEST_SKIP() << why;
    sources.push_back({std::move(b), t.ext, false, t.name});
  }
  // TIFF-based RAW structures of every flavour.
  struct RawFile {
    const char* flavour;
    // The make decides the extension only for some flavours: "raw" with NIKON CORPORATION expects
    // nef, while "dng" with the same make stays dng. Within "rw2", LEICA turns the result into
    // rwl.
    const char* make;
    const char* ext;
    std::uint32_t strip;
    bool little;
  } raws[] = {
      {"tif", "", "tif", 3000, false},          {"cr2", "Canon", "cr2", 5000, true},
      {"dng", "NIKON CORPORATION", "dng", 4100, true}, {"dng", "Canon", "dng", 1200, false},
      {"raw", "NIKON CORPORATION", "nef", 9000, true}, {"raw", "NIKON COOLPIX P7000", "nrw", 2500, true},
      {"raw", "SONY", "arw", 7000, true},       {"raw", "PENTAX", "pef", 3300, false},
      {"raw", "RICOH IMAGING", "pef", 3301, true}, {"raw", "SAMSUNG", "srw", 2048, true},
      {"raw", "OLYMPUS CORPORATION", "orf", 1500, false}, {"orf", "OLYMPUS", "orf", 6100, true},
      {"raw", "Hasselblad", "3fr", 800, false}, {"raw", "Phase One", "iiq", 12000, true},
      {"raw", "Leaf", "mos", 640, true},        {"raw", "SEIKO EPSON CORP.", "erf", 999, true},
      {"raw", "EASTMAN KODAK COMPANY", "dcr", 1700, false}, {"raw", "Mamiya", "mef", 2100, true},
      {"rw2", "Panasonic", "rw2", 3000, true},  {"rw2", "LEICA", "rwl", 2000, true},
  };
  for (const auto& r : raws)
    sources.push_back({testing::tiff_flavour(r.flavour, r.make, r.strip, r.little), r.ext,
                       std::string(r.flavour) == "rw2",
                       std::string(r.flavour) + "/" + r.make});
  // The tables give 21 tool pictures and 20 RAW structures, 41 in all, so dropping more than one
  // row fails here.
  ASSERT_GE(sources.size(), 40u);

  // A fixed shuffle, every file at a sector offset behind 1 to 40 sectors of
  // random filler.
  std::mt19937 gen(2024);
  // The order may differ between standard libraries even with a fixed seed; this does no harm,
  // because the expectations are built after the shuffle.
  std::shuffle(sources.begin(), sources.end(), gen);
  tools::MediumSpec spec;
  spec.filler = tools::Filler::random;
  spec.seed = 99;
  std::int64_t pos = 0;
  std::vector<Expected> want;
  for (auto& s : sources) {
    // pos is the end of the previous file here. If that is 1000 and the draw gives one sector,
    // 1512 is rounded up to 1536. The gap is thus at least 512 bytes, and sector 0 always holds
    // filler.
    pos = tools::align_up(pos + 512 * (1 + static_cast<std::int64_t>(gen() % 40)), 512);
    want.push_back({pos, s.open ? -1 : static_cast<std::int64_t>(s.data.size()), s.ext,
                    s.open ? FindStatus::open : FindStatus::ok});
    tools::Placement p;
    p.offset = pos;
    p.label = s.label;
    // Must run before the move below, which takes the bytes out of s.data; the size recorded in
    // want depends on the same order.
    pos += static_cast<std::int64_t>(s.data.size());
    p.data = std::move(s.data);
    spec.files.push_back(std::move(p));
  }
  // With the last file ending at 10000, 13584 rounds up to 13824 and the size becomes 13924. An
  // open file placed last is expected to reach this very end, the odd 100 bytes included.
  spec.size = tools::align_up(pos + 512 * 7, 512) + 100;  // not a whole sector
  // An open find ends where the next file starts (or at the medium's end).
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i].size < 0)
      want[i].size = (i + 1 < want.size() ? want[i + 1].offset : spec.size) - want[i].offset;

  testing::TempDir dir;
  const std::string path = dir.file("mix.img");
  tools::write_medium(path, spec);

  std::vector<std::string> expect;
  // Rendered only now, since open entries held -1 until the loop above gave them their real size.
  for (const auto& w : want) expect.push_back(show(w.offset, w.size, w.ext, w.status));

  // Default chunks, and small chunks that files straddle.
  for (std::int64_t chunk : {8 * MB, 64 * std::int64_t{1024}}) {
    RawReader reader(path);
    std::vector<std::string> got;
    bool methods_ok = true;
    CarveOptions opts;
    opts.chunk = chunk;
    opts.emit = [&](FoundItem it) {
      // Once false it stays false, so a single check after the scan covers every find.
      methods_ok = methods_ok && it.method == FindMethod::carve;
      got.push_back(show(it.offset, it.size, it.ext, it.status));
    };
    const CarveResult res = carve(reader, opts);
    EXPECT_TRUE(methods_ok);
    // A wrong count does not stop the test, so the comparison below can still name the file
    // concerned.
    EXPECT_EQ(res.found, static_cast<std::int64_t>(want.size())) << "chunk " << chunk;
    EXPECT_EQ(res.read_errors, 0);
    // Item by item, so that a difference names the file.
    for (std::size_t i = 0; i < std::max(got.size(), expect.size()); ++i) {
      // The loop runs to the longer list, so a missing find and a surplus one both show up against
      // "(nothing)".
      const std::string g = i < got.size() ? got[i] : "(nothing)";
      const std::string e = i < expect.size() ? expect[i] : "(nothing)";
      EXPECT_EQ(g, e) << "chunk " << chunk << ", file " << i << ": "
                      << (i < spec.files.size() ? spec.files[i].label : "");
      // One missing or extra find shifts all later ones, so only the first difference means
      // anything. The next chunk size is still scanned.
      if (g != e) break;
    }
  }
}

}  // namespace
}  // namespace pixelfund
