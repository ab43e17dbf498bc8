// The rows of FORMATS at work: a minimal header of each format is told to
// its row by the one matcher, and its label, its date reader and its
// preview route are the ones taken; the looser file beginnings tell a file
// but not the deep scan; the matcher never reads past the bytes it is given.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "imaging/capture_date.h"
#include "imaging/preview.h"
#include "media/errors.h"
#include "media/tables.h"

namespace pixelfund {
namespace {

Bytes head_of(std::string_view s, std::size_t pad = 32) {
  Bytes b(s.begin(), s.end());
  b.resize(std::max(b.size(), pad), 0x20);
  return b;
}

std::string name_of(std::optional<SigGroup> g) { return g ? std::string(group_name(*g)) : "none"; }

// The row a find's first bytes gave when its capture date was read.
std::optional<SigGroup> told_by_date_read(const Bytes& file) {
  std::optional<SigGroup> told;
  exif_datetime(
      [&](std::int64_t o, std::int64_t n) {
        const auto len = static_cast<std::int64_t>(file.size());
        if (o >= len) return Bytes{};
        return Bytes(file.begin() + o, file.begin() + std::min(len, o + n));
      },
      static_cast<std::int64_t>(file.size()), std::nullopt, &told);
  return told;
}

FoundItem deep_scan_find(SigGroup g, const std::string& ext) {
  FoundItem it = FoundItem::carved(0, 1000, ext, FindStatus::ok);
  it.format = g;
  return it;
}

// Written out here, apart from the table: a header of each format, the row
// it belongs to, and what that row says.
struct RowCase {
  std::string_view head;
  SigGroup group;
  std::string_view label;
  DateReader date;
  const char* ext;  // a deep-scan find's extension of that row
  PreviewRoute route;
};
using namespace std::string_view_literals;
const RowCase ROW_CASES[] = {
    {"\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"sv, SigGroup::jpg, "JPEG", DateReader::jpeg, "jpg", PreviewRoute::decode},
    {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"sv, SigGroup::png, "PNG", DateReader::png, "png", PreviewRoute::decode},
    {"GIF87a\x10\x00\x10\x00"sv, SigGroup::gif, "GIF", DateReader::exif_search, "gif", PreviewRoute::decode},
    {"GIF89a\x10\x00\x10\x00"sv, SigGroup::gif, "GIF", DateReader::exif_search, "gif", PreviewRoute::decode},
    {"BM\x36\x00\x0C\x00\x00\x00\x00\x00\x36\x00"sv, SigGroup::bmp, "BMP", DateReader::exif_search, "bmp",
     PreviewRoute::decode},
    {"RIFF\x24\x00\x00\x00WEBPVP8 "sv, SigGroup::webp, "WebP", DateReader::webp, "webp", PreviewRoute::decode},
    {"II*\x00\x08\x00\x00\x00"sv, SigGroup::tiff, "TIFF", DateReader::tiff, "tif", PreviewRoute::decode},
    {"MM\x00*\x00\x00\x00\x08"sv, SigGroup::tiff, "TIFF", DateReader::tiff, "nef", PreviewRoute::embedded_jpeg},
    {"IIRO\x08\x00\x00\x00"sv, SigGroup::tiff, "TIFF", DateReader::tiff, "orf", PreviewRoute::embedded_jpeg},
    {"IIU\x00\x18\x00\x00\x00"sv, SigGroup::tiff, "TIFF", DateReader::tiff, "rw2", PreviewRoute::embedded_jpeg},
    {"\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00"sv, SigGroup::bmff, "HEIF", DateReader::bmff, "heic",
     PreviewRoute::heif},
    {"\x00\x00\x00\x1C" "ftypavif\x00\x00\x00\x00"sv, SigGroup::bmff, "HEIF", DateReader::bmff, "avif",
     PreviewRoute::heif},
    {"\x00\x00\x00\x18" "ftypcrx \x00\x00\x00\x01"sv, SigGroup::bmff, "HEIF", DateReader::bmff, "cr3",
     PreviewRoute::embedded_jpeg},
    {"FUJIFILMCCD-RAW 0201"sv, SigGroup::raf, "RAF", DateReader::raf, "raf", PreviewRoute::embedded_jpeg},
    {"II\x1A\x00\x00\x00HEAPCCDR"sv, SigGroup::crw, "CRW", DateReader::exif_search, "crw",
     PreviewRoute::embedded_jpeg},
    {"\x00MRM\x00\x00\x01\x00\x00PRD"sv, SigGroup::mrw, "MRW", DateReader::exif_search, "mrw",
     PreviewRoute::embedded_jpeg},
    {"FOVb\x00\x00\x02\x00"sv, SigGroup::x3f, "X3F", DateReader::exif_search, "x3f", PreviewRoute::embedded_jpeg},
    {"8BPS\x00\x01\x00\x00"sv, SigGroup::psd, "PSD", DateReader::exif_search, "psd", PreviewRoute::decode},
    {"8BPS\x00\x02\x00\x00"sv, SigGroup::psd, "PSD", DateReader::exif_search, "psb", PreviewRoute::decode},
};

TEST(FormatRows, EachRowsHeaderLabelDateReaderAndRouteAreTaken) {
  std::set<SigGroup> groups;
  std::set<DateReader> readers;
  std::set<PreviewRoute> routes;
  for (const RowCase& c : ROW_CASES) {
    const Bytes head = head_of(c.head);
    const std::string at = std::string(c.label) + " ." + c.ext;
    // The one matcher and the deep scan's agree on the row.
    EXPECT_EQ(name_of(match_format(head)), name_of(c.group)) << at;
    EXPECT_EQ(name_of(SIG_RE.match(head, 0)), name_of(c.group)) << at;
    EXPECT_EQ(group_label(c.group), c.label) << at;
    // The row's extensions hold the case's, so its finds are parsed when
    // the user chooses that extension.
    EXPECT_TRUE(format_of(c.group).exts.contains(c.ext)) << at;
    // A find without a row gets the reader its bytes' row names, and keeps
    // that row.
    EXPECT_EQ(date_reader_of_head(head), c.date) << at;
    EXPECT_EQ(name_of(told_by_date_read(head)), name_of(c.group)) << at;
    // The preview takes the row's route (a RAW extension its embedded JPEG).
    EXPECT_EQ(preview_route(deep_scan_find(c.group, c.ext)), c.route) << at;
    groups.insert(c.group);
    readers.insert(c.date);
    routes.insert(c.route);
  }
  EXPECT_EQ(groups.size(), SIG_GROUP_COUNT);
  EXPECT_EQ(readers.size(), DATE_READER_COUNT);
  EXPECT_EQ(routes.size(), 3u);
}

// A file whose first byte is known is told by beginnings that the deep
// scan, which tries every sector, does not take; bytes of no row tell none.
TEST(FormatRows, FileBeginningsTellAFileButNotTheDeepScan) {
  struct Case {
    std::string_view head;
    std::optional<SigGroup> file;  // match_format
    std::optional<SigGroup> scan;  // the deep scan's matcher
    DateReader date;
  };
  const Case cases[] = {
      // A JPEG whose first segment is no marker segment still gets the JPEG
      // date reader.
      {"\xFF\xD8\xFF\x01\x00\x00"sv, SigGroup::jpg, std::nullopt, DateReader::jpeg},
      {"\xFF\xD8\xFF\xFF\xE1\x00"sv, SigGroup::jpg, std::nullopt, DateReader::jpeg},
      // A bitmap with set reserved bytes; a PSD of an unknown version.
      {"BM\x36\x00\x0C\x00\x01\x00\x00\x00"sv, SigGroup::bmp, std::nullopt, DateReader::exif_search},
      {"8BPS\x00\x03"sv, SigGroup::psd, std::nullopt, DateReader::exif_search},
      // Olympus headers without the usual offset; ISO media of any brand.
      {"IIRO\x10\x00"sv, SigGroup::tiff, std::nullopt, DateReader::tiff},
      {"IIRS\x00\x00"sv, SigGroup::tiff, std::nullopt, DateReader::tiff},
      {"\x00\x00\x00\x18" "ftypmp42isom"sv, SigGroup::bmff, std::nullopt, DateReader::bmff},
      {"\x00\x00\x00\x18" "ftypiscrcrx "sv, SigGroup::bmff, std::nullopt, DateReader::bmff},
      // A signature beats a looser beginning of an earlier row.
      {"\x00\x00\x00\x18" "ftypheic"sv, SigGroup::bmff, SigGroup::bmff, DateReader::bmff},
      // Near misses of every kind tell no row.
      {"\xFF\xD8\xFE\xE0"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"GIF88a"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"RIFF\x24\x00\x00\x00WAVEfmt "sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"\x89PNG\r\n\x1A\r"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"II+\x00\x08\x00"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"\x00\x00\x00\x18" "ftyq"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"Bm\x36\x00"sv, std::nullopt, std::nullopt, DateReader::exif_search},
      {"hello world, no picture"sv, std::nullopt, std::nullopt, DateReader::exif_search},
  };
  for (const Case& c : cases) {
    const Bytes head = head_of(c.head);
    const std::string at = "case " + std::to_string(&c - cases);
    EXPECT_EQ(name_of(match_format(head)), name_of(c.file)) << at;
    EXPECT_EQ(name_of(SIG_RE.match(head, 0)), name_of(c.scan)) << at;
    EXPECT_EQ(date_reader_of_head(head), c.date) << at;
  }
}

// Cut anywhere, a header is matched only by patterns that fit in what is
// left (each cut lies in a buffer of exactly its length, so that a read
// past it shows under the address sanitizer); nothing matches no bytes.
TEST(FormatRows, MatchingIsBoundedByTheBytesGiven) {
  EXPECT_EQ(match_format(ByteView{}), std::nullopt);
  auto fits = [](const Bytes& b, SigGroup g) {
    for (const GroupSig& p : FILE_PATTERNS)
      if (p.group == g && p.bytes.len <= b.size() && p.bytes.matches(b.data(), b.size())) return true;
    return false;
  };
  std::vector<Bytes> heads;
  for (const RowCase& c : ROW_CASES) heads.emplace_back(c.head.begin(), c.head.end());
  for (const GroupSig& p : FILE_PATTERNS) heads.emplace_back(p.bytes.hi.begin(), p.bytes.hi.begin() + p.bytes.len);
  for (const Bytes& whole : heads) {
    for (std::size_t k = 0; k <= whole.size(); ++k) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k));
      const std::optional<SigGroup> g = match_format(cut);
      if (g) {
        EXPECT_TRUE(fits(cut, *g)) << group_name(*g) << " from " << k << " bytes";
      }
    }
  }
  // Three bytes are the shortest beginning that tells a row.
  EXPECT_EQ(name_of(match_format(Bytes{0xFF, 0xD8})), "none");
  EXPECT_EQ(name_of(match_format(Bytes{0xFF, 0xD8, 0xFF})), "jpg");
  EXPECT_EQ(name_of(match_format(Bytes{'B'})), "none");
  EXPECT_EQ(name_of(match_format(Bytes{'B', 'M'})), "bmp");
}

