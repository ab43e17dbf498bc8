// The deep scan's table of formats: for each signature group its name, its
// parser, the extensions it stands for, its size limit and the bytes its
// signatures begin with. The group list, the parser table, the extension
// sets, the size limits and the matcher's first-byte test are read from it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "carving/parser.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// The twelve signature groups, in the order their signatures are tried.
// A new group gets its row in FORMATS at the same place (and, when it comes
// last, takes psd's place in the row-count check below).
enum class SigGroup : std::uint8_t {
  jpg, png, gif, bmp, webp, tiff, bmff, raf, crw, mrw, x3f, psd
};

// The format parsers, one file each.
ParseResult parse_jpeg(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_png(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_gif(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_bmp(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_webp(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_tiff(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_bmff(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_raf(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_crw(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_mrw(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_x3f(MediumReader& r, std::int64_t off, std::int64_t avail);
ParseResult parse_psd(MediumReader& r, std::int64_t off, std::int64_t avail);

// Everything the deep scan knows of one signature group.
struct SigFormat {
  SigGroup group;
  std::string_view name;
  Parser parser;
  // The extensions the group stands for: its candidates are parsed only when
  // the user's choice holds one of them.
  ExtList exts;
  // The largest extent the parser examines; none where the parser reads no
  // file body (fixed or header-given smallest sizes of open-ended finds).
  std::optional<std::int64_t> max_size;
  // Every byte a signature of the group can begin with; empty where any byte
  // can (bmff, recognised by "ftyp" at +4).
  std::string_view first_bytes;
};

inline constexpr SigFormat FORMATS[] = {
    {SigGroup::jpg, "jpg", parse_jpeg, {"jpg"}, 200 * MB, "\xFF"},
    {SigGroup::png, "png", parse_png, {"png"}, 500 * MB, "\x89"},
    {SigGroup::gif, "gif", parse_gif, {"gif"}, 200 * MB, "G"},
    {SigGroup::bmp, "bmp", parse_bmp, {"bmp"}, 1024 * MB, "B"},
    {SigGroup::webp, "webp", parse_webp, {"webp"}, 200 * MB, "R"},
    {SigGroup::tiff, "tiff", parse_tiff,
     {"3fr", "arw", "cr2", "dcr", "dng", "erf", "iiq", "kdc", "mef", "mos",
      "nef", "nrw", "orf", "pef", "raw", "rw2", "rwl", "srw", "tif"},
     1024 * MB, "IM"},
    {SigGroup::bmff, "bmff", parse_bmff, {"avif", "cr3", "heic", "heif"}, 500 * MB, ""},
    {SigGroup::raf, "raf", parse_raf, {"raf"}, 500 * MB, "F"},
    {SigGroup::crw, "crw", parse_crw, {"crw"}, std::nullopt, "I"},
    {SigGroup::mrw, "mrw", parse_mrw, {"mrw"}, std::nullopt, std::string_view("\0", 1)},
    {SigGroup::x3f, "x3f", parse_x3f, {"x3f"}, std::nullopt, "F"},
    {SigGroup::psd, "psd", parse_psd, {"psb", "psd"}, 2048 * MB, "8"},
};

inline constexpr std::size_t SIG_GROUP_COUNT = std::size(FORMATS);

// Row i of a format table describes group number i.
constexpr bool rows_in_group_order(std::span<const SigFormat> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (static_cast<std::size_t>(rows[i].group) != i) return false;
  return true;
}
static_assert(rows_in_group_order(FORMATS),
              "FORMATS: each row must stand at the place of its group in SigGroup");
static_assert(static_cast<std::size_t>(SigGroup::psd) + 1 == SIG_GROUP_COUNT,
              "FORMATS: one row per group of SigGroup");

// Every extension a group stands for is a picture extension of the
// file-type choice, so that the user can choose it.
constexpr bool exts_are_picture_exts(const SigFormat& f) {
  if (f.exts.size() == 0) return false;
  for (std::string_view e : f.exts)
    if (!is_picture_ext(e)) return false;
  return true;
}
static_assert([] {
  for (const SigFormat& f : FORMATS)
    if (!exts_are_picture_exts(f)) return false;
  return true;
}(), "FORMATS: a group stands for an extension the file-type choice does not offer");

constexpr const SigFormat& format_of(SigGroup g) {
  return FORMATS[static_cast<std::size_t>(g)];
}

inline constexpr std::array<SigGroup, SIG_GROUP_COUNT> SIG_GROUPS = [] {
  std::array<SigGroup, SIG_GROUP_COUNT> a{};
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i) a[i] = FORMATS[i].group;
  return a;
}();

constexpr std::string_view group_name(SigGroup g) { return format_of(g).name; }

// The first bytes of every signature but bmff's (which may begin with any).
inline constexpr std::array<bool, 256> SIG_FIRST_BYTES = [] {
  std::array<bool, 256> t{};
  for (const SigFormat& f : FORMATS)
    for (char c : f.first_bytes) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Anchored signature matcher: tries the twelve alternatives in order at
// exactly `pos` (only bytes from pos to the end of buf take part) and
// returns the group of the first that matches.
class SigMatcher {
 public:
  std::optional<SigGroup> match(ByteView buf, std::size_t pos) const;
  // Quick pre-test for the per-sector loops: false only where match() finds
  // nothing (no signature starts with that byte and no "ftyp" at +4).
  static bool may_match(ByteView buf, std::size_t pos) {
    if (pos >= buf.size()) return false;
    const std::uint8_t* p = buf.data() + pos;
    if (SIG_FIRST_BYTES[p[0]]) return true;
    return buf.size() - pos >= 12 && p[4] == 'f' && p[5] == 't' && p[6] == 'y' && p[7] == 'p';
  }
  // The longest signature (raf).
  static constexpr std::size_t MAX_LEN = 16;
};
extern const SigMatcher SIG_RE;

// Group -> parser, indexed by the group's number.
inline constexpr std::array<Parser, SIG_GROUP_COUNT> PARSERS = [] {
  std::array<Parser, SIG_GROUP_COUNT> a{};
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i) a[i] = FORMATS[i].parser;
  return a;
}();
inline Parser parser_for(SigGroup g) {
  return PARSERS[static_cast<std::size_t>(g)];
}

// Group -> the extensions the group stands for.
const ExtSet& carve_group_exts(SigGroup g);
extern const std::array<ExtSet, SIG_GROUP_COUNT> CARVE_GROUP_EXTS;

// Group -> largest extent its parser examines (none for crw, mrw, x3f).
constexpr std::optional<std::int64_t> max_size(SigGroup g) { return format_of(g).max_size; }
// min(avail, MAX_SIZE[g]); the bound a parser works with.
constexpr std::int64_t parse_limit(SigGroup g, std::int64_t avail) {
  const auto m = max_size(g);
  return m ? std::min(avail, *m) : avail;
}

inline constexpr std::int64_t OPEN_CAP = 150 * MB;

}  // namespace pixelfund
