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

// Anchored signature matcher: tries the twelve alternatives in order at
// exactly `pos` (only bytes from pos to the end of buf take part) and
// returns the group of the first that matches.
class SigMatcher {
 public:
  std::optional<SigGroup> match(ByteView buf, std::size_t pos) const;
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
