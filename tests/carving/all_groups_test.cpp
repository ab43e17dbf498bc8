// One medium holding a file of every signature group (and every TIFF-based
// RAW flavour) between random filler: one deep scan finds each at its
// offset with its size, status and extension, and every open-ended find
// ends where the next find starts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carving/carve.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/carving/fmt_fixtures.h"
#include "tests/carving/tiff_builder.h"
#include "tests/support/fake_device.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tools/medium_tool.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

// One file placed on the medium and the find expected for it.
struct Planted {
  std::string label;
  Bytes data;
  std::string ext;
  FindStatus status;        // ok or open
  std::int64_t offset = 0;  // filled in when placed
  // Size of the find; -1: the whole file ("ok"), or up to the next find
  // ("open").
  std::int64_t size = -1;
};

std::string describe(std::int64_t off, std::int64_t size, const std::string& ext,
                     FindStatus status) {
  return std::to_string(off) + " " + std::to_string(size) + " " + ext + " " + testing::status_name(status);
}

class AllGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const std::vector<std::string> src = {"-size", "48x32", "plasma:fractal", "-seed", "5"};
    auto im = [&](const std::string& name, std::vector<std::string> extra = {}) {
      std::vector<std::string> args = src;
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back("{out}");
      Bytes b = testing::tool_picture("convert", args, name, &why);
      if (b.empty()) missing = why;
      return b;
    };
    auto vips = [&](const std::string& name) {
      const Bytes png = im("src.png");
      testing::TempDir dir;
      testing::write_file(dir.file("src.png"), png);
      Bytes b = testing::tool_picture("vips", {"copy", dir.file("src.png"), "{out}"}, name, &why);
      if (b.empty()) missing = why;
      return b;
    };
    jpeg = im("a.jpg", {"-quality", "85"});
    png = im("a.png");
    gif = im("a.gif");
    bmp = im("a.bmp");
    psd = im("a.psd", {"-depth", "8", "-compress", "RLE"});
    psb = im("a.psb", {"-depth", "8"});
    webp = vips("a.webp");
    heic = vips("a.heic");
    avif = vips("a.avif");
  }

  // The plan: every group and flavour, in this order, each at the next
  // sector boundary behind the previous file and some filler.
  std::vector<Planted> plan() const {
    std::vector<Planted> p;
    p.push_back({"jpeg", jpeg, "jpg", FindStatus::ok});
    p.push_back({"png", png, "png", FindStatus::ok});
    p.push_back({"gif", gif, "gif", FindStatus::ok});
    p.push_back({"bmp", bmp, "bmp", FindStatus::ok});
    p.push_back({"webp", webp, "webp", FindStatus::ok});
    p.push_back({"tif", testing::tiff_flavour("tif", ""), "tif", FindStatus::ok});
    p.push_back({"tif big-endian", testing::tiff_flavour("tif", "", 900, false), "tif", FindStatus::ok});
    p.push_back({"cr2", testing::tiff_flavour("cr2", "Canon"), "cr2", FindStatus::ok});
    p.push_back({"dng", testing::tiff_flavour("dng", "Leica Camera AG"), "dng", FindStatus::ok});
    // The Olympus headers "IIRO" and "IIRS": the signature holds the first
    // IFD offset 8.
    for (std::uint16_t magic : {0x4F52, 0x5352}) {
      testing::TiffBuilder b(true, magic);
      b.first_ifd(8);
      b.ifd(8, {testing::TiffTag::shorts(testing::tiff_tag::IMAGE_WIDTH, {64}),
                testing::TiffTag::longs(testing::tiff_tag::STRIP_OFFSETS, {512}),
                testing::TiffTag::longs(testing::tiff_tag::STRIP_BYTE_COUNTS, {800})});
      b.put(512, filler(800, 0x41));
      p.push_back({magic == 0x4F52 ? "orf IIRO" : "orf IIRS", b.bytes(), "orf", FindStatus::ok});
    }
    p.push_back({"rw2", testing::tiff_flavour("rw2", "Panasonic"), "rw2", FindStatus::open});
    p.push_back({"rwl", testing::tiff_flavour("rw2", "LEICA"), "rwl", FindStatus::open});
    const std::pair<const char*, const char*> makes[] = {
        {"nef", "NIKON CORPORATION"}, {"nrw", "NIKON COOLPIX P7000"},
        {"arw", "SONY"}, {"pef", "PENTAX Corporation"}, {"pef", "RICOH IMAGING"},
        {"srw", "SAMSUNG"}, {"orf", "OM Digital Solutions"}, {"3fr", "Hasselblad"},
        {"iiq", "Phase One"}, {"mos", "Leaf"}, {"erf", "SEIKO EPSON CORP."},
        {"dcr", "KODAK"}, {"dcr", "Eastman Kodak Company"}, {"mef", "Mamiya"}};
    for (auto [ext, make] : makes)
      p.push_back({std::string("make ") + make, testing::tiff_flavour("raw", make), ext, FindStatus::ok});
    p.push_back({"tif with a camera make", testing::tiff_flavour("tif", "NIKON"), "tif", FindStatus::ok});
    p.push_back({"heic", heic, "heic", FindStatus::ok});
    p.push_back({"avif", avif, "avif", FindStatus::ok});
    p.push_back({"heif", heif_file("mif1", {"miaf"}), "heif", FindStatus::ok});
    p.push_back({"heif without data", cat({ftyp("mif1", {"miaf"}), box("meta", 300)}),
                 "heif", FindStatus::open});
    p.push_back({"cr3", cr3_file(5000), "cr3", FindStatus::ok});
    // A RAF whose stored parts hold a JPEG at a sector boundary: the RAF is
    // complete, so the JPEG inside it is no find of its own.
    {
      Bytes raf = raf_file({{512, 512 + std::uint32_t(jpeg.size())}, {100, 300}}, 1024 + jpeg.size());
      std::copy(jpeg.begin(), jpeg.end(), raf.begin() + 1024);
      p.push_back({"raf", raf, "raf", FindStatus::ok});
    }
    // A CRW with a JPEG preview one sector in: the preview is found and
    // ends the open CRW find at its start.
    {
      Bytes crw = crw_file(512);
      p.push_back({"crw", crw, "crw", FindStatus::open});
      p.push_back({"jpeg in crw", cat({jpeg, filler(3000, 0x41)}), "jpg", FindStatus::ok,
                   0, std::int64_t(jpeg.size())});
    }
    p.push_back({"crw then mrw", crw_file(600), "crw", FindStatus::open});
    p.push_back({"mrw", mrw_file(2000, 4000), "mrw", FindStatus::open});
    p.push_back({"psd", psd, "psd", FindStatus::ok});
    p.push_back({"psb", psb, "psb", FindStatus::ok});
    p.push_back({"psd of unknown compression", psd_file({.compression = 5, .data_len = 3000}),
                 "psd", FindStatus::open});
    // Last: an open find that only the end of the medium ends.
    p.push_back({"x3f", x3f_file(0x30000, 5000), "x3f", FindStatus::open});
    return p;
  }

  std::string missing;
  Bytes jpeg, png, gif, bmp, webp, heic, avif, psd, psb;
};

