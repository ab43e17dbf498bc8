// The deep scan's side of the table of formats (FORMATS, media/tables.h):
// the parser of each group, the signatures as the matcher tests them, the
// first-byte table derived from them, the extension sets and size limits.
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

// The parser of each group of FORMATS (media/tables.h), in its order.
struct GroupParser {
  SigGroup group;
  Parser parser;
};
inline constexpr GroupParser PARSER_ROWS[] = {
    {SigGroup::jpg, parse_jpeg}, {SigGroup::png, parse_png},   {SigGroup::gif, parse_gif},
    {SigGroup::bmp, parse_bmp},  {SigGroup::webp, parse_webp}, {SigGroup::tiff, parse_tiff},
    {SigGroup::bmff, parse_bmff}, {SigGroup::raf, parse_raf},  {SigGroup::crw, parse_crw},
    {SigGroup::mrw, parse_mrw},  {SigGroup::x3f, parse_x3f},   {SigGroup::psd, parse_psd},
};
static_assert(std::size(PARSER_ROWS) == SIG_GROUP_COUNT && [] {
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i)
    if (PARSER_ROWS[i].group != FORMATS[i].group) return false;
  return true;
}(), "PARSER_ROWS: one parser per row of FORMATS, in its order");

// One signature of FORMATS as the matcher tests it: the range of byte
// values it accepts at each of its first `len` bytes.
struct SigBytes {
  std::size_t len = 0;
  // The first byte that not every value passes (bytes before it are not
  // tested).
  std::size_t first = 0;
  std::array<std::uint8_t, 16> lo{};
  std::array<std::uint8_t, 16> hi{};
  // Whether the n bytes at p begin with it.
  bool matches(const std::uint8_t* p, std::size_t n) const {
    if (n < len) return false;
    for (std::size_t k = first; k < len; ++k)
      if (p[k] < lo[k] || p[k] > hi[k]) return false;
    return true;
  }
  constexpr bool any_first() const { return len > 0 && lo[0] == 0x00 && hi[0] == 0xFF; }
};

// A signature text of FORMATS (see SigList) as its byte ranges; an
// ill-formed text stops the compilation.
constexpr SigBytes compile_sig(std::string_view text) {
  SigBytes s;
  auto byte = [](char c) { return static_cast<std::uint8_t>(c); };
  for (std::size_t i = 0; i < text.size(); ++s.len) {
    if (s.len == s.lo.size()) throw "signature longer than 16 bytes";
    const char c = text[i];
    if (c == '.') {
      s.lo[s.len] = 0x00;
      s.hi[s.len] = 0xFF;
      i += 1;
    } else if (c == '[') {
      if (i + 4 >= text.size() || text[i + 2] != '-' || text[i + 4] != ']')
        throw "signature: a range is written [a-b]";
      s.lo[s.len] = byte(text[i + 1]);
      s.hi[s.len] = byte(text[i + 3]);
      if (s.lo[s.len] > s.hi[s.len]) throw "signature: an empty range";
      i += 5;
    } else {
      if (c == '\\' && ++i == text.size()) throw "signature: a backslash at its end";
      s.lo[s.len] = s.hi[s.len] = byte(text[i]);
      i += 1;
    }
  }
  while (s.first < s.len && s.lo[s.first] == 0x00 && s.hi[s.first] == 0xFF) ++s.first;
  return s;
}

// Every signature of FORMATS with its group, in the order they are tried.
struct GroupSig {
  SigGroup group;
  SigBytes bytes;
};
inline constexpr std::size_t SIG_COUNT = [] {
  std::size_t n = 0;
  for (const SigFormat& f : FORMATS) n += f.signatures.size();
  return n;
}();
inline constexpr std::array<GroupSig, SIG_COUNT> SIG_PATTERNS = [] {
  std::array<GroupSig, SIG_COUNT> a{};
  std::size_t n = 0;
  for (const SigFormat& f : FORMATS)
    for (std::string_view s : f.signatures) a[n++] = {f.group, compile_sig(s)};
  return a;
}();

