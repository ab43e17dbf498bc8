/*
 * Builds JPEG files in memory by appending bytes to vectors; no picture is encoded. Segments get
 * their length field from jpeg_segment, while the EXIF and Multi-Picture data are TIFF structures
 * in either byte order, with offsets counted from their own header. Insertion walks the leading
 * segments and returns a new vector. with_mpf joins these steps: it measures the index segment,
 * derives the picture positions, then writes the real index. No state outlives a call, so equal
 * arguments give equal bytes.
 */
#include "tools/jpeg_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace pixelfund::tools {

namespace {

void put16(Bytes& b, std::uint32_t v, bool little) {
  if (little) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
  } else {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
  }
}
void put32(Bytes& b, std::uint32_t v, bool little) {
  if (little) {
    put16(b, v & 0xFFFF, true);
    put16(b, v >> 16, true);
  } else {
    put16(b, v >> 16, false);
    put16(b, v & 0xFFFF, false);
  }
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// SplitMix64 step: advances the caller's state and returns a mixed copy, so a seed gives the same
// bytes on every platform.
std::uint64_t next(std::uint64_t& s) {
  s += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Bytes jpeg_segment(std::uint8_t code, const Bytes& payload) {
  // The 16-bit length field counts its own two bytes, so 65533 + 2 = 65535 is the largest it can
  // hold.
  if (payload.size() > 65533) throw std::length_error("segment payload too long");
  Bytes b(4 + payload.size());
  b[0] = 0xFF;
  b[1] = code;
  b[2] = static_cast<std::uint8_t>((payload.size() + 2) >> 8);
  b[3] = static_cast<std::uint8_t>(payload.size() + 2);
  std::copy(payload.begin(), payload.end(), b.begin() + 4);
  return b;
}

Bytes jpeg_marker(std::uint8_t code) { return Bytes{0xFF, code}; }

Bytes entropy_bytes(std::size_t n, std::uint64_t seed, std::size_t restart_every) {
  Bytes b;
  b.reserve(n + n / 128 + 16);
  std::uint64_t s = seed * 0x2545F4914F6CDD1DULL + 1;
  std::size_t since_rst = 0;
  int rst = 0;
  // n is checked before each random byte, not before what follows it: a last byte of 0xFF with its
  // stuffed zero and a restart marker ends at n + 3.
  while (b.size() < n) {
    const std::uint64_t w = next(s);
    for (int k = 0; k < 8 && b.size() < n; ++k) {
      const auto c = static_cast<std::uint8_t>(w >> (8 * k));
      b.push_back(c);
      if (c == 0xFF) b.push_back(0x00);
      // Stuffed zeros do not count towards the restart interval.
      if (restart_every && ++since_rst >= restart_every) {
        since_rst = 0;
        b.push_back(0xFF);
        // Restart markers cycle through D0 to D7; the ninth is D0 again.
        b.push_back(static_cast<std::uint8_t>(0xD0 + (rst++ & 7)));
      }
    }
  }
  return b;
}

Bytes synthetic_jpeg(const SyntheticJpeg& spec) {
  Bytes j = {0xFF, 0xD8};
  append(j, jpeg_segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  Bytes dqt(65, 0);
  // Entries run from 1 to 50 and start over (i = 50 gives 1), since a quantiser of zero is not
  // valid.
  for (std::size_t i = 1; i < dqt.size(); ++i) dqt[i] = std::uint8_t(1 + i % 50);
  append(j, jpeg_segment(0xDB, dqt));
  // 64 x 64 pixels, 3 components.
  append(j, jpeg_segment(spec.progressive ? 0xC2 : 0xC0,
                         Bytes{8, 0, 64, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  Bytes dht = {0x00};
  // Two codes of length 2 and none of another length, so exactly two symbol bytes must follow.
  for (int i = 0; i < 16; ++i) dht.push_back(i == 1 ? 2 : 0);
  dht.push_back(0);
  dht.push_back(1);
  // This field counts MCUs while restart_every counts bytes, so only zero or nonzero matters here.
  if (spec.restart_every) append(j, jpeg_segment(0xDD, Bytes{0, 4}));
  for (int s = 0; s < std::max(1, spec.scans); ++s) {
    append(j, jpeg_segment(0xC4, dht));
    append(j, jpeg_segment(0xDA, Bytes{3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0}));
    // Each scan gets its own seed: with seed 1, the first two use 131 and 132.
    append(j, entropy_bytes(spec.entropy_size, spec.seed * 131 + static_cast<std::uint64_t>(s),
                            spec.restart_every));
  }
  append(j, jpeg_marker(0xD9));
  return j;
}

Bytes exif_segment(const std::string& datetime, bool little) {
  Bytes t = {'E', 'x', 'i', 'f', 0, 0};
  Bytes tiff = little ? Bytes{'I', 'I', 0x2A, 0} : Bytes{'M', 'M', 0, 0x2A};
  put32(tiff, 8, little);
  // IFD0: one entry, the EXIF IFD pointer.
  put16(tiff, 1, little);
  put16(tiff, 0x8769, little);
  put16(tiff, 4, little);
  put32(tiff, 1, little);
  // 8 (header) + 2 (count) + 12 (entry) + 4 (next IFD) = 26.
  put32(tiff, 26, little);
  put32(tiff, 0, little);
  // EXIF IFD at 26: DateTimeOriginal, ASCII, 20 bytes at 44.
  put16(tiff, 1, little);
  put16(tiff, 0x9003, little);
  put16(tiff, 2, little);
  put32(tiff, 20, little);
  put32(tiff, 44, little);
  put32(tiff, 0, little);
  // Cut or padded with spaces to 19 characters, which with the NUL fills the 20 bytes declared
  // above.
  std::string dt = datetime.substr(0, 19);
  dt.resize(19, ' ');
  tiff.insert(tiff.end(), dt.begin(), dt.end());
  tiff.push_back(0);
  append(t, tiff);
  return jpeg_segment(0xE1, t);
}

std::size_t segment_insert_point(const Bytes& jpeg) {
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF &&
         (jpeg[p + 1] == 0xE0 || jpeg[p + 1] == 0xE1)) {
    // The length excludes the marker, hence the 2: a 14-byte APP0 payload stores 16, moving p from
    // 2 to 20.
    p += 2 + (std::size_t{jpeg[p + 2]} << 8 | jpeg[p + 3]);
  }
  // A length pointing past the end, or input shorter than two bytes, yields the end of the data.
  return std::min(p, jpeg.size());
}

Bytes insert_segments(const Bytes& jpeg, const Bytes& segments) {
  const std::size_t at = segment_insert_point(jpeg);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  append(out, segments);
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

Bytes mpf_segment_data(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pictures,
                       bool little) {
  Bytes d = {'M', 'P', 'F', 0};
  Bytes h = little ? Bytes{'I', 'I', 0x2A, 0} : Bytes{'M', 'M', 0, 0x2A};
  put32(h, 8, little);
  const auto n = static_cast<std::uint32_t>(pictures.size());
  // Index IFD: MPFVersion, NumberOfImages, MPEntry.
  put16(h, 3, little);
  put16(h, 0xB000, little);
  put16(h, 7, little);
  put32(h, 4, little);
  h.insert(h.end(), {'0', '1', '0', '0'});
  put16(h, 0xB001, little);
  put16(h, 4, little);
  put32(h, 1, little);
  put32(h, n, little);
  put16(h, 0xB002, little);
  put16(h, 7, little);
  put32(h, 16 * n, little);
  // The entry table starts at 50, right behind the three 12-byte entries and the next-IFD field.
  put32(h, 8 + 2 + 3 * 12 + 4, little);
  put32(h, 0, little);  // no next IFD
  for (std::uint32_t k = 0; k < n; ++k) {
    put32(h, k == 0 ? 0x20030000 : 0x00020002, little);  // attributes
    put32(h, pictures[k].first, little);
    put32(h, pictures[k].second, little);
    put32(h, 0, little);
  }
  append(d, h);
  return d;
}

// Insert EXIF into the primary beforehand: doing it afterwards would leave the first picture's
// recorded size too small.
Bytes with_mpf(const Bytes& primary, const std::vector<Bytes>& attachments, bool little,
               std::size_t gap) {
  const std::size_t at = segment_insert_point(primary);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pics(attachments.size() + 1);
  // The segment's length does not depend on the values in it.
  const std::size_t seg_len = jpeg_segment(0xE2, mpf_segment_data(pics, little)).size();
  const std::size_t first = primary.size() + seg_len;
  const std::size_t base = at + 4 + 4;  // MP header: behind marker, length, "MPF\0"
  // The first picture's size includes the index segment; its offset is 0 by the format's
  // convention.
  pics[0] = {static_cast<std::uint32_t>(first), 0};
  std::size_t pos = first;
  for (std::size_t k = 0; k < attachments.size(); ++k) {
    // The gap precedes every attachment, the first too, matching the output loop below. With at =
    // 20, a 1000-byte primary, one attachment and gap 10: the segment is 90 bytes, pos is 1100 and
    // the offset 1100 - 28 = 1072.
    pos += gap;
    pics[k + 1] = {static_cast<std::uint32_t>(attachments[k].size()),
                   static_cast<std::uint32_t>(pos - base)};
    pos += attachments[k].size();
  }
  Bytes out = insert_segments(primary, jpeg_segment(0xE2, mpf_segment_data(pics, little)));
  for (const auto& a : attachments) {
    out.insert(out.end(), gap, 0);
    append(out, a);
  }
  return out;
}

}  // namespace pixelfund::tools
