/*
 * Computes the bytes of a test medium from its description. The core is render: it lays filler
 * over the requested range, then copies the overlapping part of each placement on top. Building in
 * memory, writing random filler to disk and reading through SpecReader go through it, so one spec
 * gives the same bytes however the ranges are cut. Zero filler is written to disk without it,
 * placements only.
 */
#include "tools/medium_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pixelfund::tools {

namespace {

// Mixes x with wrapping unsigned arithmetic; the first addition keeps 0 from mapping to itself.
// Changing a constant changes the random filler.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A placement may end exactly at the medium's end: with size 1000, 200 bytes at offset 900 pass
// when cut to 100 and raise uncut.
void check(const MediumSpec& spec) {
  if (spec.size < 0) throw std::runtime_error("medium size is negative");
  for (const auto& p : spec.files)
    if (p.offset < 0 || p.offset + p.written() > spec.size)
      throw std::runtime_error("placement " + (p.label.empty() ? "" : p.label + " ") +
                               "at " + std::to_string(p.offset) + " leaves the medium");
}

void write_all(int fd, const std::uint8_t* p, std::size_t n, std::int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
}

}  // namespace

void fill_bytes(Filler filler, std::uint64_t seed, std::int64_t off, std::uint8_t* dst,
                std::size_t n) {
  if (filler == Filler::zeros) {
    std::memset(dst, 0, n);
    return;
  }
  // One 64-bit word per 8-byte slot of the medium, a function of seed and
  // slot only.
  const std::uint64_t key = splitmix(seed);
  std::size_t i = 0;
  while (i < n) {
    const std::int64_t at = off + static_cast<std::int64_t>(i);
    const std::uint64_t slot = static_cast<std::uint64_t>(at) / 8;
    const std::size_t in = static_cast<std::size_t>(at % 8);
    const std::uint64_t w = splitmix(key ^ (slot * 0xD6E8FEB86659FD93ULL));
    std::uint8_t b[8];
    std::memcpy(b, &w, 8);
    // Stops at the slot's end or the range's end. For off 13 and n 10, the first round takes bytes
    // 5 to 7 of slot 1, the second 7 bytes of slot 2.
    const std::size_t take = std::min<std::size_t>(8 - in, n - i);
    std::memcpy(dst + i, b + in, take);
    i += take;
  }
}

void render(const MediumSpec& spec, std::int64_t off, std::uint8_t* dst, std::size_t n) {
  fill_bytes(spec.filler, spec.seed, off, dst, n);
  const std::int64_t end = off + static_cast<std::int64_t>(n);
  for (const auto& p : spec.files) {
    const std::int64_t ps = p.offset;
    const std::int64_t pe = p.offset + p.written();
    // Clips the placement to the range: 50 bytes placed at 100, seen from off 120 with n 100, give
    // s 120 and e 150, so 30 bytes from data + 20 land at dst.
    const std::int64_t s = std::max(ps, off);
    const std::int64_t e = std::min(pe, end);
    if (s >= e) continue;
    std::memcpy(dst + (s - off), p.data.data() + (s - ps), static_cast<std::size_t>(e - s));
  }
}

Bytes build_medium(const MediumSpec& spec) {
  check(spec);
  Bytes out(static_cast<std::size_t>(spec.size));
  render(spec, 0, out.data(), out.size());
  return out;
}

void write_medium(const std::string& path, const MediumSpec& spec) {
  // Must come before open, whose O_TRUNC would empty an existing file even for a spec that is
  // refused.
  check(spec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  try {
    if (::ftruncate(fd, static_cast<off_t>(spec.size)) != 0)
      throw std::runtime_error(std::string("cannot size medium: ") + std::strerror(errno));
    if (spec.filler == Filler::zeros) {
      // Only the placed bytes; later placements are written later and win.
      for (const auto& p : spec.files)
        write_all(fd, p.data.data(), static_cast<std::size_t>(p.written()), p.offset);
    } else {
      const std::int64_t block = 8 << 20;
      Bytes buf(static_cast<std::size_t>(std::min(block, std::max<std::int64_t>(spec.size, 1))));
      for (std::int64_t off = 0; off < spec.size; off += block) {
        const auto n = static_cast<std::size_t>(std::min(block, spec.size - off));
        render(spec, off, buf.data(), n);
        write_all(fd, buf.data(), n, off);
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot close " + path);
}

std::vector<Placement> place_in_row(std::vector<Bytes> files, std::int64_t start,
                                    std::int64_t align, std::int64_t gap) {
  std::vector<Placement> out;
  std::int64_t at = align_up(start, align);
  for (auto& f : files) {
    Placement p;
    p.offset = at;
    p.data = std::move(f);
    // With align 512, a 1000-byte file at 512 ends at 1512 and the next one starts at 1536. An
    // empty file with no gap leaves the offset unchanged.
    at = align_up(at + static_cast<std::int64_t>(p.data.size()) + gap, align);
    out.push_back(std::move(p));
  }
  return out;
}

ByteView SpecReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= spec_.size || n <= 0) return {};
  // A read across the end is shortened, not refused: size 100, off 90 and n 20 give 10 bytes.
  n = std::min(n, spec_.size - off);
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(n));
  render(spec_, off, dst, static_cast<std::size_t>(n));
  return ByteView(dst, static_cast<std::size_t>(n));
}

}  // namespace pixelfund::tools
