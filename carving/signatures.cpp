#include "carving/signatures.h"

#include <cstring>

namespace pixelfund {

namespace {

// Bytes equal to lit at p (p has at least lit.size() bytes).
inline bool eq(const std::uint8_t* p, std::string_view lit) {
  return std::memcmp(p, lit.data(), lit.size()) == 0;
}

}  // namespace

std::optional<SigGroup> SigMatcher::match(ByteView buf, std::size_t pos) const {
  if (pos >= buf.size()) return std::nullopt;
  const std::uint8_t* p = buf.data() + pos;
  const std::size_t n = buf.size() - pos;
  const std::uint8_t c0 = p[0];
  // The first byte rules out nearly every position at once.
  switch (c0) {
    case 0xFF:
    case 0x89: case 'G': case 'B': case 'R': case 'I': case 'M':
    case 'F': case 0x00: case '8':
      break;
    default:
      // bmff: any four bytes then "ftyp".
      goto bmff_only;
  }
  // 1. jpg: FF D8 FF [C0-FE]
  if (n >= 4 && c0 == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] >= 0xC0 &&
      p[3] <= 0xFE)
    return SigGroup::jpg;
  // 2. png
  if (n >= 8 && eq(p, std::string_view("\x89PNG\r\n\x1a\n", 8)))
    return SigGroup::png;
  // 3. gif: GIF8[79]a
  if (n >= 6 && eq(p, "GIF8") && (p[4] == '7' || p[4] == '9') && p[5] == 'a')
    return SigGroup::gif;
  // 4. bmp: BM, four any, four zero
  if (n >= 10 && p[0] == 'B' && p[1] == 'M' && p[6] == 0 && p[7] == 0 &&
      p[8] == 0 && p[9] == 0)
    return SigGroup::bmp;
  // 5. webp: RIFF....WEBP
  if (n >= 12 && eq(p, "RIFF") && eq(p + 8, "WEBP")) return SigGroup::webp;
  // 6. tiff and the TIFF-like RAW headers, in this order.
  if (n >= 4 && eq(p, std::string_view("II*\0", 4))) return SigGroup::tiff;
  if (n >= 4 && eq(p, std::string_view("MM\0*", 4))) return SigGroup::tiff;
  if (n >= 6 && eq(p, std::string_view("IIRO\x08\0", 6))) return SigGroup::tiff;
  if (n >= 6 && eq(p, std::string_view("IIRS\x08\0", 6))) return SigGroup::tiff;
  if (n >= 4 && eq(p, std::string_view("IIU\0", 4))) return SigGroup::tiff;
bmff_only:
  // 7. bmff: ....ftyp + brand
  if (n >= 12 && eq(p + 4, "ftyp")) {
    static constexpr std::string_view kBrands[] = {
        "heic", "heix", "heim", "heis", "hevc", "hevx",
        "mif1", "msf1", "avif", "avis", "crx "};
    for (auto b : kBrands)
      if (eq(p + 8, b)) return SigGroup::bmff;
  }
  switch (c0) {
    case 'F':
      // 8. raf
      if (n >= 16 && eq(p, "FUJIFILMCCD-RAW ")) return SigGroup::raf;
      // 11. x3f
      if (n >= 4 && eq(p, "FOVb")) return SigGroup::x3f;
      break;
    case 'I':
      // 9. crw
      if (n >= 14 && eq(p, std::string_view("II\x1a\0\0\0HEAPCCDR", 14)))
        return SigGroup::crw;
      break;
    case 0x00:
      // 10. mrw: 00 MRM .... 00 PRD
      if (n >= 12 && eq(p, std::string_view("\0MRM", 4)) &&
          eq(p + 8, std::string_view("\0PRD", 4)))
        return SigGroup::mrw;
      break;
    case '8':
      // 12. psd: 8BPS 00 [01 02]
      if (n >= 6 && eq(p, "8BPS") && p[4] == 0 && (p[5] == 1 || p[5] == 2))
        return SigGroup::psd;
      break;
    default:
      break;
  }
  return std::nullopt;
}

const SigMatcher SIG_RE{};

const std::array<ExtSet, SIG_GROUP_COUNT> CARVE_GROUP_EXTS = [] {
  std::array<ExtSet, SIG_GROUP_COUNT> a;
  for (const SigFormat& f : FORMATS) a[static_cast<std::size_t>(f.group)] = f.exts.to_set();
  return a;
}();

const ExtSet& carve_group_exts(SigGroup g) {
  return CARVE_GROUP_EXTS[static_cast<std::size_t>(g)];
}

}  // namespace pixelfund
