// The deep scan through RawReader over 1 GiB media in page cache, each beside
// `cat FILE > /dev/null` and a bare loop of 8 MiB pread calls on the same
// file: (a) random bytes, (b) mostly JPEG pictures, (c) mostly zeros. Also
// reports the bytes the scan asks the operating system for per byte of
// medium and the peak memory of one scan, and checks the finds on (b).
//
// Peak memory is the rise of the peak resident set (VmHWM, reset through
// /proc/self/clear_refs) over the resident set before the scan, with the
// heap given back first.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench/bench_util.h"
#include "carving/carve.h"
#include "media/reader.h"
#include "bench/jpeg_layout.h"
#include "tools/medium_tool.h"

using namespace pixelfund;

namespace {

constexpr std::int64_t kSize = std::int64_t{1} << 30;

std::int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  return 0;
}

// Runs the scan once over path (with the read-ahead or in turn); returns the
// finds, the reader's stats and the rise of the peak resident set.
struct ScanOutcome {
  std::vector<FoundItem> items;
  double io_per_byte = 0;
  double peak_mib = 0;
};
ScanOutcome scan_once(const std::string& path, bool keep, bool read_ahead = false) {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = status_kib("VmRSS:");
  ScanOutcome out;
  {
    RawReader r(path);
    CarveOptions o;
    o.emit = [&](FoundItem it) {
      if (keep) out.items.push_back(std::move(it));
    };
    CarveHooks hooks;
    carve(r, o, read_ahead ? &hooks : nullptr);
    out.io_per_byte = static_cast<double>(r.io_stats().bytes) / static_cast<double>(r.size());
  }
  out.peak_mib = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  return out;
}

// The scan as the program runs it for an image file (each chunk read after
// the walk of the one before, but read ahead behind a chunk that ended
// inside a find), and (name + "_read_ahead") with the next chunk always read
// while the current one is walked, as for disk devices.
int run_one(int argc, char** argv, const std::string& path, const std::string& name) {
  std::vector<char*> args(argv, argv + argc);
  int n = argc;
  const ScanOutcome first = scan_once(path, false);
  const ScanOutcome ahead = scan_once(path, false, true);
  std::printf("IO %s: %.4f bytes asked per byte of medium\n", name.c_str(), first.io_per_byte);
  std::printf("PEAK %s: %.1f MiB, %s_read_ahead: %.1f MiB\n", name.c_str(), first.peak_mib,
              name.c_str(), ahead.peak_mib);
  auto scan = [&path](bool read_ahead) {
    return [&path, read_ahead](benchmark::State& s) {
      std::int64_t found = 0;
      CarveHooks hooks;
      for (auto _ : s) {
        RawReader r(path);
        CarveOptions o;
        o.emit = [&](FoundItem) { ++found; };
        carve(r, o, read_ahead ? &hooks : nullptr);
        s.counters["io_per_byte"] =
            static_cast<double>(r.io_stats().bytes) / static_cast<double>(r.size());
      }
      s.SetBytesProcessed(s.iterations() * kSize);
      s.counters["finds"] = static_cast<double>(found) / static_cast<double>(s.iterations());
    };
  };
  int rc = bench::compare_with(n, args.data(), path,
                               {{name, scan(false)}, {name + "_read_ahead", scan(true)}},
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
  const bench::JpegLayout layout(kSize);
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
          it.status == FindStatus::ok)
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
