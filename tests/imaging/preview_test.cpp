#include "imaging/preview.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/errors.h"
#include "media/startup.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"

namespace pixelfund {
namespace {

using testing::TempDir;
using tools::SyntheticJpeg;
using tools::synthetic_jpeg;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filler(std::size_t n, std::uint8_t b = 0x11) { return Bytes(n, b); }

// The head of a little-endian TIFF file, as a RAW file starts.
Bytes tiff_head() { return {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// The JPEG with the code of its first start-of-frame marker replaced.
Bytes with_sof(Bytes jpeg, std::uint8_t code) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    if (jpeg[pos + 1] >= 0xC0 && jpeg[pos + 1] <= 0xCF && jpeg[pos + 1] != 0xC4) {
      jpeg[pos + 1] = code;
      return jpeg;
    }
    pos += 2 + ((jpeg[pos + 2] << 8) | jpeg[pos + 3]);
  }
  ADD_FAILURE() << "no SOF";
  return jpeg;
}

Bytes jpeg_of(std::size_t entropy, std::uint64_t seed, bool progressive = false) {
  SyntheticJpeg s;
  s.entropy_size = entropy;
  s.seed = seed;
  s.progressive = progressive;
  s.scans = progressive ? 3 : 1;
  return synthetic_jpeg(s);
}

// ---- _jpeg_sof ----

TEST(JpegSof, WalksSegmentsToTheFirstFrameMarker) {
  Bytes base = jpeg_of(500, 1);
  EXPECT_EQ(_jpeg_sof(base), 0xC0);
  EXPECT_EQ(_jpeg_sof(jpeg_of(500, 1, true)), 0xC2);
  EXPECT_EQ(_jpeg_sof(with_sof(base, 0xC3)), 0xC3);
  EXPECT_EQ(_jpeg_sof(cat({filler(7), base}), 7), 0xC0);

  const Bytes soi{0xFF, 0xD8};
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case none_cases[] = {
      {"empty", {}},
      {"only SOI", soi},
      {"SOF with 3 bytes left", cat({soi, {0xFF, 0xC0, 0x00}})},
      {"SOS before SOF", cat({soi, {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xC0, 0x00, 0x11}})},
      {"EOI before SOF", cat({soi, {0xFF, 0xD9, 0x00, 0x02, 0xFF, 0xC0, 0x00, 0x11}})},
      {"length 0 lands on the length field", cat({soi, {0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11}})},
      {"length 1 lands on the length field", cat({soi, {0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0, 0x00, 0x11}})},
      {"no marker byte", cat({soi, {0x12, 0xC0, 0x00, 0x11}})},
      {"length beyond the data", cat({soi, {0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11}})},
  };
  for (const Case& c : none_cases) EXPECT_EQ(_jpeg_sof(c.data), std::nullopt) << c.what;
  EXPECT_EQ(_jpeg_sof(soi, 5), std::nullopt);  // offset beyond the data
}

// ---- find_embedded_jpeg ----

TEST(EmbeddedJpeg, LongestDisplayableWinsWhateverTheOrder) {
  Bytes thumb = jpeg_of(800, 2);                    // baseline
  Bytes preview = jpeg_of(6000, 3, true);           // progressive, longer
  Bytes lossless = with_sof(jpeg_of(20000, 4), 0xC3);  // longest, not for display
  Bytes arith = with_sof(jpeg_of(20000, 5), 0xC9);
  for (bool thumb_first : {true, false}) {
    Bytes raw = thumb_first ? cat({tiff_head(), filler(100), thumb, filler(33), preview, filler(9), lossless})
                            : cat({tiff_head(), lossless, filler(100), preview, filler(33), thumb, arith});
    auto got = find_embedded_jpeg(raw);
    ASSERT_TRUE(got) << thumb_first;
    EXPECT_EQ(*got, preview) << thumb_first;
  }
  EXPECT_EQ(find_embedded_jpeg(cat({tiff_head(), lossless, arith})), std::nullopt);
  EXPECT_EQ(find_embedded_jpeg(Bytes{}), std::nullopt);
  EXPECT_EQ(find_embedded_jpeg(filler(5000, 0xFF)), std::nullopt);
}

TEST(EmbeddedJpeg, EqualSizesGiveTheLowestOffsetAndDamagedCandidatesAreSkipped) {
  Bytes a = jpeg_of(3000, 10), b = jpeg_of(3000, 11);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_NE(a, b);
  // A start signature with a frame header but nothing a parser can follow,
  // and a JPEG whose header segment is cut.
  Bytes broken{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF};
  Bytes cut(a.begin(), a.begin() + 40);
  auto got = find_embedded_jpeg(cat({broken, filler(10), cut, filler(10), a, filler(50), b}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
}

TEST(EmbeddedJpeg, OnlyTheFirst301SignatureHitsAreExamined) {
  // Hit 0 is a small valid JPEG, hits 1..N are bare signatures.
  Bytes small = jpeg_of(300, 20);
  Bytes big = jpeg_of(5000, 21);
  const Bytes sig{0xFF, 0xD8, 0xFF, 0xE0};
  auto build = [&](int bare) {
    Bytes raw = cat({tiff_head(), small});
    for (int i = 0; i < bare; ++i) raw.insert(raw.end(), sig.begin(), sig.end());
    return cat({raw, big});
  };
  // big is hit number 301 (the 302nd): not found.
  auto capped = find_embedded_jpeg(build(300));
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, small);
  // One fewer bare signature: big is hit number 300 and wins.
  auto last = find_embedded_jpeg(build(299));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, big);
}

TEST(EmbeddedJpeg, JpegCutShortIsTakenAsFarAsMeasured) {
  // A progressive JPEG broken off behind its first scan, where the next
  // JPEG begins: the parser measures it as "partial" up to there, and it is
  // still the longest.
  Bytes big = jpeg_of(20000, 30, true);
  std::size_t sos = 0;
  while (!(big[sos] == 0xFF && big[sos + 1] == 0xDA)) ++sos;
  std::size_t next = sos + 2;
  while (!(big[next] == 0xFF && big[next + 1] == 0xC4)) ++next;
  Bytes head(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(next));
  Bytes thumb = jpeg_of(500, 31);
  ASSERT_GT(head.size(), thumb.size());
  auto got = find_embedded_jpeg(cat({tiff_head(), head, thumb}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), head.size());
  EXPECT_EQ(*got, head);
}

// ---- read_item_bytes ----

FoundItem carve_item(std::int64_t offset, std::int64_t size, const std::string& ext = "jpg") {
  return FoundItem::carved(offset, size, ext, FindStatus::ok);
}

// A filesystem find without runs of its own, read through the library by
// `read` (offset and count in its content).
using FileRead = std::function<Bytes(std::int64_t, std::int64_t)>;
struct FileReadVolume final : FsVolume {
  explicit FileReadVolume(FileRead r) : read(std::move(r)) {}
  MediumReader* medium() const override { return nullptr; }
  Bytes read_file(std::uint64_t, std::int64_t off, std::int64_t n) override { return read(off, n); }
  FileRead read;
};
void read_by(FoundItem& it, FileRead read) {
  auto content = std::make_shared<FsContent>();
  content->volume = std::make_shared<FileReadVolume>(std::move(read));
  content->kind = ContentKind::library;
  it.fs_content = content;
}

TEST(ReadItemBytes, DeepScanFindsAreOneDirectReadCutBySizeLimitAndMedium) {
  Bytes medium(1000);
  for (std::size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<std::uint8_t>(i * 7);
  BytesReader inner(medium);
  testing::FaultyReader r(inner);
  struct Case {
    std::int64_t offset, size, limit;
    std::size_t want;
  };
  const Case cases[] = {{100, 0, 50, 0}, {100, 300, 50, 50}, {100, 30, 50, 30}, {900, 500, 1000, 100}};
  for (const Case& c : cases) {
    Bytes got = read_item_bytes(carve_item(c.offset, c.size), &r, c.limit);
    ASSERT_EQ(got.size(), c.want) << c.offset << " " << c.size;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), medium.begin() + c.offset));
  }
  // One read per find; the empty find asks nothing.
  EXPECT_EQ(r.calls(), 3);
}

