// The deep scan's signature table, parser table and size limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "carving/parser.h"
#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// The twelve signature groups, in the order their signatures are tried.
enum class SigGroup : std::uint8_t {
  jpg, png, gif, bmp, webp, tiff, bmff, raf, crw, mrw, x3f, psd
};
inline constexpr std::size_t SIG_GROUP_COUNT = 12;
inline constexpr std::array<SigGroup, SIG_GROUP_COUNT> SIG_GROUPS = {
    SigGroup::jpg,  SigGroup::png, SigGroup::gif, SigGroup::bmp,
    SigGroup::webp, SigGroup::tiff, SigGroup::bmff, SigGroup::raf,
    SigGroup::crw,  SigGroup::mrw, SigGroup::x3f, SigGroup::psd};

std::string_view group_name(SigGroup g);

// The first bytes of every signature but bmff's (which may begin with any).
inline constexpr std::array<bool, 256> SIG_FIRST_BYTES = [] {
  std::array<bool, 256> t{};
  const unsigned char first[] = {0xFF, 0x89, 'G', 'B', 'R', 'I', 'M', 'F', 0x00, '8'};
  for (unsigned char c : first) t[c] = true;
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
extern const std::array<Parser, SIG_GROUP_COUNT> PARSERS;
inline Parser parser_for(SigGroup g) {
  return PARSERS[static_cast<std::size_t>(g)];
}

// Group -> the extensions the group stands for.
const ExtSet& carve_group_exts(SigGroup g);
extern const std::array<ExtSet, SIG_GROUP_COUNT> CARVE_GROUP_EXTS;

// Group -> largest extent its parser examines (none for crw, mrw, x3f).
std::optional<std::int64_t> max_size(SigGroup g);
// min(avail, MAX_SIZE[g]); the bound a parser works with.
std::int64_t parse_limit(SigGroup g, std::int64_t avail);

inline constexpr std::int64_t OPEN_CAP = 150 * MB;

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

}  // namespace pixelfund
