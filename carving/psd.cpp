#include "carving/psd.h"

#include <optional>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

std::uint64_t psd_raw_size(std::uint64_t ch, std::uint64_t hgt,
                           std::uint64_t wid, std::uint64_t depth) {
  const std::uint64_t bits = sat_mul(wid, depth);
  // A partial byte is rounded up: width 10 at depth 1 gives 10 bits, so 2 bytes per row. BEYOND is
  // passed on undivided, since an eighth of it would look like a real size.
  const std::uint64_t row = bits == BEYOND ? BEYOND : bits / 8 + (bits % 8 != 0);
  return sat_mul(sat_mul(ch, hgt), row);
}

ParseResult parse_psd(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const Bytes head = r.read(off, PSD_HEAD);
  if (static_cast<std::int64_t>(head.size()) < PSD_HEAD) return std::nullopt;
  const ByteView hv(head);
  const bool psb = be16(hv, 4) == 2;
  const std::uint32_t ch = be16(hv, 12);
  const std::uint32_t hgt = be32(hv, 14);
  const std::uint32_t wid = be32(hv, 18);
  const std::uint32_t depth = be16(hv, 22);
  const std::uint32_t mode = be16(hv, 24);
  if (ch < 1 || ch > PSD_MAX_CHANNELS || hgt == 0 || wid == 0 ||
      !(depth == 1 || depth == 8 || depth == 16 || depth == 32) ||
      mode > PSD_MAX_MODE)
    return std::nullopt;

  const auto lim = static_cast<std::uint64_t>(parse_limit(SigGroup::psd, avail));
  std::string ext = psb ? "psb" : "psd";
  // Positions stay within lim (at most 2 GiB) before each read, so off + pos
  // always fits; the sums saturate instead of wrapping.
  auto at = [off](std::uint64_t pos) { return off + static_cast<std::int64_t>(pos); };
  std::uint64_t pos = PSD_HEAD;
  // A read of the structure behind the header; an unreadable byte there
  // ends the file, "partial": nothing tells where it goes on, and the bytes
  // before it are kept.
  std::optional<std::int64_t> cut;
  auto part = [&](std::uint64_t p, std::int64_t n) -> Bytes {
    try {
      return r.read(at(p), n);
    } catch (const OsError&) {
      cut = first_unreadable(r, off, at(p), n);
      if (!cut) throw;
      return Bytes(static_cast<std::size_t>(n), 0);
    }
  };

  // Colour mode data, image resources, layer and mask information.
  for (int section = 0; section < 3; ++section) {
    if (section == 2 && psb) {
      const Bytes f = part(pos, 8);
      if (cut) return cut_at_unreadable(off, *cut, ext.c_str());
      pos = sat_add(pos, sat_add(8, be64(f, 0)));
    } else {
      const Bytes f = part(pos, 4);
      if (cut) return cut_at_unreadable(off, *cut, ext.c_str());
      pos = sat_add(pos, 4 + std::uint64_t{be32(f, 0)});
    }
    if (pos > lim) return std::nullopt;
  }

  const Bytes cf = part(pos, 2);
  if (cut) return cut_at_unreadable(off, *cut, ext.c_str());
  const std::uint16_t comp = be16(cf, 0);
  pos += 2;

  if (comp == 0) {
    pos = sat_add(pos, psd_raw_size(ch, hgt, wid, depth));
  } else if (comp == 1) {
    const std::uint64_t rows = std::uint64_t{ch} * hgt;  // < 2^38
    const std::uint64_t isz = psb ? 4 : 2;
    const std::uint64_t tsz = rows * isz;
    if (tsz > PSD_MAX_TABLE) return std::nullopt;
    // A table that already runs past the limit cannot give a file within it;
    // it is not read.
    if (sat_add(pos, tsz) > lim) return std::nullopt;
    ReadBuffer buf;
    ByteView table;
    try {
      table = r.pread_view(at(pos), static_cast<std::int64_t>(tsz), buf);
    } catch (const OsError&) {
      // The row lengths cannot be read: the file ends where they fail.
      const auto bad = first_unreadable(r, off, at(pos), static_cast<std::int64_t>(tsz));
      if (!bad) throw;
      return cut_at_unreadable(off, *bad, ext.c_str());
    }
    if (table.size() < tsz) return std::nullopt;
    std::uint64_t sum = 0;  // at most 2^24 entries of 32 bits: no overflow
    const std::uint8_t* p = table.data();
    if (psb) {
      for (std::uint64_t i = 0; i < rows; ++i, p += 4)
        sum += std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 |
               std::uint64_t{p[2]} << 8 | p[3];
    } else {
      for (std::uint64_t i = 0; i < rows; ++i, p += 2)
        sum += std::uint64_t{p[0]} << 8 | p[1];
    }
    pos = sat_add(pos, sat_add(tsz, sum));
  } else {
    return ParsedFile{static_cast<std::int64_t>(pos), FindStatus::open, std::move(ext)};
  }

  if (pos > lim) return std::nullopt;
  return ParsedFile{static_cast<std::int64_t>(pos), FindStatus::ok, std::move(ext)};
}

}  // namespace pixelfund