TEST(ReadItemBytes, UnreadableSectorsReadAsZerosAsTheRecoverySavesThem) {
  // The bytes as the recovery saves the find: zeros for the sectors that
  // cannot be read, the medium's bytes around them; a find of which nothing
  // reads fails with the reader's error.
  Bytes medium(4096);
  for (std::size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    std::pair<std::int64_t, std::int64_t> fail;
    std::int64_t offset, size;
    std::pair<std::int64_t, std::int64_t> zeros;  // on the medium; {0, 0}: none, or it throws
    bool throws;
  };
  const Case cases[] = {
      {{1500, 1510}, 1024, 2048, {1024, 1536}, false},  // the sector of 1500
      {{2100, 2101}, 1024, 2048, {2048, 2560}, false},
      {{3000, 3001}, 1024, 1024, {0, 0}, false},  // behind the find
      {{0, 4096}, 1024, 2048, {0, 0}, true},
  };
  for (const Case& c : cases) {
    BytesReader inner(medium);
    testing::FaultyReader r(inner);
    r.fail_range(c.fail.first, c.fail.second);
    if (c.throws) {
      EXPECT_THROW(read_item_bytes(carve_item(c.offset, c.size), &r, 8192), OsError);
      continue;
    }
    Bytes want(medium.begin() + c.offset, medium.begin() + c.offset + c.size);
    for (std::int64_t a = c.zeros.first; a < c.zeros.second; ++a) want[static_cast<std::size_t>(a - c.offset)] = 0;
    EXPECT_EQ(read_item_bytes(carve_item(c.offset, c.size), &r, 8192), want) << c.fail.first;
  }

  // A filesystem find: its file read fails on one sector of the file.
  FoundItem it;
  it.method = FindMethod::fs;
  it.size = 5 * MB;
  const std::int64_t bad = 4 * MB + 4096;
  const FileRead fs = [&](std::int64_t off, std::int64_t n) {
    if (off < bad + 512 && off + n > bad) throw OsError(EIO, "read");
    n = std::max<std::int64_t>(0, std::min(n, it.size - off));
    Bytes b(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((off + i) % 251 + 1);
    return b;
  };
  read_by(it, fs);
  const Bytes got = read_item_bytes(it, nullptr, 48 * MB);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(5 * MB));
  for (std::int64_t i = 0; i < 5 * MB; ++i) {
    const std::uint8_t want = i >= bad && i < bad + 512 ? 0 : static_cast<std::uint8_t>(i % 251 + 1);
    if (got[static_cast<std::size_t>(i)] != want) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
}

TEST(ReadItemBytes, FilesystemFindsAreReadIn4MiBPiecesUntilAnEmptyRead) {
  struct Call {
    std::int64_t off, n;
  };
  FoundItem it;
  it.method = FindMethod::fs;
  it.size = 9 * MB;
  std::vector<Call> calls;
  std::int64_t content = 9 * MB;
  const FileRead fs = [&](std::int64_t off, std::int64_t n) {
    calls.push_back({off, n});
    std::int64_t k = std::max<std::int64_t>(0, std::min(n, content - off));
    return Bytes(static_cast<std::size_t>(k), static_cast<std::uint8_t>(off / MB));
  };
  read_by(it, fs);
  Bytes got = read_item_bytes(it, nullptr, 48 * MB);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(9 * MB));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].off, 0);
  EXPECT_EQ(calls[0].n, 4 * MB);
  EXPECT_EQ(calls[1].off, 4 * MB);
  EXPECT_EQ(calls[1].n, 4 * MB);
  EXPECT_EQ(calls[2].off, 8 * MB);
  EXPECT_EQ(calls[2].n, 1 * MB);
  EXPECT_EQ(got[4 * MB], 4);

  // Content ends early: what was read so far.
  calls.clear();
  content = 5 * MB + 3;
  EXPECT_EQ(read_item_bytes(it, nullptr, 48 * MB).size(), static_cast<std::size_t>(5 * MB + 3));
  EXPECT_EQ(calls.size(), 3u);

  // A size of 0 reads nothing; a filesystem find is read through its file
  // without a medium reader.
  calls.clear();
  it.size = 0;
  EXPECT_TRUE(read_item_bytes(it, nullptr, 48 * MB).empty());
  EXPECT_TRUE(calls.empty());
  it.size = 10;
  EXPECT_EQ(read_item_bytes(it, nullptr, 48 * MB).size(), 10u);

  // Short pieces are followed by the next read at the new end.
  std::vector<std::int64_t> offs;
  Bytes pieces = _read_in_pieces(
      [&](std::int64_t off, std::int64_t n) {
        offs.push_back(off);
        return Bytes(static_cast<std::size_t>(std::min<std::int64_t>(n, 3)), 1);
      },
      8);
  EXPECT_EQ(pieces.size(), 8u);
  EXPECT_EQ(offs, (std::vector<std::int64_t>{0, 3, 6}));

  // Errors of the file read reach the caller.
  read_by(it, [](std::int64_t, std::int64_t) -> Bytes { throw OsError(EIO, "read"); });
  EXPECT_THROW(read_item_bytes(it, nullptr, 48 * MB), OsError);
}