// A filesystem find keeps the row its bytes gave: a file named .jpg that
// holds a PNG is a PNG. A find too short for a date keeps none; a head that
// cannot be read leaves it as it was.
TEST(FormatRows, AFindWithoutARowGetsTheOneItsFirstBytesGive) {
  const Bytes png = head_of("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"sv, 64);
  EXPECT_EQ(name_of(told_by_date_read(png)), "png");
  EXPECT_EQ(name_of(told_by_date_read(head_of("no picture"sv, 64))), "none");
  EXPECT_EQ(name_of(told_by_date_read(Bytes(png.begin(), png.begin() + 16))), "none");

  std::optional<SigGroup> told = SigGroup::gif;
  EXPECT_THROW(exif_datetime([](std::int64_t, std::int64_t) -> Bytes { throw OsError(EIO, "read"); }, 100,
                             std::nullopt, &told),
               OsError);
  EXPECT_EQ(name_of(told), "gif");
  // A find that has its row is not told again.
  told = std::nullopt;
  exif_datetime([&](std::int64_t, std::int64_t) { return png; }, 64, SigGroup::jpg, &told);
  EXPECT_EQ(told, std::nullopt);
}

// A filesystem find goes by its name for the HEIF hint and is otherwise
// decoded from its bytes; a deep-scan find by its row.
TEST(FormatRows, FilesystemFindsAreRoutedByTheirName) {
  struct Case {
    const char* ext;
    std::optional<SigGroup> format;
    PreviewRoute want;
  };
  const Case cases[] = {
      {"jpg", SigGroup::png, PreviewRoute::decode},
      {"jpg", SigGroup::bmff, PreviewRoute::decode},
      {"jpg", SigGroup::raf, PreviewRoute::decode},
      {"heic", SigGroup::jpg, PreviewRoute::heif},
      {"avif", std::nullopt, PreviewRoute::heif},
      {"hif", SigGroup::bmff, PreviewRoute::decode},
      {"nef", SigGroup::jpg, PreviewRoute::embedded_jpeg},
      {"raf", std::nullopt, PreviewRoute::embedded_jpeg},
  };
  for (const Case& c : cases) {
    FoundItem it;
    it.method = FindMethod::fs;
    it.ext = c.ext;
    it.format = c.format;
    EXPECT_EQ(preview_route(it), c.want) << c.ext << " holding " << name_of(c.format);
  }
}

}  // namespace
}  // namespace pixelfund
