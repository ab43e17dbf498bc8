// Date text, EXIF walks over TIFF structures and JPEG segments, and the
// capture date of a find by its format.
#include "imaging/capture_date.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "carving/parser.h"
#include "carving/signatures.h"
#include "carving/unpack.h"
#include "imaging/limits.h"

namespace pixelfund {
namespace {

constexpr std::uint16_t EXIF_IFD_TAG = 34665;
// Together with MAX_ENTRIES this bounds the work on a damaged TIFF structure, whose pointers may
// lead anywhere: at most 8 directories of 1000 entries each are read.
constexpr std::size_t MAX_DIRS = 8;
constexpr std::uint32_t MAX_ENTRIES = 1000;
constexpr std::size_t DT_VALUE_LEN = 20;

constexpr std::int64_t HEAD_LEN = 1 * MB;
constexpr std::size_t SEARCH_WINDOW = 262144;
constexpr std::int64_t PNG_EXIF_MAX = 262144;

// First position >= from where needle starts, or npos.
std::size_t find_bytes(ByteView b, std::size_t from, std::string_view needle) {
  // An empty needle would match at every position, so it counts as not found.
  if (needle.empty() || from > b.size()) return std::string_view::npos;
  std::string_view hay(reinterpret_cast<const char*>(b.data()), b.size());
  return hay.find(needle, from);
}

ByteView prefix(ByteView b, std::size_t n) { return b.first(std::min(n, b.size())); }

}  // namespace

CaptureDate _format_dt(ByteView raw) {
  auto g = DT_RE.match(raw);
  if (!g) return std::nullopt;
  const auto [year, month, day, hour, minute, second] = *g;
  // A date of all zeros, as in an unset clock, is refused here at the latest.
  if (year < 1980 || year > 2100) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > 31) return std::nullopt;
  // Seconds 60 and 61 pass, which leaves room for leap seconds.
  if (hour >= 24 || minute >= 60 || second >= 62) return std::nullopt;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d_%02d-%02d-%02d", year, month, day, hour, minute,
                second);
  // The range checks above fix the width of every field, so the text is exactly 19 characters
  // long.
  return std::string(out, 19);
}

// Walks the directories breadth first from a queue of offsets counted from base, and keeps the
// first raw value of each date tag. Text is parsed only after the walk, so the order of
// EXIF_DT_TAGS decides which date wins, not the order in the file.
CaptureDate _tiff_dt(ByteView buf, std::size_t base) {
  const std::size_t len = buf.size();
  // base is compared first because len - base would wrap around if base were larger.
  if (base > len || len - base < 2) return std::nullopt;
  bool little;
  if (buf[base] == 'I' && buf[base + 1] == 'I')
    little = true;
  else if (buf[base] == 'M' && buf[base + 1] == 'M')
    little = false;
  else
    return std::nullopt;
  // The two bytes after the byte order mark are not tested, so TIFF-like formats with another
  // number there are read too.
  if (len - base < 8) return std::nullopt;

  std::deque<std::uint32_t> queue{u32(buf, base + 4, little)};
  std::vector<std::uint32_t> seen;
  std::array<std::optional<ByteView>, EXIF_DT_TAGS.size()> found;

  while (!queue.empty() && seen.size() < MAX_DIRS) {
    const std::uint32_t o = queue.front();
    queue.pop_front();
    // Directories can point back to each other; one already read is not read again. Offsets
    // outside the buffer are dropped before they count towards MAX_DIRS.
    if (std::find(seen.begin(), seen.end(), o) != seen.end()) continue;
    const std::uint64_t dir = std::uint64_t{base} + o;
    if (dir + 2 > len) continue;
    seen.push_back(o);
    const std::uint32_t n = u16(buf, dir, little);
    if (n > MAX_ENTRIES) continue;
    for (std::uint32_t k = 0; k < n; ++k) {
      // Entries are 12 bytes long and follow the two-byte count: with dir = 8, entry 2 starts at 8
      // + 2 + 24 = 34 and must end by 46. A directory cut short still gives the entries that fit.
      const std::uint64_t p = dir + 2 + 12 * std::uint64_t{k};
      if (p + 12 > len) break;
      const std::uint16_t tag = u16(buf, p, little);
      const std::uint16_t type = u16(buf, p + 2, little);
      const std::uint32_t count = u32(buf, p + 4, little);
      const std::uint32_t value = u32(buf, p + 8, little);
      auto it = std::find(EXIF_DT_TAGS.begin(), EXIF_DT_TAGS.end(), tag);
      // Type 2 is ASCII. Text of 19 or more bytes cannot fit in the four-byte value field, so that
      // field holds an offset from base.
      if (it != EXIF_DT_TAGS.end() && type == 2 && count >= 19) {
        auto& slot = found[static_cast<std::size_t>(it - EXIF_DT_TAGS.begin())];
        if (!slot) {
          const std::uint64_t at = std::uint64_t{base} + value;
          // An offset past the end stores an empty view, which still fills the slot: a later entry
          // with the same tag does not replace it.
          slot = at >= len ? ByteView{} : buf.subspan(at, std::min<std::uint64_t>(DT_VALUE_LEN, len - at));
        }
      } else if (tag == EXIF_IFD_TAG) {
        queue.push_back(value);
      }
    }
  }
  for (const auto& v : found)
    if (v)
      if (auto d = _format_dt(*v)) return d;
  return std::nullopt;
}