// ---- make_preview ----

StartupState image_state(bool heif) {
  StartupState s;
  s.IMAGE_OK = true;
  s.HEIF_OK = heif;
  return s;
}

class Preview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_decoding();
    dir_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    files_.clear();
  }

  // A picture file made once per test program by ImageMagick: `args` sit
  // between "convert" and the output name, `prefix` before the latter.
  static const Bytes& made(const std::string& name, const std::vector<std::string>& args,
                           const std::string& prefix = "") {
    auto it = files_.find(name);
    if (it != files_.end()) return it->second;
    std::string convert = testing::find_program("convert");
    if (convert.empty()) throw std::runtime_error("convert missing");
    std::vector<std::string> argv{convert};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(prefix + dir_->file(name));
    std::string out;
    if (testing::run_program(argv, &out) != 0) throw std::runtime_error("convert failed: " + out);
    return files_[name] = testing::read_file(dir_->file(name));
  }

  static const Bytes& made(const struct FormatCase& c);

  static TempDir* dir_;
  static std::map<std::string, Bytes> files_;
};
TempDir* Preview::dir_ = nullptr;
std::map<std::string, Bytes> Preview::files_;

PreviewResult preview_of(const Bytes& file, const std::string& ext, PreviewBox box = {}) {
  BytesReader r(file);
  return make_preview(carve_item(0, static_cast<std::int64_t>(file.size()), ext), &r, box);
}

