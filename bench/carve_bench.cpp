// The deep scan through RawReader over 1 GiB media in page cache, each beside
// `cat FILE > /dev/null` and a bare loop of 8 MiB pread calls on the same
// file: (a) random bytes, (b) mostly JPEG pictures, (c) mostly zeros. Also
// reports the bytes the scan asks the operating system for per byte of
// medium, and checks the finds on (b).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "carving/carve.h"
#include "media/reader.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

using namespace pixelfund;

namespace {

constexpr std::int64_t kSize = std::int64_t{1} << 30;

// JPEG-like pictures of 1 to 5 MiB, laid out one behind the other with a
// few random sectors between them.
struct JpegLayout {
  std::vector<Bytes> pool;
  struct Item {
    std::int64_t offset;
    std::size_t pic;
  };
  std::vector<Item> items;

  JpegLayout() {
    for (int k = 0; k < 12; ++k) {
      tools::SyntheticJpeg s;
      s.entropy_size = static_cast<std::size_t>(MB + k * 350 * 1024);
      s.seed = 100 + static_cast<std::uint64_t>(k);
      s.restart_every = k % 3 == 0 ? 4096 : 0;
      s.scans = k % 4 == 1 ? 3 : 1;
      s.progressive = s.scans > 1;
      pool.push_back(tools::synthetic_jpeg(s));
    }
    std::uint64_t r = 12345;
    std::int64_t at = 0;
    for (;;) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      at += static_cast<std::int64_t>((r >> 33) % 8) * 512;  // gap
      const std::size_t pic = (r >> 20) % pool.size();
      const auto n = static_cast<std::int64_t>(pool[pic].size());
      if (at + n > kSize) break;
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

// Runs the scan once over path; returns the finds and the reader's stats.
struct ScanOutcome {
  std::vector<FoundItem> items;
  double io_per_byte = 0;
};
ScanOutcome scan_once(const std::string& path, bool keep) {
  RawReader r(path);
  ScanOutcome out;
  CarveOptions o;
  o.emit = [&](FoundItem it) {
    if (keep) out.items.push_back(std::move(it));
  };
  carve(r, o);
  out.io_per_byte = static_cast<double>(r.io_stats().bytes) / static_cast<double>(r.size());
  return out;
}

// The scan as the program runs it, and (name + "_in_turn") without the
// read-ahead, every chunk read after the walk of the one before.
int run_one(int argc, char** argv, const std::string& path, const std::string& name) {
  std::vector<char*> args(argv, argv + argc);
  int n = argc;
  const ScanOutcome first = scan_once(path, false);
  std::printf("IO %s: %.4f bytes asked per byte of medium\n", name.c_str(), first.io_per_byte);
  auto scan = [&path](bool in_turn) {
    return [&path, in_turn](benchmark::State& s) {
      std::int64_t found = 0;
      CarveHooks hooks;
      if (in_turn) hooks.read_ahead_min = INT64_MAX;
      for (auto _ : s) {
        RawReader r(path);
        CarveOptions o;
        o.emit = [&](FoundItem) { ++found; };
        carve(r, o, &hooks);
        s.counters["io_per_byte"] =
            static_cast<double>(r.io_stats().bytes) / static_cast<double>(r.size());
      }
      s.SetBytesProcessed(s.iterations() * kSize);
      s.counters["finds"] = static_cast<double>(found) / static_cast<double>(s.iterations());
    };
  };
  int rc = bench::compare_with(n, args.data(), path,
                               {{name, scan(false)}, {name + "_in_turn", scan(true)}},
                               bench::kCat | bench::kPreadLoop);
  benchmark::ClearRegisteredBenchmarks();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench::bench_dir();
  const std::string random_path = dir + "/pixelfund-carve-random-1g.img";
  const std::string jpeg_path = dir + "/pixelfund-carve-jpeg-1g.img";
  const std::string zero_path = dir + "/pixelfund-carve-zero-1g.img";

  bench::ensure_file(random_path, kSize, [](std::int64_t off, std::uint8_t* p, std::size_t n) {
    tools::fill_bytes(tools::Filler::random, 3, off, p, n);
  });
  const JpegLayout layout;
  bench::ensure_file(jpeg_path, kSize, [&](std::int64_t off, std::uint8_t* p, std::size_t n) {
    layout.fill(off, p, n);
  });
  // Mostly zeros: a few random sectors every 64 MiB.
  bench::ensure_file(zero_path, kSize, [](std::int64_t off, std::uint8_t* p, std::size_t n) {
    std::memset(p, 0, n);
    for (std::int64_t at = (off + 64 * MB - 1) / (64 * MB) * (64 * MB);
         at < off + static_cast<std::int64_t>(n); at += 64 * MB)
      tools::fill_bytes(tools::Filler::random, 4, at, p + (at - off),
                        std::min<std::size_t>(4096, static_cast<std::size_t>(off + n - at)));
  });
  std::printf("JPEG medium: %zu pictures, %.1f %% of its bytes\n", layout.items.size(),
              100.0 * static_cast<double>(layout.jpeg_bytes()) / static_cast<double>(kSize));

  // Every picture of (b) found at its offset with its full size.
  {
    const ScanOutcome check = scan_once(jpeg_path, true);
    std::size_t good = 0;
    std::size_t k = 0;
    for (const auto& it : check.items) {
      while (k < layout.items.size() && layout.items[k].offset < it.offset) ++k;
      if (k < layout.items.size() && layout.items[k].offset == it.offset &&
          it.size == static_cast<std::int64_t>(layout.pool[layout.items[k].pic].size()) &&
          it.status == "ok")
        ++good;
    }
    std::printf("JPEG finds: %zu of %zu pictures exact, %zu finds in all: %s\n", good,
                layout.items.size(), check.items.size(),
                good == layout.items.size() && check.items.size() == good ? "OK" : "MISMATCH");
  }

  int rc = 0;
  rc |= run_one(argc, argv, random_path, "carve_random");
  rc |= run_one(argc, argv, jpeg_path, "carve_jpeg");
  rc |= run_one(argc, argv, zero_path, "carve_zeros");
  return rc;
}
