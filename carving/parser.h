// What every format parser of the deep scan returns and may raise.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "media/found_item.h"
#include "media/reader.h"

namespace pixelfund {

// One measured file: its length from the candidate's offset, its status
// (ok, partial or open) and its lower-case extension.
struct ParsedFile {
  std::int64_t size = 0;
  FindStatus status = FindStatus::ok;
  std::string ext;
  bool operator==(const ParsedFile&) const = default;
};

// None: no file of the format starts at the offset.
using ParseResult = std::optional<ParsedFile>;

// A parser is a function of (reader, offset of the candidate, bytes from
// there to the end of the medium). It keeps no state and only reads.
using Parser = ParseResult (*)(MediumReader& r, std::int64_t off,
                               std::int64_t avail);

// The error kinds a parser may meet on damaged data. The carving engine
// counts each of them (and an OsError of the reader) as "no file here";
// any other exception ends the scan.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Too few bytes to unpack a field.
class ShortRead : public ParseError {
 public:
  using ParseError::ParseError;
};
// A field holds a value the format does not allow.
class BadValue : public ParseError {
 public:
  using ParseError::ParseError;
};
// An index or position outside the data it refers to.
class IndexOutOfRange : public ParseError {
 public:
  using ParseError::ParseError;
};
// A computed size or position that does not fit.
class Overflow : public ParseError {
 public:
  using ParseError::ParseError;
};

// Where the unreadable stretch begins that holds the first unreadable byte
// of [at, at + n) of a file starting at `off` (not before `off`), when the
// reader knows one there (an OsError of the read is then the medium's, not
// the file's).
inline std::optional<std::int64_t> first_unreadable(const MediumReader& r, std::int64_t off,
                                                    std::int64_t at, std::int64_t n) {
  if (at < off || n <= 0) return std::nullopt;
  std::optional<std::int64_t> start;
  for (const UnreadableRange& u : r.known_unreadable(off, at - off + n)) {
    if (u.end <= at) {
      if (u.end == at) start = u.start;  // runs up to the read
      continue;
    }
    return u.start <= at ? start.value_or(u.start) : u.start;
  }
  return std::nullopt;
}

// A find that ends where its parser met an unreadable byte of its structure
// (`bad`): the bytes before it, partial.
inline ParsedFile cut_at_unreadable(std::int64_t off, std::int64_t bad, const char* ext) {
  return ParsedFile{bad - off, FindStatus::partial, ext};
}

// Exact arithmetic on sizes read from a file: a sum or product that leaves
// 64 bits becomes UINT64_MAX, which lies beyond every limit, and never wraps.
inline constexpr std::uint64_t BEYOND = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? BEYOND : r;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? BEYOND : r;
}

}  // namespace pixelfund