// The box of the window at its opening size: wider than high.
constexpr PreviewBox kWideBox{360, 220};

struct FormatCase {
  const char* name;
  std::vector<std::string> args;
  const char* ext;
  int w, h;        // in the square box of PREVIEW_PX
  int wide_w, wide_h;  // in kWideBox
  int channels;
  const char* info;
};

const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {"big.jpg", {"-size", "6000x4000", "xc:red"}, "jpg", 360, 240, 330, 220, 3, "6000 × 4000 Pixel"},
      {"wide.jpg", {"-size", "5000x700", "xc:blue"}, "jpg", 360, 50, 360, 50, 3, "5000 × 700 Pixel"},
      {"tall.jpg", {"-size", "1000x3000", "xc:blue"}, "jpg", 120, 360, 73, 220, 3, "1000 × 3000 Pixel"},
      {"small.png", {"-size", "300x200", "xc:red", "PNG24:"}, "png", 300, 200, 300, 200, 3, "300 × 200 Pixel"},
      {"pal.png", {"-size", "30x20", "xc:red", "-type", "Palette", "PNG8:"}, "png", 30, 20, 30, 20, 4,
       "30 × 20 Pixel"},
      {"grey.png", {"-size", "40x20", "xc:gray50", "-type", "Grayscale"}, "png", 40, 20, 40, 20, 3,
       "40 × 20 Pixel"},
      {"greya.png", {"-size", "40x20", "xc:#80808080", "-type", "GrayscaleAlpha"}, "png", 40, 20, 40, 20, 4,
       "40 × 20 Pixel"},
      {"tall.png", {"-size", "500x1000", "gradient:", "PNG24:"}, "png", 180, 360, 110, 220, 3,
       "500 × 1000 Pixel"},
      {"cmyk.jpg", {"-size", "40x20", "xc:red", "-colorspace", "CMYK"}, "jpg", 40, 20, 40, 20, 3, "40 × 20 Pixel"},
      {"anim.gif", {"-size", "720x90", "xc:red"}, "gif", 360, 45, 360, 45, 4, "720 × 90 Pixel"},
      {"a.webp", {"-size", "64x32", "xc:red"}, "webp", 64, 32, 64, 32, 3, "64 × 32 Pixel"},
      {"big.webp", {"-size", "2000x1000", "plasma:fractal"}, "webp", 360, 180, 360, 180, 3, "2000 × 1000 Pixel"},
      {"tall.webp", {"-size", "1000x2000", "plasma:fractal"}, "webp", 180, 360, 110, 220, 3,
       "1000 × 2000 Pixel"},
      {"a.tif", {"-size", "64x32", "xc:red"}, "tif", 64, 32, 64, 32, 3, "64 × 32 Pixel"},
      {"big.tif", {"-size", "1500x1000", "gradient:red-blue", "-compress", "lzw"}, "tif", 360, 240, 330, 220, 3,
       "1500 × 1000 Pixel"},
      {"a.bmp", {"-size", "900x600", "gradient:", "-type", "TrueColor"}, "bmp", 360, 240, 330, 220, 3,
       "900 × 600 Pixel"},
      {"a.psd", {"-size", "90x60", "xc:green"}, "psd", 90, 60, 90, 60, 3, "90 × 60 Pixel"},
      // PNG bytes of a find named .jpg: the bytes decide.
      {"png-as.png", {"-size", "50x40", "xc:red", "PNG24:"}, "jpg", 50, 40, 50, 40, 3, "50 × 40 Pixel"},
  };
  return cases;
}

