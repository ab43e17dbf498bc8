// Box and chunk walkers, and the capture date of ISO base media files
// (HEIF/HEIC, AVIF) from their Exif item.
#include <cstring>

#include "carving/parser.h"
#include "carving/unpack.h"
#include "imaging/capture_date.h"
#include "media/tables.h"

namespace pixelfund {
namespace {

Block block(ByteView buf, std::uint64_t p, std::uint64_t start, std::uint64_t end) {
  Block b;
  std::memcpy(b.type.data(), buf.data() + p, 4);
  b.start = static_cast<std::size_t>(start);
  b.end = static_cast<std::size_t>(end);
  return b;
}

}  // namespace

BmffBoxes::BmffBoxes(ByteView buf, std::size_t start, std::size_t end)
    : buf_(buf), p_(start), end_(std::min(end, buf.size())) {}

std::optional<Block> BmffBoxes::next() {
  if (p_ > end_ || end_ - p_ < 8) return std::nullopt;
  const std::uint64_t p = p_;
  std::uint64_t size = be32(buf_, p);
  std::uint64_t header = 8;
  if (size == 1 && end_ - p >= 16) {
    size = be64(buf_, p + 8);
    header = 16;
  } else if (size == 0) {
    size = end_ - p;
  }
  if (size < header) {
    p_ = end_ + 1;  // the walk is over
    return std::nullopt;
  }
  const std::uint64_t stop = sat_add(p, size);
  p_ = stop;
  return block(buf_, p + 4, p + header, std::min(stop, end_));
}

std::optional<Block> RiffChunks::next() {
  const std::uint64_t len = buf_.size();
  if (p_ > len || len - p_ < 8) return std::nullopt;
  const std::uint64_t p = p_;
  const std::uint32_t data_len = le32(buf_, p + 4);
  p_ = p + 8 + data_len + (data_len & 1);
  return block(buf_, p, p + 8, std::min<std::uint64_t>(p + 8 + data_len, len));
}

namespace {

constexpr std::int64_t HEIF_HEAD_LEN = 4 * MB;
constexpr std::uint64_t ITEM_READ_MAX = 262144;
constexpr std::uint64_t MAX_ENTRIES = 10000;

// Four bytes of a type code at pos; ShortRead when they do not fit.
void need_type(ByteView b, std::uint64_t pos) { need(b, pos, 4); }

// Item id of the first "Exif" item info entry of the iinf box whose
// contents begin at cs, or none.
std::optional<std::uint32_t> iinf_exif_id(ByteView head, std::size_t cs) {
  const std::uint8_t v = u8(head, cs);
  const std::uint64_t n = v == 0 ? be16(head, cs + 4) : be32(head, cs + 4);
  std::uint64_t p = cs + (v == 0 ? 6 : 8);
  for (std::uint64_t i = 0; i < std::min(n, MAX_ENTRIES); ++i) {
    const std::uint32_t isz = be32(head, p);
    need_type(head, p + 4);
    if (isz < 8) break;
    if (bytes_at(head, p + 4, "infe")) {
      const std::uint8_t ver = u8(head, p + 8);
      if (ver >= 2) {
        std::uint64_t q = p + 12;
        std::uint32_t id;
        if (ver == 2) {
          id = be16(head, q);
          q += 2;
        } else {
          id = be32(head, q);
          q += 4;
        }
        if (bytes_at(head, q + 2, "Exif")) return id;
      }
    }
    p += isz;
  }
  return std::nullopt;
}

// Reads unsigned big-endian fields of 0 to 15 bytes at a running position of
// the head; bytes past its end are missing (none present reads 0), values
// beyond 64 bits saturate.
struct FieldReader {
  ByteView head;
  std::uint64_t p;

