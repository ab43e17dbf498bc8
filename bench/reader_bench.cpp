// RawReader chunk walk (8 MiB direct reads into one buffer) over a 1 GiB
// file in page cache, against `cat FILE > /dev/null`.
#include <cstring>

#include "bench/bench_util.h"
#include "media/reader.h"

using namespace pixelfund;

int main(int argc, char** argv) {
  const std::string path = bench::bench_dir() + "/pixelfund-bench-1g.img";
  const std::int64_t size = std::int64_t{1} << 30;
  bench::ensure_file(path, size, [](std::int64_t off, std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((off + i) * 2654435761u >> 24);
  });
  return bench::compare_with_cat(argc, argv, path, "RawReader_chunks", [&](benchmark::State& s) {
    RawReader r(path);
    ReadBuffer buf;
    const std::int64_t chunk = 8 << 20;
    for (auto _ : s) {
      std::uint64_t sum = 0;
      for (std::int64_t off = 0; off < r.size(); off += chunk) {
        ByteView v = r.pread_view(off, chunk, buf);
        sum += v.size();
      }
      benchmark::DoNotOptimize(sum);
    }
    s.SetBytesProcessed(s.iterations() * r.size());
  });
}