// The picture file of a case, made by ImageMagick once per test program.
const Bytes& Preview::made(const FormatCase& c) {
  std::vector<std::string> args = c.args;
  std::string prefix;
  if (!args.empty() && args.back().back() == ':') {  // output format prefix
    prefix = args.back();
    args.pop_back();
  }
  return made(c.name, args, prefix);
}

// In the square box and in one wider than high: the largest size that fits
// with the aspect ratio kept (one side fills the box), never enlarged.
TEST_F(Preview, PicturesOfEachFormatFitTheBoxWithTheirHeaderSize) {
  StartupOverride on(image_state(true));
  for (const FormatCase& c : format_cases()) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wide ? " in 360 × 220" : " in 360 × 360"));
      const int w = wide ? c.wide_w : c.w, h = wide ? c.wide_h : c.h;
      PreviewResult res = wide ? preview_of(made(c), c.ext, kWideBox) : preview_of(made(c), c.ext);
      ASSERT_TRUE(res.img) << res.info;
      EXPECT_EQ(res.img->width, w);
      EXPECT_EQ(res.img->height, h);
      EXPECT_EQ(res.img->channels, c.channels);
      EXPECT_EQ(res.img->pixels.size(), static_cast<std::size_t>(w) * h * c.channels);
      EXPECT_EQ(res.info, c.info);
    }
  }
}

// Through the decoding helper every format gives the same picture, pixel
// for pixel, and the same text.
TEST_F(Preview, ThroughTheHelperPicturesAreTheSame) {
  StartupOverride on(image_state(true));
  HelperLaunch launch;
  launch.executable = PIXELFUND_DECODE_TEST_HELPER;
  auto helper = std::make_shared<DecodeHelper>(launch);
  const PreviewBox boxes[] = {PreviewBox{}, kWideBox};
  std::vector<PreviewResult> here;
  for (const PreviewBox& box : boxes)
    for (const FormatCase& c : format_cases()) here.push_back(preview_of(made(c), c.ext, box));
  use_decode_helper(helper);
  std::size_t i = 0;
  for (const PreviewBox& box : boxes) {
    for (const FormatCase& c : format_cases()) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(box.width) + " × " + std::to_string(box.height));
      PreviewResult there = preview_of(made(c), c.ext, box);
      ASSERT_TRUE(there.img) << there.info;
      EXPECT_EQ(there.info, here[i].info);
      EXPECT_EQ(there.img->width, here[i].img->width);
      EXPECT_EQ(there.img->height, here[i].img->height);
      EXPECT_EQ(there.img->channels, here[i].img->channels);
      EXPECT_EQ(there.img->pixels, here[i].img->pixels);
      ++i;
    }
  }
  std::optional<pid_t> pid = helper->pid();
  use_decode_helper(nullptr);
  EXPECT_TRUE(pid);  // one helper served them all
}

