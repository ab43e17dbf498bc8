#include "carving/bmff.h"

#include <algorithm>

#include "carving/signatures.h"
#include "carving/unpack.h"

namespace pixelfund {

namespace {

constexpr std::array<std::uint32_t, BMFF_TOP.size()> kTop = [] {
  std::array<std::uint32_t, BMFF_TOP.size()> a{};
  for (std::size_t i = 0; i < BMFF_TOP.size(); ++i) a[i] = fourcc(BMFF_TOP[i]);
  return a;
}();

constexpr std::uint32_t kFtyp = fourcc("ftyp");
constexpr std::uint32_t kMoov = fourcc("moov");
constexpr std::uint32_t kMeta = fourcc("meta");
constexpr std::uint32_t kMdat = fourcc("mdat");
constexpr std::uint32_t kIdat = fourcc("idat");

bool printable(std::uint32_t type) {
  for (int s = 0; s < 32; s += 8) {
    const std::uint32_t c = (type >> s) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool has(std::span<const std::uint32_t> set, std::string_view b) {
  return std::find(set.begin(), set.end(), fourcc(b)) != set.end();
}

}  // namespace

bool bmff_top(std::uint32_t type) {
  return std::find(kTop.begin(), kTop.end(), type) != kTop.end();
}

std::string_view bmff_ext(std::span<const std::uint32_t> brands) {
  if (has(brands, "crx ")) return "cr3";
  if (has(brands, "avif") || has(brands, "avis")) return "avif";
  for (auto b : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
    if (has(brands, b)) return "heic";
  return "heif";
}

ParseResult parse_bmff(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const auto lim = static_cast<std::uint64_t>(parse_limit(SigGroup::bmff, avail));

  // Head: the "ftyp" box with its brands, as far as the first 64 bytes go.
  const Bytes head = r.read(off, 64);
  const ByteView hv(head);
  std::uint64_t fsz = be32(hv, 0);
  if (fsz < 16 || fsz > 64 || head.size() < fsz)
    fsz = std::min<std::uint64_t>(std::max<std::uint64_t>(fsz, 16), head.size());
  std::array<std::uint32_t, 13> brands{};
  std::size_t nbrands = 0;
  if (head.size() >= 12) brands[nbrands++] = be32(hv, 8);
  for (std::size_t i = 16; i + 4 <= fsz; i += 4) brands[nbrands++] = be32(hv, i);
  const std::string_view ext =
      bmff_ext(std::span<const std::uint32_t>(brands.data(), nbrands));

  // Walk of the top-level boxes; every box is at least 8 bytes long, so the
  // walk takes at most lim / 8 steps.
  std::uint64_t pos = 0;
  bool seen_ftyp = false, seen_moov = false, seen_meta = false, seen_data = false;
  while (pos < lim) {
    const Bytes h = r.read(off + static_cast<std::int64_t>(pos), 16);
    if (h.size() < 8) break;
    const ByteView v(h);
    std::uint64_t size = be32(v, 0);
    const std::uint32_t type = be32(v, 4);
    if (size == 1) {
      if (h.size() < 16) break;
      size = be64(v, 8);
    } else if (size == 0) {
      break;
    }
    if (size < 8) break;
    if (type == kFtyp && seen_ftyp) break;  // the next file starts here
    if (!bmff_top(type)) {
      if (!printable(type)) break;
      // Once the boxes of a whole picture are there, an unknown box is slack
      // behind it (four printable bytes are common in random data), whatever
      // its size says.
      if (seen_ftyp && (ext == "cr3" ? seen_moov : seen_meta) && seen_data) break;
      // Leftover bytes behind a file often read as a box of four letters
      // with an arbitrary size; one that runs past the limit is no part of
      // the file and ends the walk, so the file before it is kept.
      if (sat_add(pos, size) > lim) break;
    }
    seen_ftyp |= type == kFtyp;
    seen_moov |= type == kMoov;
    seen_meta |= type == kMeta;
    seen_data |= type == kMdat || type == kIdat;
    pos = sat_add(pos, size);
  }

  if (pos > lim || !seen_ftyp) return std::nullopt;
  if (!(ext == "cr3" ? seen_moov : seen_meta)) return std::nullopt;
  return ParsedFile{static_cast<std::int64_t>(pos), seen_data ? FindStatus::ok : FindStatus::open,
                    std::string(ext)};
}

}  // namespace pixelfund
