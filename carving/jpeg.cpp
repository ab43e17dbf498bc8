#include "carving/jpeg.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "carving/byte_search.h"
#include "carving/signatures.h"
#include "carving/unpack.h"
#include "media/errors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pixelfund {

// ------------------------------------------------------ marker search

const JpegMarkerMatcher JPEG_MARKER_RE{};

namespace {

// The code bytes that end a search: those of real markers, and with
// kRestarts also those of restart markers (0xD0-0xD7).
template <bool kRestarts>
constexpr bool stops_search(std::uint8_t c) {
  return kRestarts ? c != 0x00 && c != 0xFF : JpegMarkerMatcher::is_marker_code(c);
}

// Positions of 0xFF among 64 bytes as bits; the byte behind each is then
// tested on its own (0xFF bytes are rare in entropy-coded data).
template <bool kRestarts>
inline std::optional<std::size_t> first_marker_in(const std::uint8_t* p, std::size_t s,
                                                   std::uint64_t ff) {
  while (ff != 0) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(ff));
    if (stops_search<kRestarts>(p[s + i + 1])) return s + i;
    ff &= ff - 1;
  }
  return std::nullopt;
}

#if defined(__x86_64__) || defined(__i386__)
#define PIXELFUND_HAVE_AVX2_SEARCH 1
// Marker start positions among the 32 bytes at p as bits: 0xFF followed by
// a byte that is neither 0x00, 0xFF nor (without kRestarts) 0xD0-0xD7. No
// branch per 0xFF, so the stuffed zeros of entropy-coded data cost nothing
// extra.
template <bool kRestarts>
__attribute__((target("avx2"))) inline std::uint32_t markers32_avx2(const std::uint8_t* p) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  __m256i bad =
      _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_setzero_si256()), _mm256_cmpeq_epi8(b, ff));
  if constexpr (!kRestarts)
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi8(_mm256_and_si256(b, _mm256_set1_epi8(static_cast<char>(0xF8))),
                               _mm256_set1_epi8(static_cast<char>(0xD0))));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_andnot_si256(bad, _mm256_cmpeq_epi8(a, ff))));
}

// 64 start positions per step while the byte behind the last one is still
// below end. Returns the position reached; sets hit to a marker found.
template <bool kRestarts>
__attribute__((target("avx2"))) std::size_t search64_avx2(const std::uint8_t* p,
                                                         std::size_t s, std::size_t end,
                                                         std::optional<std::size_t>& hit) {
  while (s + 65 <= end) {
    const std::uint32_t m0 = markers32_avx2<kRestarts>(p + s);
    const std::uint32_t m1 = markers32_avx2<kRestarts>(p + s + 32);
    if ((m0 | m1) != 0) {
      hit = s + static_cast<std::size_t>(m0 != 0 ? __builtin_ctz(m0) : 32 + __builtin_ctz(m1));
      return s;
    }
    s += 64;
  }
  return s;
}
bool use_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// 64 start positions per step with the compiler's 16-byte vectors: a step
// without 0xFF is passed at once, the bytes of one with 0xFF are tested one
// by one.
template <bool kRestarts>
std::optional<std::size_t> search64_portable(const std::uint8_t* p, std::size_t& s, std::size_t end) {
  while (s + 65 <= end) {
    if (vec16::any_ff_64(p + s)) {
      for (std::size_t i = s; i < s + 64; ++i)
        if (p[i] == 0xFF && stops_search<kRestarts>(p[i + 1])) return i;
    }
    s += 64;
  }
  return std::nullopt;
}