// An APP1 EXIF segment holding only the orientation tag.
Bytes orientation_segment(std::uint16_t value) {
  const auto hi = static_cast<std::uint8_t>(value >> 8), lo = static_cast<std::uint8_t>(value);
  return tools::jpeg_segment(0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01,
                                         0x12, 0, 3, 0, 0, 0, 1, hi, lo, 0, 0, 0, 0, 0, 0});
}

// The box is that of the upright picture: a picture stored on its side
// fits it once turned (through libjpeg's decode and through libvips').
TEST_F(Preview, ExifOrientationTurnsThePictureButNotItsSizeText) {
  StartupOverride on(image_state(false));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* ext;
  };
  const Case files[] = {{"orient.jpg", {"-size", "6000x4000", "xc:green"}, "jpg"},
                        {"orient-cmyk.jpg", {"-size", "6000x4000", "xc:green", "-colorspace", "CMYK"}, "jpg"}};
  struct Fit {
    PreviewBox box;
    int w, h;  // upright
  };
  const Fit fits[] = {{{360, 360}, 240, 360}, {kWideBox, 147, 220}, {{220, 360}, 220, 330}, {{360, 60}, 40, 60}};
  for (const Case& f : files) {
    const Bytes turned = tools::insert_segments(made(f.name, f.args), orientation_segment(6));
    for (const Fit& c : fits) {
      SCOPED_TRACE(std::string(f.name) + " in " + std::to_string(c.box.width) + " × " + std::to_string(c.box.height));
      PreviewResult res = preview_of(turned, f.ext, c.box);
      ASSERT_TRUE(res.img) << res.info;
      EXPECT_EQ(res.img->width, c.w);
      EXPECT_EQ(res.img->height, c.h);
      EXPECT_EQ(res.info, "6000 × 4000 Pixel");
    }
  }
}