CaptureDate _search_exif_dt(ByteView buf) {
  // The length is given explicitly because a view made from the bare literal would end at its
  // first NUL.
  static constexpr std::string_view MARK("Exif\0\0", 6);
  std::size_t pos = 0;
  while ((pos = find_bytes(buf, pos, MARK)) != std::string_view::npos) {
    const std::size_t tiff = pos + MARK.size();
    if (bytes_at(buf, tiff, std::string_view("II*\0", 4)) ||
        bytes_at(buf, tiff, std::string_view("MM\0*", 4))) {
      if (auto d = _tiff_dt(buf, tiff)) return d;
      // The search goes on behind this marker, so a block without a usable date does not hide a
      // later one.
      pos = tiff;
    } else {
      pos += 1;
    }
  }
  return std::nullopt;
}

CaptureDate _jpeg_exif_dt(ByteView buf) {
  std::uint64_t pos = 2;
  while (pos + 4 <= buf.size() && buf[pos] == 0xFF) {
    const std::uint8_t m = buf[pos + 1];
    // After the start of scan (DA) comes compressed image data, and after the end of image (D9)
    // nothing more, so the segment chain stops here.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    const std::uint16_t seg_len = be16(buf, pos + 2);
    // The first Exif segment decides, even when it gives no date; APP1 segments with other
    // contents are stepped over.
    if (m == 0xE1 && bytes_at(buf, pos + 4, std::string_view("Exif\0\0", 6)))
      return _tiff_dt(buf, pos + 10);
    // The segment length includes its own two bytes but not the marker: a segment at 2 with length
    // 16 puts the next at 2 + 2 + 16 = 20.
    pos += 2 + std::uint64_t{seg_len};
  }
  return std::nullopt;
}