TEST_F(AllGroupsTest, OneScanFindsEveryFile) {
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<Planted> files = plan();

  tools::MediumSpec spec;
  spec.filler = tools::Filler::random;
  spec.seed = 20240607;
  std::int64_t at = 8192;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Planted& f = files[i];
    const bool inside_crw = f.label == "jpeg in crw";
    if (inside_crw) at = files[i - 1].offset + 512;  // one sector into the CRW
    f.offset = at;
    spec.files.push_back({.offset = at, .data = f.data, .label = f.label});
    const std::int64_t end = at + std::int64_t(f.data.size());
    // A picture's cluster slack: without it random bytes behind an ISO base
    // media file could read as one more box.
    if (f.ext == "heic" || f.ext == "heif" || f.ext == "avif" || f.ext == "cr3")
      spec.files.push_back({.offset = end, .data = Bytes(16, 0), .label = "slack"});
    at = tools::align_up(end + 16 + 700 + 97 * std::int64_t(i), 512);
  }
  spec.size = at + 3000;

  std::string want;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Planted& f = files[i];
    std::int64_t size = f.size;
    if (size < 0)
      size = f.status == FindStatus::ok ? std::int64_t(f.data.size())
                              : (i + 1 < files.size() ? files[i + 1].offset : spec.size) - f.offset;
    want += describe(f.offset, size, f.ext, f.status) + "  # " + f.label + "\n";
  }

  // One line per find, so that a failure shows every difference.
  auto scan = [&](MediumReader& r, std::int64_t chunk) {
    std::string got;
    std::int64_t n = 0;
    CarveOptions opts;
    opts.chunk = chunk;
    opts.emit = [&](FoundItem it) {
      std::string label;
      std::optional<SigGroup> group;
      for (const auto& f : files)
        if (f.offset == it.offset) {
          label = f.label;
          group = SIG_RE.match(f.data, 0);
        }
      EXPECT_EQ(it.method, FindMethod::carve);
      // It carries the group its signature matched: its row of FORMATS.
      EXPECT_TRUE(it.format.has_value()) << label;
      EXPECT_EQ(it.format, group) << label;
      // Named where it is found: the list and the recovery use this name.
      EXPECT_EQ(it.name, carved_name(it.offset, it.ext));
      got += describe(it.offset, it.size, it.ext, it.status) + "  # " + label + "\n";
      ++n;
    };
    const CarveResult res = carve(r, opts);
    EXPECT_EQ(res.found, n);
    EXPECT_EQ(res.read_errors, 0);
    return got;
  };

  // Through the raw reader over a medium file, and over memory in chunks
  // small enough that files straddle chunk boundaries.
  testing::TempDir dir;
  tools::write_medium(dir.file("medium.img"), spec);
  {
    RawReader r(dir.file("medium.img"));
    EXPECT_EQ(scan(r, 8 * MB), want);
  }
  {
    BytesReader r(tools::build_medium(spec));
    EXPECT_EQ(scan(r, 4096), want);
  }
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