// The JPEG is decoded at least twice as wide as the box and twice as high
// (the box in the orientation the picture is stored in).
TEST(JpegReduction, LargestFactorKeepingTwiceTheBox) {
  struct Case {
    int w, h;
    PreviewBox box;
    int want;
  };
  const Case cases[] = {{6000, 4000, {360, 360}, 4},   {5000, 700, {360, 360}, 1},   {719, 5000, {360, 360}, 1},
                        {720, 720, {360, 360}, 1},     {1440, 1440, {360, 360}, 2},  {2879, 9000, {360, 360}, 2},
                        {12000, 9000, {360, 360}, 8},  {100000, 90000, {360, 360}, 8}, {6000, 4000, {100, 100}, 8},
                        // A box wider than high: each side against its own.
                        {6000, 4000, {360, 220}, 8},   {4000, 3000, {360, 220}, 4},  {3000, 4000, {360, 220}, 4},
                        {1440, 880, {360, 220}, 2},    {1439, 880, {360, 220}, 1},   {1440, 879, {360, 220}, 1},
                        {4000, 3000, {360, 60}, 4},    {6000, 4000, {60, 360}, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(_jpeg_reduction(c.w, c.h, c.box), c.want)
        << c.w << "x" << c.h << " in " << c.box.width << "x" << c.box.height;
}

TEST_F(Preview, HeifPicturesNeedThePlugin) {
  const Bytes& png = made("h.png", {"-size", "64x48", "xc:blue"});
  std::string enc = testing::find_program("heif-enc");
  FoundItem big = carve_item(0, 80 * MB + 1, "heic");
  BytesReader none(Bytes{});
  {
    StartupOverride off(image_state(false));
    for (const char* ext : {"heic", "heif", "avif"}) {
      BytesReader r(png);
      EXPECT_EQ(make_preview(carve_item(0, static_cast<std::int64_t>(png.size()), ext), &r).info,
                PREVIEW_NO_HEIF)
          << ext;
    }
    EXPECT_EQ(make_preview(big, &none).info, PREVIEW_NO_HEIF);
    // "hif" is not held back: its bytes decide (here a PNG).
    BytesReader r(png);
    PreviewResult hif = make_preview(carve_item(0, static_cast<std::int64_t>(png.size()), "hif"), &r);
    EXPECT_TRUE(hif.img);
    EXPECT_EQ(hif.info, "64 × 48 Pixel");
  }
  StartupOverride on(image_state(true));
  EXPECT_EQ(make_preview(big, &none).info, PREVIEW_TOO_LARGE);
  if (enc.empty() || !heif_loader_available()) GTEST_SKIP() << "no HEIF encoder or loader";
  ASSERT_EQ(testing::run_program({enc, "-o", dir_->file("h.heic"), dir_->file("h.png")}), 0);
  PreviewResult res = preview_of(testing::read_file(dir_->file("h.heic")), "heic");
  ASSERT_TRUE(res.img) << res.info;
  EXPECT_EQ(res.img->width, 64);
  EXPECT_EQ(res.img->height, 48);
  EXPECT_EQ(res.info, "64 × 48 Pixel");
}

TEST_F(Preview, FixedTextsComeBeforeAnyRead) {
  Bytes medium(100, 0);
  BytesReader inner(medium);
  testing::FaultyReader r(inner);
  {
    StartupOverride off(StartupState{});  // no decoding library
    PreviewResult res = make_preview(carve_item(0, 0, "jpg"), &r);
    EXPECT_FALSE(res.img);
    EXPECT_EQ(res.info, PREVIEW_NO_LIBRARY);
    EXPECT_NE(std::string(PREVIEW_NO_LIBRARY).find('\n'), std::string::npos);
  }
  {
    // libvips started but its helper did not: the helper's own text with
    // its failure kind, for every find, and nothing read or decoded here.
    StartupState no_helper;
    no_helper.decoder_error = LoadError{"DecoderStart", "Hilfsprozess meldet sich nicht"};
    StartupOverride off(no_helper);
    for (std::int64_t size : {0, 5000})
      EXPECT_EQ(make_preview(carve_item(0, size, "jpg"), &r).info,
                std::string(PREVIEW_NO_DECODER) + "\n(DecoderStart)");
  }
  StartupOverride on(image_state(false));
  for (const char* ext : {"jpg", "cr2", "heic"}) EXPECT_EQ(make_preview(carve_item(0, 0, ext), &r).info, "Leere Datei");
  EXPECT_EQ(make_preview(carve_item(0, 83886081, "jpg"), &r).info, "Datei zu groß für die Vorschau");
  EXPECT_EQ(r.calls(), 0);

  // Exactly the limit goes on to decoding (the medium ends long before).
  const Bytes& png = made("limit.png", {"-size", "20x10", "xc:red"});
  BytesReader pr(png);
  PreviewResult at = make_preview(carve_item(0, 83886080, "png"), &pr);
  EXPECT_TRUE(at.img) << at.info;
}

TEST_F(Preview, FailuresNameTheErrorType) {
  StartupOverride on(image_state(true));
  const Bytes& jpg = made("f.jpg", {"-size", "64x32", "xc:red"});
  BytesReader inner(jpg);
  testing::FaultyReader r(inner);
  r.fail_range(0, 10);
  PreviewResult res = make_preview(carve_item(0, static_cast<std::int64_t>(jpg.size()), "jpg"), &r);
  EXPECT_FALSE(res.img);
  EXPECT_EQ(res.info, "Vorschau nicht möglich – Datei vermutlich beschädigt\n(OsError)");

  PreviewResult junk = preview_of(filler(4000, 0x42), "png");
  EXPECT_FALSE(junk.img);
  EXPECT_EQ(junk.info, "Vorschau nicht möglich – Datei vermutlich beschädigt\n(DecodeError)");

  // A deep-scan find without a medium reader.
  EXPECT_EQ(make_preview(carve_item(0, 10, "jpg"), nullptr).info,
            "Vorschau nicht möglich – Datei vermutlich beschädigt\n(logic_error)");
}

TEST_F(Preview, RawFindsShowTheirLargestEmbeddedJpeg) {
  StartupOverride on(image_state(false));
  const Bytes& emb = made("emb.jpg", {"-size", "1620x1080", "xc:orange"});
  const Bytes& thumb = made("thumb.jpg", {"-size", "160x120", "xc:orange"});
  Bytes raw = cat({tiff_head(), filler(2000), thumb, filler(500), emb, with_sof(jpeg_of(200000, 40), 0xC3)});
  PreviewResult res = preview_of(raw, "cr2");
  ASSERT_TRUE(res.img) << res.info;
  EXPECT_EQ(res.info, "1620 × 1080 Pixel  ·  Eingebettete Vorschau");
  EXPECT_EQ(res.img->width, 360);
  EXPECT_EQ(res.img->height, 240);

  // Only a lossless JPEG, or none at all.
  EXPECT_EQ(preview_of(cat({tiff_head(), with_sof(jpeg_of(2000, 41), 0xC3)}), "nef").info,
            "Keine eingebettete Vorschau in dieser RAW-Datei gefunden");
  EXPECT_EQ(preview_of(cat({tiff_head(), filler(3000)}), "dng").info,
            "Keine eingebettete Vorschau in dieser RAW-Datei gefunden");
}

TEST_F(Preview, RawFindsAreSearchedInTheirFirst48MiBOnly) {
  StartupOverride on(image_state(false));
  const Bytes& emb = made("emb2.jpg", {"-size", "200x100", "xc:orange"});
  // A 120 MiB find: no size limit, only its first 48 MiB are read.
  testing::MediumBuilder mb(PREVIEW_RAW_SCAN + 4096);
  mb.place(0, tiff_head()).place(1000, emb);
  BytesReader inner(mb.bytes());
  testing::FaultyReader r(inner);
  PreviewResult res = make_preview(carve_item(0, 120 * MB, "arw"), &r);
  EXPECT_EQ(res.info, "200 × 100 Pixel  ·  Eingebettete Vorschau");
  EXPECT_EQ(r.bytes_requested(), PREVIEW_RAW_SCAN);

  // The JPEG begins just behind the first 48 MiB.
  testing::MediumBuilder late(PREVIEW_RAW_SCAN + 200000);
  late.place(0, tiff_head()).place(PREVIEW_RAW_SCAN, emb);
  BytesReader lr(late.bytes());
  EXPECT_EQ(make_preview(carve_item(0, 120 * MB, "arw"), &lr).info,
            "Keine eingebettete Vorschau in dieser RAW-Datei gefunden");
}

TEST_F(Preview, FilesystemFindsAreReadThroughTheirFileHandle) {
  StartupOverride on(image_state(false));
  const Bytes& png = made("fs.png", {"-size", "30x30", "xc:red"});
  FoundItem it;
  it.method = FindMethod::fs;
  it.size = static_cast<std::int64_t>(png.size());
  it.ext = "png";
  read_by(it, [&](std::int64_t off, std::int64_t n) {
    std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(n, static_cast<std::int64_t>(png.size()) - off));
    return Bytes(png.begin() + off, png.begin() + off + k);
  });
  PreviewResult res = make_preview(it, nullptr, {PREVIEW_PX, PREVIEW_PX});
  ASSERT_TRUE(res.img) << res.info;
  EXPECT_EQ(res.info, "30 × 30 Pixel");
}

// A filesystem find's name is no proof of its content: a PNG named .jpg,
// with the row its first bytes gave, is shown as the PNG it is; named .heic
// it is held back by its name while the HEIF decoder is missing, as any
// .heic file is. A deep-scan HEIF find is held back by its row.
TEST_F(Preview, FilesystemFindsAreDecodedAsTheirBytesSay) {
  const Bytes& png = made("fs-as.png", {"-size", "30x20", "xc:red"});
  auto fs_find = [&](const char* ext) {
    FoundItem it;
    it.method = FindMethod::fs;
    it.size = static_cast<std::int64_t>(png.size());
    it.ext = ext;
    it.format = SigGroup::png;
    read_by(it, [&](std::int64_t off, std::int64_t n) {
      std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(n, static_cast<std::int64_t>(png.size()) - off));
      return Bytes(png.begin() + off, png.begin() + off + k);
    });
    return it;
  };
  StartupOverride off(image_state(false));
  for (const char* ext : {"jpg", "gif", "tif"}) {
    PreviewResult res = make_preview(fs_find(ext), nullptr, {PREVIEW_PX, PREVIEW_PX});
    ASSERT_TRUE(res.img) << ext << ": " << res.info;
    EXPECT_EQ(res.info, "30 × 20 Pixel") << ext;
  }
  EXPECT_EQ(make_preview(fs_find("heic"), nullptr).info, PREVIEW_NO_HEIF);
  FoundItem heif = carve_item(0, static_cast<std::int64_t>(png.size()), "heic");
  heif.format = SigGroup::bmff;
  BytesReader r(png);
  EXPECT_EQ(make_preview(heif, &r).info, PREVIEW_NO_HEIF);
}

}  // namespace
}  // namespace pixelfund