// What tells a file's group from its first bytes: every signature of
// FORMATS in the order the deep scan tries them, then the looser
// file_signatures of the rows in their order.
inline constexpr std::size_t FILE_SIG_COUNT = [] {
  std::size_t n = SIG_COUNT;
  for (const SigFormat& f : FORMATS) n += f.file_signatures.size();
  return n;
}();
inline constexpr std::array<GroupSig, FILE_SIG_COUNT> FILE_PATTERNS = [] {
  std::array<GroupSig, FILE_SIG_COUNT> a{};
  std::size_t n = 0;
  for (const GroupSig& g : SIG_PATTERNS) a[n++] = g;
  for (const SigFormat& f : FORMATS)
    for (std::string_view s : f.file_signatures) a[n++] = {f.group, compile_sig(s)};
  return a;
}();

// The group of the file whose first bytes are `head`: the row of the first
// pattern of FILE_PATTERNS it begins with; none where it begins with none
// (or is shorter than every pattern it could begin with). For finds that
// have no row of their own (a filesystem find: its extension is not proof
// of its content).
constexpr std::optional<SigGroup> match_format(ByteView head) {
  for (const GroupSig& g : FILE_PATTERNS) {
    if (head.size() < g.bytes.len) continue;
    bool all = true;
    for (std::size_t k = 0; k < g.bytes.len && all; ++k)
      all = g.bytes.lo[k] <= head[k] && head[k] <= g.bytes.hi[k];
    if (all) return g.group;
  }
  return std::nullopt;
}

// The first bytes of every signature but those that may begin with any byte
// (bmff's, recognised by "ftyp" at +4).
inline constexpr std::array<bool, 256> SIG_FIRST_BYTES = [] {
  std::array<bool, 256> t{};
  for (const GroupSig& g : SIG_PATTERNS)
    if (!g.bytes.any_first())
      for (unsigned b = g.bytes.lo[0]; b <= g.bytes.hi[0]; ++b) t[b] = true;
  return t;
}();

// A signature that may begin with any byte has "ftyp" at +4 and is at least
// 12 bytes long: SigMatcher::may_match tests that in place of the first byte.
static_assert([] {
  for (const GroupSig& g : SIG_PATTERNS) {
    if (!g.bytes.any_first()) continue;
    if (g.bytes.len < 12) return false;
    for (std::size_t k = 0; k < 4; ++k)
      if (g.bytes.lo[4 + k] != "ftyp"[k] || g.bytes.hi[4 + k] != "ftyp"[k]) return false;
  }
  return true;
}(), "a signature that begins with any byte must hold \"ftyp\" at +4");

// The longest signature (raf).
inline constexpr std::size_t SIG_MAX_LEN = [] {
  std::size_t m = 0;
  for (const GroupSig& g : SIG_PATTERNS) m = std::max(m, g.bytes.len);
  return m;
}();

// For each first byte, the signatures that can begin with it, in the order
// they are tried (SIG_COUNT ends a list).
inline constexpr std::size_t SIG_PER_BYTE_MAX = 17;
inline constexpr auto SIG_BY_FIRST_BYTE = [] {
  std::array<std::array<std::uint8_t, SIG_PER_BYTE_MAX>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < SIG_COUNT; ++i)
      if (SIG_PATTERNS[i].bytes.lo[0] <= b && b <= SIG_PATTERNS[i].bytes.hi[0]) {
        if (n + 1 == SIG_PER_BYTE_MAX) throw "SIG_PER_BYTE_MAX too small";
        t[b][n++] = static_cast<std::uint8_t>(i);
      }
    t[b][n] = static_cast<std::uint8_t>(SIG_COUNT);
  }
  return t;
}();
static_assert(SIG_COUNT < 255, "SIG_BY_FIRST_BYTE holds signature numbers in a byte");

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
  static constexpr std::size_t MAX_LEN = SIG_MAX_LEN;
};
extern const SigMatcher SIG_RE;

// Group -> parser, indexed by the group's number.
inline constexpr std::array<Parser, SIG_GROUP_COUNT> PARSERS = [] {
  std::array<Parser, SIG_GROUP_COUNT> a{};
  for (std::size_t i = 0; i < SIG_GROUP_COUNT; ++i) a[i] = PARSER_ROWS[i].parser;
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