using namespace testing::fmt2;

// Offsets of the 8-byte chunk headers of a PNG.
std::vector<std::int64_t> png_chunk_headers(const Bytes& png) {
  std::vector<std::int64_t> at;
  for (std::size_t p = 8; p + 8 <= png.size();) {
    at.push_back(static_cast<std::int64_t>(p));
    const std::uint32_t len = std::uint32_t(png[p]) << 24 | std::uint32_t(png[p + 1]) << 16 |
                              std::uint32_t(png[p + 2]) << 8 | png[p + 3];
    p += 12 + std::size_t{len};
  }
  return at;
}

// Offset of the row-length table of a PSD's composite image (RLE).
std::int64_t psd_row_table(const Bytes& psd) {
  std::size_t pos = 26;
  for (int section = 0; section < 3 && pos + 4 <= psd.size(); ++section)
    pos += 4 + (std::size_t(psd[pos]) << 24 | std::size_t(psd[pos + 1]) << 16 |
                std::size_t(psd[pos + 2]) << 8 | psd[pos + 3]);
  return static_cast<std::int64_t>(pos + 2);
}

TEST(UnreadableBodyTest, AFindOfEachFormatOverOneUnreadableSector) {
  // A picture of each format with one unreadable sector in the middle of
  // its body, scanned through a device that fails there. Parsers that step
  // over the body unread (by a length in the header, a chunk or box length,
  // strip offsets) or that step over unreadable entropy data (JPEG) measure
  // the whole file, which is then listed "partial". Formats whose structure
  // runs through the body cannot be followed past it and lose the picture:
  // GIF (a length byte every 256 bytes), a PNG whose hole holds a chunk
  // header, a PSD whose hole holds the row lengths it adds up. Finds whose
  // end is estimated stay "open".
  std::string why, missing;
  const std::vector<std::string> src = {"-size", "320x240", "plasma:fractal", "-seed", "11"};
  auto im = [&](const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = src;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("{out}");
    Bytes b = testing::tool_picture("convert", args, name, &why);
    if (b.empty()) missing += why + " ";
    return b;
  };
  auto vips = [&](const std::string& name) {
    const Bytes png = im("src.png");
    testing::TempDir dir;
    testing::write_file(dir.file("src.png"), png);
    Bytes b = testing::tool_picture("vips", {"copy", dir.file("src.png"), "{out}"}, name, &why);
    if (b.empty()) missing += why + " ";
    return b;
  };
  struct Case {
    std::string name;
    Bytes data;
    FindStatus want;  // status of the find at the picture's offset
    bool cut = false;  // the find ends at the bad sector
    double where = 0.5;  // the bad sector's place in the file
    std::int64_t bad = 0;  // its offset, worked out below
  };
  std::vector<Case> cases = {
      {"jpeg", im("a.jpg", {"-quality", "90"}), FindStatus::partial},
      {"progressive jpeg", im("p.jpg", {"-interlace", "Plane"}), FindStatus::partial},
      {"png", im("a.png"), FindStatus::partial},
      {"png, over a chunk header", im("a.png"), FindStatus::partial, true},
      {"gif", im("a.gif"), FindStatus::partial, true},
      {"bmp", im("a.bmp"), FindStatus::partial},
      {"tif", im("a.tif", {"-compress", "none"}), FindStatus::partial},
      // The composite image of ImageMagick's PSD begins in the middle, behind
      // the layer's copy.
      {"psd", im("a.psd", {"-depth", "8", "-compress", "RLE"}), FindStatus::partial, false, 0.75},
      {"psd, over the row lengths", im("a.psd", {"-depth", "8", "-compress", "RLE"}), FindStatus::partial, true},
      {"webp", vips("a.webp"), FindStatus::partial},
      {"heic", vips("a.heic"), FindStatus::partial},
      {"avif", vips("a.avif"), FindStatus::partial},
      {"cr3", cr3_file(200000), FindStatus::partial},
      {"raf", raf_file({{512, 100000}, {100512, 100000}}, 200512), FindStatus::partial},
      {"mrw", mrw_file(2000, 200000), FindStatus::open},
      {"x3f", x3f_file(0x30000, 200000), FindStatus::open},
  };
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (Case& c : cases) {
    const auto n = static_cast<std::int64_t>(c.data.size());
    std::int64_t bad = static_cast<std::int64_t>(static_cast<double>(n) * c.where) / 512 * 512;
    if (c.name == "png") {
      // A sector of the middle that holds no chunk header.
      const auto heads = png_chunk_headers(c.data);
      auto holds_header = [&](std::int64_t s) {
        for (std::int64_t h : heads)
          if (h + 8 > s && h < s + 512) return true;
        return false;
      };
      while (holds_header(bad)) bad += 512;
    } else if (c.name == "png, over a chunk header") {
      const auto heads = png_chunk_headers(c.data);
      bad = heads[heads.size() / 2] / 512 * 512;
    } else if (c.name == "psd, over the row lengths") {
      bad = psd_row_table(c.data) / 512 * 512;
    }
    c.bad = bad;
  }
  const std::int64_t at = 64 * 1024;
  for (const Case& c : cases) {
    testing::MediumBuilder m(4 * MB, 0);
    m.random_fill(5);
    m.place(at, c.data);
    m.place(at + static_cast<std::int64_t>(c.data.size()), Bytes(4096, 0));
    auto bytes = std::make_shared<const Bytes>(m.bytes());
    testing::FakeDevice dev(bytes);
    dev.fail_range(at + c.bad, at + c.bad + 512);
    CarveOptions o;
    std::optional<FindStatus> got;  // none: no find at the picture's offset
    std::int64_t size = -1;
    o.emit = [&](FoundItem it) {
      if (it.offset == at) {
        got = it.status;
        size = it.size;
      }
    };
    carve(dev, o);
    EXPECT_EQ(got, std::optional<FindStatus>(c.want)) << c.name << ", " << c.data.size() << " bytes, bad sector at " << c.bad;
    if (c.want == FindStatus::partial) {
      EXPECT_EQ(size, c.cut ? c.bad : static_cast<std::int64_t>(c.data.size())) << c.name;
    }
  }
}

}  // namespace
}  // namespace pixelfund