namespace {

// The readers of the formats, each behind the head read; they raise the
// malformed-data errors and whatever `read` raises.

CaptureDate jpeg_date(const ReadFn&, std::int64_t, ByteView head) {
  if (auto d = _jpeg_exif_dt(head)) return d;
  // Catches Exif blocks that the segment chain does not reach, for instance behind a damaged
  // segment.
  return _search_exif_dt(prefix(head, SEARCH_WINDOW));
}

CaptureDate tiff_date(const ReadFn&, std::int64_t, ByteView head) { return _tiff_dt(head, 0); }

CaptureDate raf_date(const ReadFn& read, std::int64_t, ByteView head) {
  const std::uint32_t jo = be32(head, 84);
  const std::uint32_t jl = be32(head, 88);
  // The length comes from the file, so it is capped before it sizes a read.
  const Bytes jpeg = read(jo, std::min<std::int64_t>(jl, HEAD_LEN));
  return _jpeg_exif_dt(jpeg);
}

// Steps from chunk to chunk through `read` instead of using the head, since eXIf may stand behind
// large image data.
CaptureDate png_date(const ReadFn& read, std::int64_t size, ByteView) {
  std::int64_t p = 8;
  while (p + 12 <= size) {
    const Bytes h = read(p, 8);
    if (h.size() < 8) return std::nullopt;
    const std::uint32_t ln = be32(h, 0);
    if (bytes_at(h, 4, "eXIf")) {
      const Bytes data = read(p + 8, std::min<std::int64_t>(ln, PNG_EXIF_MAX));
      return _tiff_dt(data, bytes_at(data, 0, "Exif") ? 6 : 0);
    }
    if (bytes_at(h, 4, "IEND")) return std::nullopt;
    // Length, type and checksum take 12 bytes besides the data: a first chunk at 8 with 13 data
    // bytes puts the next at 33.
    p += 12 + std::int64_t{ln};
  }
  return std::nullopt;
}

CaptureDate webp_date(const ReadFn&, std::int64_t, ByteView head) {
  RiffChunks chunks = _riff_chunks(head);
  while (auto c = chunks.next()) {
    if (!c->is("EXIF")) continue;
    const ByteView data = head.subspan(c->start, c->end - c->start);
    // TIFF offsets count from the TIFF header, so a leading six-byte Exif marker is skipped
    // through base, not counted in.
    return _tiff_dt(data, bytes_at(data, 0, "Exif") ? 6 : 0);
  }
  return std::nullopt;
}

// CR3 (its brands hold "crx "): the TIFF structures behind its CMT2 and
// CMT1 tags; any other ISO base media file: the HEIF reader.
CaptureDate bmff_date(const ReadFn& read, std::int64_t size, ByteView head) {
  const std::uint32_t sz = be32(head, 0);
  Bytes brands(head.begin() + 8, head.begin() + std::min<std::size_t>(12, head.size()));
  // Bytes 12 to 16 hold the minor version, not a brand, and are left out. The test on sz also
  // keeps the range from ending before it begins.
  if (sz > 16 && head.size() > 16)
    brands.insert(brands.end(), head.begin() + 16, head.begin() + std::min<std::size_t>(sz, head.size()));
  if (find_bytes(brands, 0, "crx ") != std::string_view::npos) {
    for (std::string_view tag : {"CMT2", "CMT1"}) {
      const std::size_t i = find_bytes(head, 0, tag);
      if (i == std::string_view::npos) continue;
      // The TIFF header follows the four-byte tag directly. CMT2 is tried first, so its date wins
      // over one in CMT1.
      if (auto d = _tiff_dt(head, i + 4)) return d;
    }
    return std::nullopt;
  }
  return _heif_exif_dt(read, size);
}

CaptureDate search_date(const ReadFn&, std::int64_t, ByteView head) {
  return _search_exif_dt(prefix(head, SEARCH_WINDOW));
}

using DateFn = CaptureDate (*)(const ReadFn&, std::int64_t, ByteView);
struct DateReaderRow {
  DateReader kind;
  DateFn fn;
};
// The reader behind each date reader of FORMATS (media/tables.h).
constexpr DateReaderRow DATE_READERS[] = {
    {DateReader::jpeg, jpeg_date}, {DateReader::tiff, tiff_date}, {DateReader::raf, raf_date},
    {DateReader::png, png_date},   {DateReader::webp, webp_date}, {DateReader::bmff, bmff_date},
    {DateReader::exif_search, search_date},
};
// exif_datetime uses the enumerator's value as an index into the table, so a row out of order
// would silently run the wrong reader.
static_assert(std::size(DATE_READERS) == DATE_READER_COUNT && [] {
  for (std::size_t i = 0; i < DATE_READER_COUNT; ++i)
    if (static_cast<std::size_t>(DATE_READERS[i].kind) != i) return false;
  return true;
}(), "DATE_READERS: one reader per DateReader, in its order");
static_assert([] {
  for (const SigFormat& f : FORMATS)
    if (static_cast<std::size_t>(f.date) >= std::size(DATE_READERS)) return false;
  return true;
}(), "DATE_READERS: a row of FORMATS names a date reader that has none");

}  // namespace

DateReader date_reader_of_head(ByteView head) {
  const std::optional<SigGroup> g = match_format(head);
  return g ? format_of(*g).date : DateReader::exif_search;
}

CaptureDate exif_datetime(const ReadFn& read, std::int64_t size, std::optional<SigGroup> format,
                          std::optional<SigGroup>* told) {
  if (size <= 16) return std::nullopt;
  Bytes head = read(0, std::min(size, HEAD_LEN));
  // Holds the head to the promised size even if `read` returns more; a shorter head is used as it
  // is.
  if (head.size() > static_cast<std::size_t>(std::min(size, HEAD_LEN)))
    head.resize(static_cast<std::size_t>(std::min(size, HEAD_LEN)));
  if (!format) {
    format = match_format(head);
    if (told) *told = format;
  }
  // Only the three malformed-data errors become "no date". The head is read before this block, so
  // whatever that read raises reaches the caller.
  try {
    const DateReader kind = format ? format_of(*format).date : DateReader::exif_search;
    return DATE_READERS[static_cast<std::size_t>(kind)].fn(read, size, head);
  } catch (const ShortRead&) {
    return std::nullopt;
  } catch (const IndexOutOfRange&) {
    return std::nullopt;
  } catch (const BadValue&) {
    return std::nullopt;
  }
}

}  // namespace pixelfund
