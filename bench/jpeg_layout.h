// The JPEG-dense benchmark medium: a layout of synthetic pictures over a
// medium of random filler, rendered chunk by chunk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/reader.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::bench {

// JPEG-like pictures of 1 to 12 MiB, laid out one behind the other with a
// few random sectors between them over `size` bytes; with `exif` each has an
// EXIF segment with a capture date, as a camera writes it.
struct JpegLayout {
  std::vector<Bytes> pool;
  struct Item {
    std::int64_t offset;
    std::size_t pic;
  };
  std::vector<Item> items;

  explicit JpegLayout(std::int64_t size, bool exif = false) {
    for (int k = 0; k < 12; ++k) {
      tools::SyntheticJpeg s;
      s.entropy_size = static_cast<std::size_t>(MB + k * 350 * 1024);
      s.seed = 100 + static_cast<std::uint64_t>(k);
      s.restart_every = k % 3 == 0 ? 4096 : 0;
      s.scans = k % 4 == 1 ? 3 : 1;
      s.progressive = s.scans > 1;
      Bytes pic = tools::synthetic_jpeg(s);
      if (exif) {
        char date[32];
        std::snprintf(date, sizeof date, "2023:07:%02d 18:05:09", k + 1);
        pic = tools::insert_segments(pic, tools::exif_segment(date));
      }
      pool.push_back(std::move(pic));
    }
    std::uint64_t r = 12345;
    std::int64_t at = 0;
    for (;;) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      at += static_cast<std::int64_t>((r >> 33) % 8) * 512;  // gap
      const std::size_t pic = (r >> 20) % pool.size();
      const auto n = static_cast<std::int64_t>(pool[pic].size());
      if (at + n > size) break;
      items.push_back({at, pic});
      at = tools::align_up(at + n, 512);
    }
  }

  void fill(std::int64_t off, std::uint8_t* dst, std::size_t n) const {
    tools::fill_bytes(tools::Filler::random, 9, off, dst, n);
    const std::int64_t end = off + static_cast<std::int64_t>(n);
    auto it = std::upper_bound(items.begin(), items.end(), off,
                               [](std::int64_t o, const Item& i) { return o < i.offset; });
    if (it != items.begin()) --it;
    for (; it != items.end() && it->offset < end; ++it) {
      const Bytes& p = pool[it->pic];
      const std::int64_t s = std::max(off, it->offset);
      const std::int64_t e = std::min(end, it->offset + static_cast<std::int64_t>(p.size()));
      if (s < e)
        std::memcpy(dst + (s - off), p.data() + (s - it->offset), static_cast<std::size_t>(e - s));
    }
  }

  std::int64_t jpeg_bytes() const {
    std::int64_t t = 0;
    for (const auto& i : items) t += static_cast<std::int64_t>(pool[i.pic].size());
    return t;
  }
};

}  // namespace pixelfund::bench