  std::uint64_t rd(unsigned nbytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < nbytes; ++i) {
      const std::uint64_t at = sat_add(p, i);
      if (at >= head.size()) break;
      v = sat_add(sat_mul(v, 256), head[at]);
    }
    p = sat_add(p, nbytes);
    return v;
  }
};

struct Extent {
  std::uint64_t offset;
  std::uint64_t length;
};

struct ExifItem {
  std::uint32_t method = 0;
  std::uint64_t base = 0;
  std::optional<Extent> first;
};

// The iloc entry of item `id` in the iloc box whose contents begin at cs.
std::optional<ExifItem> iloc_item(ByteView head, std::size_t cs, std::uint32_t id) {
  const std::uint8_t v = u8(head, cs);
  const std::uint8_t b1 = u8(head, cs + 4);
  const std::uint8_t b2 = u8(head, cs + 5);
  const unsigned off_sz = b1 >> 4, len_sz = b1 & 15, base_sz = b2 >> 4;
  const unsigned idx_sz = (v == 1 || v == 2) ? (b2 & 15) : 0;
  FieldReader f{head, std::uint64_t{cs} + 6};
  const std::uint64_t count = f.rd(v < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < std::min(count, MAX_ENTRIES); ++i) {
    if (f.p >= head.size() && id != 0) break;  // every further field reads 0
    const std::uint64_t iid = f.rd(v < 2 ? 2 : 4);
    ExifItem item;
    if (v == 1 || v == 2) item.method = static_cast<std::uint32_t>(f.rd(2) & 15);
    f.rd(2);
    item.base = f.rd(base_sz);
    const std::uint64_t ext_cnt = f.rd(2);
    if (ext_cnt > 0) {
      f.rd(idx_sz);
      const std::uint64_t eo = f.rd(off_sz);
      const std::uint64_t el = f.rd(len_sz);
      item.first = Extent{eo, el};
      // The other extents are never used: step over them.
      f.p = sat_add(f.p, sat_mul(ext_cnt - 1, idx_sz + off_sz + len_sz));
    }
    if (iid == id) return item;
  }
  return std::nullopt;
}

}  // namespace

CaptureDate _heif_exif_dt(const ReadFn& read, std::int64_t size) {
  const std::int64_t head_len = std::max<std::int64_t>(0, std::min(size, HEIF_HEAD_LEN));
  Bytes head_bytes = read(0, head_len);
  if (head_bytes.size() > static_cast<std::size_t>(head_len))
    head_bytes.resize(static_cast<std::size_t>(head_len));
  const ByteView head(head_bytes);

  std::optional<Block> meta;
  for (BmffBoxes top(head, 0, head.size()); auto b = top.next();)
    if (b->is("meta")) {
      meta = b;
      break;
    }
  if (!meta) return _search_exif_dt(head);

  std::optional<std::uint32_t> exif_id;
  std::optional<Block> iloc;
  for (BmffBoxes kids(head, meta->start + 4, meta->end); auto b = kids.next();) {
    if (b->is("iinf")) {
      if (auto id = iinf_exif_id(head, b->start)) exif_id = id;
    } else if (b->is("iloc")) {
      iloc = b;
    }
  }
  if (!exif_id || !iloc) return _search_exif_dt(head);

  const auto item = iloc_item(head, iloc->start, *exif_id);
  if (!item || item->method != 0 || !item->first) return _search_exif_dt(head);

  // Offsets beyond the find read nothing; keep them within its size so that
  // the callback never computes past it.
  const std::uint64_t at = sat_add(item->base, item->first->offset);
  const std::int64_t o =
      at >= static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) ? std::max<std::int64_t>(size, 0)
                                                                        : static_cast<std::int64_t>(at);
  const std::uint64_t el = item->first->length;
  const std::int64_t n = static_cast<std::int64_t>(el == 0 ? ITEM_READ_MAX : std::min(el, ITEM_READ_MAX));
  Bytes data = read(o, n);
  if (data.size() > static_cast<std::size_t>(n)) data.resize(static_cast<std::size_t>(n));
  if (data.size() < 8) return _search_exif_dt(head);

  const std::uint32_t skip = be32(data, 0);
  if (auto d = _tiff_dt(data, std::size_t{4} + skip)) return d;
  return _search_exif_dt(data);
}

}  // namespace pixelfund