template <bool kRestarts>
std::optional<std::size_t> search_impl(ByteView buf, std::size_t from, std::size_t end,
                                       VectorLevel level) {
  end = std::min(end, buf.size());
  if (end < 2 || from > end - 2) return std::nullopt;
  const std::uint8_t* p = buf.data();
  const std::size_t last = end - 2;  // last start of a two-byte marker
  std::size_t s = from;
#if defined(PIXELFUND_HAVE_AVX2_SEARCH)
  if (level >= VectorLevel::avx2 && use_avx2()) {
    std::optional<std::size_t> hit;
    s = search64_avx2<kRestarts>(p, s, end, hit);
    if (hit) return hit;
  }
#endif
#if defined(__SSE2__)
  while (level >= VectorLevel::sse2 && s + 65 <= end) {
    if (const std::uint64_t m = sse2::ff_bits_64(p + s))
      if (auto hit = first_marker_in<kRestarts>(p, s, m)) return hit;
    s += 64;
  }
#endif
  if (level >= VectorLevel::portable)
    if (auto hit = search64_portable<kRestarts>(p, s, end)) return hit;
  while (s <= last) {
    const void* q = std::memchr(p + s, 0xFF, last + 1 - s);
    if (!q) return std::nullopt;
    s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - p);
    if (stops_search<kRestarts>(p[s + 1])) return s;
    ++s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> JpegMarkerMatcher::search(ByteView buf, std::size_t from,
                                                     std::size_t end) const {
  return search_impl<false>(buf, from, end, VECTOR_BEST);
}

std::optional<std::size_t> JpegMarkerMatcher::search_with(ByteView buf, std::size_t from,
                                                          std::size_t end, VectorLevel level) {
  return search_impl<false>(buf, from, end, level);
}

std::optional<std::size_t> JpegMarkerMatcher::search_with_restarts(ByteView buf,
                                                                   std::size_t from,
                                                                   std::size_t end,
                                                                   VectorLevel level) {
  return search_impl<true>(buf, from, end, level);
}

// ------------------------------------------------------ entropy scan

namespace {

// Scratch memory for the direct reads of one thread's scans.
ReadBuffer& scan_buffer() {
  thread_local ReadBuffer buf;
  return buf;
}

std::int64_t round_up(std::int64_t a, std::int64_t s) {
  const std::int64_t r = a % s;
  if (r == 0) return a;
  if (a > INT64_MAX - (s - r)) return INT64_MAX;
  return a + (s - r);
}

// Where the entropy-coded data of one scan ends: at a real marker, at a
// sector boundary where another file's signature begins, (when restart
// markers are followed) at a restart marker out of sequence, or at an
// unreadable stretch that may not be stepped over.
enum class ScanStop { marker, cut, bad_restart, unreadable };
struct ScanEnd {
  std::int64_t pos;
  ScanStop stop;
};

// The unreadable stretches one picture's scans stepped over (JPEG_HOLE_MAX).
struct HoleSteps {
  std::int64_t start = 0;       // the picture's first byte
  std::int64_t unreadable = 0;  // bytes stepped over so far
  std::int64_t run_start = 0;   // the last stretch stepped over
  std::int64_t run_end = -1;
};

// The whole unreadable stretch the reader knows at `at` (pieces that touch
// merged), looked at up to JPEG_HOLE_MAX + 1 bytes; none when `at` reads.
std::optional<UnreadableRange> unreadable_at(const MediumReader& r, std::int64_t at) {
  std::optional<UnreadableRange> h;
  for (const UnreadableRange& u : r.known_unreadable(at, JPEG_HOLE_MAX + 1)) {
    if (u.start > (h ? h->end : at)) break;
    if (!h) h = u;
    h->end = std::max(h->end, u.end);
  }
  return h;
}

// The entropy scan. With next_rst, restart markers must come in the order
// RST0, RST1, ... RST7, RST0 ... from *next_rst on; the first one that does
// not ends the scan (behind an unreadable stretch any restart marker goes
// on, *next_rst -1). Without it they are passed over like stuffed zeros.
// With `holes`, unreadable stretches are stepped over as JPEG_HOLE_MAX says;
// without, a read that meets one ends the scan as at the end of the medium.
std::optional<ScanEnd> scan_entropy(MediumReader& r, std::int64_t pos, std::int64_t lim,
                                    std::int64_t sector, int* next_rst, HoleSteps* holes = nullptr) {
  if (sector <= 0) throw BadValue("sector size must be positive");
  ReadBuffer& buf = scan_buffer();
  std::int64_t from_abs = pos;  // where the marker search goes on
  std::int64_t b = round_up(pos, sector);  // next sector boundary to test
  while (pos < lim) {
    const std::int64_t want = std::min(JPEG_SCAN_BLOCK, lim - pos) + 1;
    ByteView data;
    std::optional<UnreadableRange> hole;  // the stretch the read ran into
    try {
      data = r.pread_view(pos, want, buf);
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError&) {
      if (holes) hole = unreadable_at(r, pos);
      if (!hole) throw;
    }
    const std::size_t len = data.size();
    if (holes && !hole && static_cast<std::int64_t>(len) < want &&
        pos + static_cast<std::int64_t>(len) < r.size())
      hole = unreadable_at(r, pos + static_cast<std::int64_t>(len));
    if (len < 2 && !hole) return std::nullopt;
    for (; len >= 2;) {
      // The next marker of the block, then the sector boundaries that come
      // before it: a signature there cuts the picture first.
      const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, from_abs - pos));
      const std::optional<std::size_t> mark =
          next_rst ? JpegMarkerMatcher::search_with_restarts(data, from, len)
                   : JPEG_MARKER_RE.search(data, from, len);
      // Boundaries are tested below index len - 1; one behind a marker can
      // no longer come first.
      const std::size_t test_end = mark ? *mark + 1 : len - 1;
      for (; b - pos < static_cast<std::int64_t>(test_end); b += sector) {
        const auto idx = static_cast<std::size_t>(b - pos);
        if (SigMatcher::may_match(data, idx) && SIG_RE.match(data, idx))
          return ScanEnd{b, ScanStop::cut};
        if (b > INT64_MAX - sector) {
          b = INT64_MAX;
          break;
        }
      }
      if (!mark) break;
      const std::int64_t at = pos + static_cast<std::int64_t>(*mark);
      const std::uint8_t code = data[*mark + 1];
      if (!next_rst || JpegMarkerMatcher::is_marker_code(code)) return ScanEnd{at, ScanStop::marker};
      if (*next_rst >= 0 && code != 0xD0 + *next_rst) return ScanEnd{at, ScanStop::bad_restart};
      *next_rst = (code - 0xD0 + 1) & 7;
      from_abs = at + 2;
    }
    if (hole) {
      // A marker whose bytes the stretch holds is lost with it; the search
      // goes on behind it.
      // A stretch may come in pieces (a reader that knows only what its
      // reads met): pieces in a row count as one, and the picture ends where
      // the first of them begins.
      const bool more = hole->start == holes->run_end;
      const std::int64_t run_start = more ? holes->run_start : hole->start;
      const std::int64_t n = hole->end - hole->start;
      const std::int64_t unreadable = holes->unreadable + n;
      if (hole->end - run_start > JPEG_HOLE_MAX || hole->end >= lim ||
          unreadable > run_start - holes->start - (unreadable - (hole->end - run_start)))
        return ScanEnd{run_start, ScanStop::unreadable};
      holes->unreadable = unreadable;
      holes->run_start = run_start;
      holes->run_end = hole->end;
      pos = hole->end;
      from_abs = std::max(from_abs, pos);
      b = std::max(b, round_up(pos, sector));
      if (next_rst) *next_rst = -1;
      continue;
    }
    pos += static_cast<std::int64_t>(len) - 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EntropyEnd> _jpeg_scan_entropy(MediumReader& r, std::int64_t pos,
                                             std::int64_t lim, std::int64_t sector) {
  const std::optional<ScanEnd> e = scan_entropy(r, pos, lim, sector, nullptr);
  if (!e) return std::nullopt;
  return EntropyEnd{e->pos, e->stop == ScanStop::cut};
}

// ------------------------------------------------- Multi-Picture index

std::int64_t _jpeg_mpf_end(MediumReader& r, std::int64_t seg_data_off,
                           std::int64_t seg_len) {
  const Bytes data = r.read(seg_data_off, seg_len);
  if (data.size() < 16 || std::memcmp(data.data(), "MPF\0", 4) != 0) return 0;
  const std::int64_t base = seg_data_off + 4;
  const ByteView t = ByteView(data).subspan(4);
  const bool little = t[0] == 'I' && t[1] == 'I';
  const std::uint64_t tlen = t.size();
  const std::uint64_t ifd = u32(t, 4, little);
  if (ifd + 2 > tlen) return 0;
  const std::uint32_t cnt = u16(t, static_cast<std::size_t>(ifd), little);
  std::int64_t end = 0;
  for (std::uint32_t k = 0; k < std::min<std::uint32_t>(cnt, 50); ++k) {
    const std::uint64_t p = ifd + 2 + 12 * std::uint64_t{k};
    if (p + 12 > tlen) break;
    const auto at = static_cast<std::size_t>(p);
    const std::uint16_t tag = u16(t, at, little);
    const std::uint64_t count = u32(t, at + 4, little);
    const std::uint64_t value = u32(t, at + 8, little);
    if (tag != 0xB002 || count < 16) continue;
    ByteView entries;
    Bytes outside;
    if (value + count <= tlen) {
      entries = t.subspan(static_cast<std::size_t>(value), static_cast<std::size_t>(count));
    } else {
      // A table behind the segment: read at most MPF_MAX_ENTRIES entries,
      // so that a damaged count never asks for gigabytes.
      const auto want = static_cast<std::int64_t>(
          std::min<std::uint64_t>(count, MPF_MAX_ENTRIES * 16));
      outside = r.read(static_cast<std::int64_t>(sat_add(base, value)), want);
      entries = outside;
    }
    for (std::size_t e = 0; e + 16 <= entries.size(); e += 16) {
      const std::uint64_t size = u32(entries, e + 4, little);
      const std::uint64_t offs = u32(entries, e + 8, little);
      if (offs != 0 && size != 0)
        end = std::max(end, static_cast<std::int64_t>(
                                std::min<std::uint64_t>(sat_add(base, offs + size),
                                                        INT64_MAX)));
    }
  }
  return end;
}

// ------------------------------------------------------- marker walk

namespace {

// The components of the current frame and those its scans have coded, to
// tell where the data behind a scan belongs to another picture: on a card,
// the clusters behind a deleted picture's first ones may since hold the
// middle of another JPEG, whose scans and restart markers run on where this
// picture's end.
class FrameCheck {
 public:
  // A frame header: its component identifiers. A header too short for them
  // leaves the scans unchecked.
  void frame(std::uint8_t code, ByteView seg) {
    known_ = false;
    if (seg.size() < 6) return;
    const std::size_t n = seg[5];
    if (n == 0 || seg.size() < 6 + 3 * n) return;
    known_ = true;
    // Progressive frames refine the same components over many scans.
    progressive_ = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    in_frame_.reset();
    coded_.reset();
    for (std::size_t i = 0; i < n; ++i) in_frame_.set(seg[6 + 3 * i]);
  }
  // A scan header: false when its components do not fit the frame (one the
  // frame lacks, or in a sequential frame one an earlier scan coded). Marks
  // them coded.
  bool scan(ByteView seg) {
    if (!known_ || seg.empty()) return true;
    const std::size_t n = seg[0];
    if (n == 0 || seg.size() < 1 + 2 * n) return true;
    bool fits = true;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = seg[1 + 2 * i];
      if (!in_frame_.test(c) || (!progressive_ && coded_.test(c))) fits = false;
    }
    for (std::size_t i = 0; i < n; ++i) coded_.set(seg[1 + 2 * i]);
    return fits;
  }

 private:
  bool known_ = false;
  bool progressive_ = false;
  std::bitset<256> in_frame_, coded_;
};

}  // namespace

ParseResult parse_jpeg(MediumReader& r, std::int64_t off, std::int64_t avail) {
  const std::int64_t max = *max_size(SigGroup::jpg);
  const std::int64_t lim = off + std::min(avail, max);
  std::int64_t pos = off + 2;
  bool seen_sof = false;
  bool seen_sos = false;
  std::int64_t mpf_end = 0;
  FrameCheck check;
  HoleSteps holes{off};
  // Where the entropy-coded data of the last scan ended: a scan behind it
  // that does not fit the frame ends the picture there.
  std::int64_t scan_end = 0;
  // Fill runs are read ahead in one go; after a read ahead failed, the walk
  // steps byte by byte up to this position, so that a damaged stretch behind
  // a run is asked for at most once more than the plain walk would.
  std::int64_t no_ahead_until = 0;
  // Set once the walk stepped over an unreadable stretch where a marker
  // belonged: the segments it held (frame and scan headers among them) are
  // not known, and the picture can only be "partial".
  bool headers_lost = false;
  auto partial = [&]() -> ParseResult {
    if (!seen_sos && !headers_lost) return std::nullopt;
    return ParsedFile{pos - off, FindStatus::partial, "jpg"};
  };
  // A segment's body as far as it reads (none where it cannot be read): the
  // walk steps over the segment by its length whatever its body holds.
  auto body = [&](std::int64_t at, std::int64_t n) -> Bytes {
    try {
      return r.read(at, n);
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError&) {
      if (!unreadable_at(r, at)) throw;
      return {};
    }
  };
  while (pos < lim) {
    Bytes hdr;
    bool in_hole = false;  // the marker's bytes run into an unreadable stretch
    try {
      hdr = r.read(pos, 4);
    } catch (const MediumGone&) {
      throw;
    } catch (const OsError&) {
      if (!unreadable_at(r, pos)) throw;
      in_hole = true;
    }
    const auto got = static_cast<std::int64_t>(hdr.size());
    if (!in_hole && got < 4 && pos + got < r.size() && !(got >= 1 && hdr[0] != 0xFF)) {
      // Cut short by an unreadable stretch: a marker without a segment
      // (restart, fill, start or end of image) needs its two bytes only.
      const bool alone = got >= 2 && (hdr[1] == 0xFF || hdr[1] == 0xD8 || hdr[1] == 0xD9 || hdr[1] == 0x01 ||
                                      (hdr[1] >= 0xD0 && hdr[1] <= 0xD7));
      in_hole = !alone && unreadable_at(r, pos + got).has_value();
    }
    if (in_hole) {
      // The marker, or its length, lies in the stretch: the walk goes on at
      // the next marker behind it, searched for as in entropy-coded data,
      // under the limits of a stretch stepped over there.
      const std::optional<ScanEnd> nxt = scan_entropy(r, pos + got, lim, 512, nullptr, &holes);
      if (!nxt) return std::nullopt;
      if (nxt->stop != ScanStop::marker || nxt->pos <= pos) {
        pos = std::max(pos, nxt->pos);
        return partial();
      }
      headers_lost = true;
      pos = nxt->pos;
      continue;
    }
    if (hdr.size() < 2 || hdr[0] != 0xFF) return partial();
    const std::uint8_t code = hdr[1];
    if (code == 0xFF) {
      // Fill bytes: the walk moves one byte at a time to the run's last 0xFF.
      // Read ahead to pass a long run at once; where the read ahead fails,
      // step as the plain walk does over the stretch it covered.
      constexpr std::int64_t ahead = 4096;
      std::size_t n = 0;
      if (pos >= no_ahead_until) {
        try {
          const Bytes run = r.read(pos, ahead);
          while (n < run.size() && run[n] == 0xFF) ++n;
        } catch (const OsError&) {
          n = 0;
          no_ahead_until = pos + ahead;
        }
      }
      pos += n >= 2 ? static_cast<std::int64_t>(n) - 1 : 1;
      continue;
    }
    if (code == 0xD9) {
      if ((!seen_sof || !seen_sos) && !headers_lost) return std::nullopt;
      std::int64_t end = pos + 2;
      if (mpf_end > end && mpf_end - off <= max) end = mpf_end;
      return ParsedFile{end - off, headers_lost ? FindStatus::partial : FindStatus::ok, "jpg"};
    }
    if (code == 0xD8) return partial();
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {
      pos += 2;
      continue;
    }
    if (hdr.size() < 4) return std::nullopt;
    const std::int64_t seglen = hdr[2] << 8 | hdr[3];
    if (seglen < 2) return std::nullopt;
    if (is_sof_marker(code)) {
      seen_sof = true;
      check.frame(code, body(pos + 4, std::min<std::int64_t>(seglen - 2, 6 + 3 * 255)));
    } else if (code == 0xDA && seen_sof) {
      const bool fits = check.scan(body(pos + 4, std::min<std::int64_t>(seglen - 2, 1 + 2 * 255)));
      if (seen_sos && !fits) return ParsedFile{scan_end - off, FindStatus::partial, "jpg"};
    } else if (code == 0xE2 && mpf_end == 0) {
      try {
        mpf_end = _jpeg_mpf_end(r, pos + 4, seglen - 2);
      } catch (const ShortRead&) {
        mpf_end = 0;
      } catch (const MediumGone&) {
        throw;
      } catch (const OsError&) {
        // An index that cannot be read measures no attached picture.
        if (r.known_unreadable(pos + 4, lim - (pos + 4)).empty()) throw;
        mpf_end = 0;
      }
    }
    pos += 2 + seglen;
    if (code == 0xDA) {
      if (!seen_sof && !headers_lost) return std::nullopt;
      seen_sos = true;
      // Restart markers count from RST0 in every scan.
      int next_rst = 0;
      const std::optional<ScanEnd> nxt = scan_entropy(r, pos, lim, 512, &next_rst, &holes);
      if (!nxt) return std::nullopt;
      pos = nxt->pos;
      if (nxt->stop != ScanStop::marker) return ParsedFile{pos - off, FindStatus::partial, "jpg"};
      scan_end = pos;
    }
  }
  return std::nullopt;
}

}  // namespace pixelfund
