// Capture date of a find from its EXIF data: the date text, the EXIF walks
// over TIFF structures, JPEG segments, RIFF chunks and ISO base media boxes,
// and the one entry point exif_datetime for every supported format.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/reader.h"
#include "media/tables.h"

namespace pixelfund {

// "YYYY-MM-DD_hh-mm-ss" (19 characters), or none when no usable date.
using CaptureDate = std::optional<std::string>;

// The bytes of one find from byte o on (counted from its first byte), at most
// n and never past its end. May raise OsError.
using ReadFn = std::function<Bytes(std::int64_t o, std::int64_t n)>;

// One raw EXIF date value ("YYYY:MM:DD hh:mm:ss", anything may follow) as a
// capture date; none when it does not match or a field is out of range.
CaptureDate _format_dt(ByteView raw);

// Best date of the TIFF structure whose header begins at buf[base]: IFD0
// and the EXIF directories it points to, DateTimeOriginal preferred over
// DateTimeDigitized over DateTime. Raises nothing.
CaptureDate _tiff_dt(ByteView buf, std::size_t base = 0);

// Date of the first "Exif\0\0" block (followed by a TIFF header) anywhere in
// buf that gives one. Raises nothing.
CaptureDate _search_exif_dt(ByteView buf);

// Date of the first EXIF APP1 segment of a JPEG file (buf from its SOI on).
// Raises nothing.
CaptureDate _jpeg_exif_dt(ByteView buf);

// One ISO base media box or RIFF chunk: its type and its contents [start,
// end), the end cut to the range walked.
struct Block {
  std::array<std::uint8_t, 4> type{};
  std::size_t start = 0;
  std::size_t end = 0;
  bool is(std::string_view t) const {
    return t.size() == 4 && std::equal(type.begin(), type.end(), t.begin(),
                                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
};

// Lazy walk over the boxes of one level between start and end.
class BmffBoxes {
 public:
  BmffBoxes(ByteView buf, std::size_t start, std::size_t end);
  std::optional<Block> next();

 private:
  ByteView buf_;
  std::uint64_t p_;
  std::uint64_t end_;
};

// Lazy walk over the chunks of a RIFF file from byte 12 to the buffer's end.
class RiffChunks {
 public:
  explicit RiffChunks(ByteView buf) : buf_(buf) {}
  std::optional<Block> next();

 private:
  ByteView buf_;
  std::uint64_t p_ = 12;
};

inline BmffBoxes _bmff_boxes(ByteView buf, std::size_t start, std::size_t end) {
  return BmffBoxes(buf, start, end);
}
inline RiffChunks _riff_chunks(ByteView buf) { return RiffChunks(buf); }

// Date of a HEIF/AVIF (ISO base media) find from its Exif item, found through
// meta/iinf/iloc in the first 4 MiB, else from any Exif block there. Raises
// ShortRead on a malformed box path and whatever `read` raises.
CaptureDate _heif_exif_dt(const ReadFn& read, std::int64_t size);

// The date reader for a find whose format is not known (a filesystem find):
// that of the row its first bytes give (match_format), the Exif block
// search where they give none.
DateReader date_reader_of_head(ByteView head);

// Capture date of one find of `size` bytes, read through `read`. A find of
// the deep scan passes its group: its row of FORMATS names the reader, and
// the first bytes are not tested again; without one the row its first bytes
// give chooses it (date_reader_of_head), and that row (or none) is stored in
// `*told` when given, so that the find keeps it. A find of at most 16 bytes
// is not read (`*told` stays as it is). Malformed data gives none; errors of
// `read` (OsError) reach the caller.
CaptureDate exif_datetime(const ReadFn& read, std::int64_t size,
                          std::optional<SigGroup> format = std::nullopt,
                          std::optional<SigGroup>* told = nullptr);

}  // namespace pixelfund
