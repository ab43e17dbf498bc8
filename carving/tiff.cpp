// Measures TIFF files and the camera RAW formats built on TIFF: walks every
// image file directory reachable from the header (main chain, SubIFDs, EXIF,
// GPS, Interoperability), takes the furthest data end as the file size and
// tells the RAW flavour apart by header marks, DNGVersion and camera maker.
#include "carving/tiff.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

std::optional<std::uint32_t> tiff_type_size(std::uint16_t type) {
  for (auto [t, size] : TIFF_TYPE_SIZE)
    if (t == type) return size;
  return std::nullopt;
}

namespace {

bool make_space(std::uint8_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
         c == 0xA0;
}

}  // namespace

std::string tiff_make_text(ByteView raw) {
  std::size_t n = 0;
  while (n < raw.size() && raw[n] != 0) ++n;
  std::size_t b = 0, e = n;
  while (b < e && make_space(raw[b])) ++b;
  while (e > b && make_space(raw[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    const std::uint8_t c = raw[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
      // Latin-1 small letters with accents map 0x20 down.
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c == 0xDF) {
      out += "SS";  // sharp s has no single upper-case letter
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string_view tiff_make_ext(std::string_view make, std::string_view model,
                               bool raw_data) {
  if (!raw_data) return "tif";
  for (auto [prefix, ext] : MAKE_EXT) {
    if (make.starts_with(prefix)) {
      if (ext == "nef" && (make.find("COOLPIX") != std::string_view::npos ||
                           model.find("COOLPIX") != std::string_view::npos))
        return "nrw";
      return ext;
    }
  }
  return "tif";
}

namespace {

constexpr std::uint16_t MAGIC_TIFF = 42;
constexpr std::uint16_t MAGIC_ORF_RO = 0x4F52;
constexpr std::uint16_t MAGIC_ORF_RS = 0x5352;
constexpr std::uint16_t MAGIC_RW2 = 85;
constexpr std::uint32_t PHOTOMETRIC_CFA = 32803;
constexpr std::uint32_t PHOTOMETRIC_LINEAR_RAW = 34892;

// The tags with a role in the walk; every other tag only extends the end.
enum Slot : std::size_t {
  MAKE, MODEL, PHOTOMETRIC, STRIP_OFF, STRIP_LEN, TILE_OFF, TILE_LEN, JPEG_OFF, JPEG_LEN,
  RW2_RAW, SUB_IFDS, EXIF_IFD, GPS_IFD, INTEROP_IFD, DNG_VERSION, SLOT_COUNT
};

std::optional<Slot> slot_of(std::uint16_t tag) {
  switch (tag) {
    case 271: return MAKE;
    case 272: return MODEL;
    case 262: return PHOTOMETRIC;
    case 273: return STRIP_OFF;
    case 279: return STRIP_LEN;
    case 324: return TILE_OFF;
    case 325: return TILE_LEN;
    case 513: return JPEG_OFF;
    case 514: return JPEG_LEN;
    case 280: return RW2_RAW;
    case 330: return SUB_IFDS;
    case 34665: return EXIF_IFD;
    case 34853: return GPS_IFD;
    case 40965: return INTEROP_IFD;
    case 50706: return DNG_VERSION;
    default: return std::nullopt;
  }
}

// One stored entry: the latest of its tag in the IFD being processed.
struct Entry {
  bool present = false;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> field{};
  std::uint64_t len = 0;  // bytes per value x value count
};

class Walk {
 public:
  Walk(MediumReader& r, std::int64_t off, bool little)
      : r_(r), off_(off), le_(little) {}

  // Bytes at rel (counted from the header) on; empty past any offset the
  // medium can have.
  Bytes read_rel(std::uint64_t rel, std::uint64_t n) {
    const std::uint64_t abs = sat_add(static_cast<std::uint64_t>(off_), rel);
    constexpr auto kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (abs > kMax || n > kMax) return {};
    Bytes b = r_.read(static_cast<std::int64_t>(abs), static_cast<std::int64_t>(n));
    spent_ += b.size();
    return b;
  }
  // Bytes read so far.
  std::uint64_t spent() const { return spent_; }

  // The text of a Make or Model entry: the value field when the data fits
  // there (all four bytes), else at most TIFF_MAX_MAKE bytes of its data.
  std::string text(const Entry& e) {
    if (e.len <= 4) return tiff_make_text(ByteView(e.field));
    return tiff_make_text(
        read_rel(field32(e), std::min<std::uint64_t>(e.len, TIFF_MAX_MAKE)));
  }

  std::uint32_t field32(const Entry& e) const {
    return u32(ByteView(e.field), 0, le_);
  }

  // The values of a SHORT, LONG or IFD entry in stored order; empty for any
  // other type, for more than TIFF_MAX_VALUES values or for data that cannot
  // be read whole.
  std::vector<std::uint32_t> values(const Entry& e) {
    std::vector<std::uint32_t> out;
    if (!e.present || e.count == 0 || e.count > TIFF_MAX_VALUES) return out;
    std::size_t width;
    if (e.type == 3)
      width = 2;
    else if (e.type == 4 || e.type == 13)
      width = 4;
    else
      return out;
    Bytes data;
    ByteView v;
    if (e.len <= 4) {
      v = ByteView(e.field);
    } else {
      data = read_rel(field32(e), e.len);
      v = data;
    }
    const std::size_t need = std::size_t{e.count} * width;
    if (v.size() < need) return out;
    out.reserve(e.count);
    for (std::size_t i = 0; i < e.count; ++i)
      out.push_back(width == 2 ? u16(v, i * 2, le_) : u32(v, i * 4, le_));
    return out;
  }

 private:
  MediumReader& r_;
  std::int64_t off_;
  bool le_;
  std::uint64_t spent_ = 0;
};

bool valid_ifd_offset(std::uint32_t rel, std::uint64_t lim) {
  return rel >= 8 && std::uint64_t{rel} + 2 <= lim;
}

// An IFD offset still to visit: a page of the main chain (the first IFD and
// the next-IFD offsets of pages), or a directory reached through a SubIFD,
// EXIF, GPS or Interoperability pointer (and the chain behind one).
struct Pending {
  std::uint32_t rel;
  bool sub;
};

// Visits left of each kind.
struct Visits {
  std::size_t pages = TIFF_MAX_PAGES;
  std::size_t subs = TIFF_MAX_SUB_IFDS;
  std::size_t& of(bool sub) { return sub ? subs : pages; }
  bool any() const { return pages != 0 || subs != 0; }
};

// Drops stack entries that the walk can never visit, keeping its order for
// everything else: offsets it would skip anyway (already visited, too small,
// beyond the limit), copies below a higher copy of the same offset (the higher
// one is taken first), and entries of a kind whose visits the entries above
// them use up. Bounds the stack when directories point to huge SubIFD lists.
void prune_stack(std::vector<Pending>& stack,
                 const std::unordered_set<std::uint32_t>& visited, Visits left,
                 std::uint64_t lim) {
  std::unordered_set<std::uint32_t> above;
  std::vector<Pending> keep;  // top first
  for (auto it = stack.rbegin(); it != stack.rend() && left.any(); ++it) {
    const std::uint32_t rel = it->rel;
    if (!valid_ifd_offset(rel, lim) || visited.contains(rel) || !above.insert(rel).second)
      continue;
    std::size_t& n = left.of(it->sub);
    if (n == 0) continue;
    --n;
    keep.push_back(*it);
  }
  stack.assign(keep.rbegin(), keep.rend());
}

}  // namespace

ParseResult parse_tiff(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const std::uint64_t lim = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, parse_limit(SigGroup::tiff, avail)));
  const Bytes hdr = r.read(off, 16);
  if (hdr.size() < 16) return std::nullopt;
  const bool le = hdr[0] == 'I' && hdr[1] == 'I';
  const std::uint16_t magic = u16(hdr, 2, le);
  if (magic != MAGIC_TIFF && magic != MAGIC_ORF_RO && magic != MAGIC_ORF_RS &&
      magic != MAGIC_RW2)
    return std::nullopt;
  const bool is_cr2 = hdr[8] == 'C' && hdr[9] == 'R' && hdr[10] == 2;

  Walk walk(r, off, le);
  std::vector<Pending> stack{{u32(hdr, 4, le), false}};
  // Every offset taken from the stack and accepted for reading; it counts
  // toward its kind's visits even when its IFD is then skipped.
  std::unordered_set<std::uint32_t> visited;
  Visits left;
  std::uint64_t end = 8;
  int n_ifds = 0;
  bool has_data = false, open_ended = false, dng = false, raw_data = false;
  std::string make, model;

  while (!stack.empty() && left.any() && walk.spent() < TIFF_MAX_WALK_BYTES) {
    const auto [rel, sub] = stack.back();
    stack.pop_back();
    if (!valid_ifd_offset(rel, lim) || !visited.insert(rel).second) continue;
    std::size_t& n_left = left.of(sub);
    if (n_left == 0) continue;
    --n_left;

    // A short count read raises ShortRead: no file here.
    const std::uint16_t count = u16(walk.read_rel(rel, 2), 0, le);
    if (count == 0 || count > TIFF_MAX_ENTRIES) {
      if (n_ifds == 0) return std::nullopt;
      continue;
    }
    const std::uint64_t table_len = std::uint64_t{count} * 12 + 4;
    const Bytes table = walk.read_rel(std::uint64_t{rel} + 2, table_len);
    if (table.size() < table_len) return std::nullopt;
    ++n_ifds;
    end = std::max(end, std::uint64_t{rel} + 2 + table_len);

    std::array<Entry, SLOT_COUNT> slots{};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t p = i * 12;
      const std::uint16_t tag = u16(table, p, le);
      const std::uint16_t type = u16(table, p + 2, le);
      const auto size = tiff_type_size(type);
      if (!size) continue;
      Entry e;
      e.present = true;
      e.type = type;
      e.count = u32(table, p + 4, le);
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(p + 8), 4,
                  e.field.begin());
      e.len = sat_mul(*size, e.count);
      if (e.len > 4) {
        const std::uint64_t data_end = sat_add(walk.field32(e), e.len);
        if (data_end <= lim) end = std::max(end, data_end);
      }
      if (auto s = slot_of(tag)) slots[*s] = e;
    }

    // Strips, tiles and the embedded JPEG: offsets paired with lengths.
    constexpr std::pair<Slot, Slot> kPairs[] = {
        {STRIP_OFF, STRIP_LEN}, {TILE_OFF, TILE_LEN}, {JPEG_OFF, JPEG_LEN}};
    for (auto [so, sc] : kPairs) {
      if (!slots[so].present || !slots[sc].present) continue;
      const auto offs = walk.values(slots[so]);
      const auto lens = walk.values(slots[sc]);
      const std::size_t n = std::min(offs.size(), lens.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t o = offs[i], c = lens[i];
        if (c == 0) {
          open_ended = true;
          end = std::max(end, o);
        } else if (o + c <= lim) {
          end = std::max(end, o + c);
          has_data = true;
        }
      }
    }

    // RW2: where the raw data starts; its length is not stated.
    if (magic == MAGIC_RW2 && slots[RW2_RAW].present) {
      for (std::uint64_t o : walk.values(slots[RW2_RAW])) {
        if (o < lim) {
          open_ended = true;
          end = std::max(end, o);
        }
      }
    }

    // Sensor data as a camera stores it: a colour filter array or linear
    // raw. Without it a camera maker's Make is that of a plain TIFF.
    if (!raw_data && slots[PHOTOMETRIC].present) {
      for (std::uint32_t v : walk.values(slots[PHOTOMETRIC]))
        raw_data |= v == PHOTOMETRIC_CFA || v == PHOTOMETRIC_LINEAR_RAW;
    }

    for (Slot s : {SUB_IFDS, EXIF_IFD, GPS_IFD, INTEROP_IFD}) {
      if (!slots[s].present) continue;
      for (std::uint32_t v : walk.values(slots[s])) stack.push_back({v, true});
    }

    if (slots[MAKE].present && make.empty()) make = walk.text(slots[MAKE]);
    if (slots[MODEL].present && model.empty()) model = walk.text(slots[MODEL]);

    if (slots[DNG_VERSION].present) dng = true;

    const std::uint32_t next = u32(table, std::size_t{count} * 12, le);
    if (next != 0) stack.push_back({next, sub});

    if (stack.size() > 2 * TIFF_MAX_SUB_IFDS) prune_stack(stack, visited, left, lim);
  }

  if (n_ifds == 0 || !(has_data || open_ended) || end > lim) return std::nullopt;

  std::string_view ext;
  if (is_cr2)
    ext = "cr2";
  else if (magic == MAGIC_RW2)
    ext = make.starts_with("LEICA") ? "rwl" : "rw2";
  else if (magic == MAGIC_ORF_RO || magic == MAGIC_ORF_RS)
    ext = "orf";
  else if (dng)
    ext = "dng";
  else
    ext = tiff_make_ext(make, model, raw_data);

  return ParsedFile{static_cast<std::int64_t>(end), open_ended ? FindStatus::open : FindStatus::ok,
                    std::string(ext)};
}

}  // namespace pixelfund
