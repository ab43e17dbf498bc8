// JPEG measurement: the marker walk, the search of entropy-coded data for the
// next marker (and for another file's start at a sector boundary) and the
// end of the pictures a Multi-Picture index lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "carving/byte_search.h"
#include "carving/parser.h"
#include "media/reader.h"

namespace pixelfund {

// The start-of-frame marker codes: C0-CF without C4 (DHT), C8 (reserved)
// and CC (DAC).
inline constexpr std::array<std::uint8_t, 13> SOF_MARKERS = {
    0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF};
constexpr bool is_sof_marker(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// A real marker inside entropy-coded data: 0xFF followed by a byte that is
// neither 0x00 (stuffed zero), 0xD0-0xD7 (restart) nor 0xFF (fill).
class JpegMarkerMatcher {
 public:
  // Index of the first marker whose two bytes lie within [from, end) of buf,
  // or none.
  std::optional<std::size_t> search(ByteView buf, std::size_t from,
                                    std::size_t end) const;
  // The same search with the vector code of at most `level`
  // (carving/byte_search.h); all give the same result.
  static std::optional<std::size_t> search_with(ByteView buf, std::size_t from,
                                                std::size_t end, VectorLevel level);
  // The same search that also stops at restart markers (0xFF 0xD0-0xD7).
  static std::optional<std::size_t> search_with_restarts(ByteView buf, std::size_t from,
                                                         std::size_t end,
                                                         VectorLevel level = VECTOR_BEST);
  static constexpr bool is_marker_code(std::uint8_t c) {
    return c != 0x00 && c != 0xFF && (c & 0xF8) != 0xD0;
  }
};
extern const JpegMarkerMatcher JPEG_MARKER_RE;

// Block size of the entropy scan (each read asks for one byte more).
inline constexpr std::int64_t JPEG_SCAN_BLOCK = 262144;

// Where the entropy-coded data from pos ends: the absolute position of the
// next real marker (truncated false), or the sector boundary at which
// another file's signature begins before any marker (truncated true).
struct EntropyEnd {
  std::int64_t pos = 0;
  bool truncated = false;
  bool operator==(const EntropyEnd&) const = default;
};

// Searches from pos (the byte behind a scan header) up to lim with direct
// reads of the reader; none when the data runs to lim or the end of the
// medium without either.
std::optional<EntropyEnd> _jpeg_scan_entropy(MediumReader& r, std::int64_t pos,
                                             std::int64_t lim,
                                             std::int64_t sector = 512);

// Unreadable ranges inside a picture's entropy-coded data (the medium's
// reader knows where they end: MediumReader::known_unreadable) are stepped
// over by parse_jpeg while the picture stays mostly readable: a stretch of
// unreadable bytes in a row is at most JPEG_HOLE_MAX long, and the unreadable
// bytes stepped over in one picture, this stretch included, are no more than
// its readable bytes before the stretch. The scan then goes on behind it and
// the find holds the stretch (the deep scan lists it "partial"). A stretch
// that may not be stepped over ends the picture where it begins ("partial").
// Header segments are stepped over by their length, a body that cannot be
// read counts as empty (no frame check, no attached pictures). Where a
// marker or its length lies in an unreadable stretch, the walk goes on at
// the next marker behind the stretch, searched for as in entropy-coded data
// and under the same limits; the segments the stretch held are not known,
// so the picture's end of image then gives "partial", and neither a frame
// header nor a scan header is required before it.
inline constexpr std::int64_t JPEG_HOLE_MAX = 1048576;

// Most MP entries read from one entry list stored outside its APP2 segment
// (16 bytes each); a longer list is cut there. Real indexes list a handful.
inline constexpr std::int64_t MPF_MAX_ENTRIES = 4096;

// The absolute end of the farthest picture listed by the Multi-Picture index
// in the APP2 segment data at seg_data_off (seg_len bytes), or 0.
std::int64_t _jpeg_mpf_end(MediumReader& r, std::int64_t seg_data_off,
                           std::int64_t seg_len);

// parse_jpeg itself is declared with the other parsers (signatures.h).

}  // namespace pixelfund
