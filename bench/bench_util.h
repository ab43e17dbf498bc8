// Shared pieces of the benchmarks: big medium files and the baselines
// (`cat`, a bare pread loop).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pixelfund::bench {

// Folder for the benchmark media (PIXELFUND_BENCH_DIR or /tmp).
std::string bench_dir();

// Creates path with `size` bytes from fill(offset, buf, len) unless a file of
// that size is already there; then reads it once so it sits in page cache.
void ensure_file(const std::string& path, std::int64_t size,
                 const std::function<void(std::int64_t, std::uint8_t*, std::size_t)>& fill);

// Runs argv (no shell, standard output to /dev/null) and returns its
// seconds.
double time_program(const std::vector<std::string>& argv);
// Runs `cat path > /dev/null` (no shell) and returns its seconds.
double time_cat(const std::string& path);

// Runs the registered benchmarks and returns the throughput (bytes per
// second) of each by its name (the median of its repetitions).
std::map<std::string, double> run_collecting_rates();

// The baselines a benchmark is measured against, over the same file.
enum Baseline : unsigned {
  kCat = 1,        // `cat path > /dev/null`
  kPreadLoop = 2,  // "pread_8m": a bare loop of 8 MiB pread calls into one buffer
};

struct NamedBody {
  std::string name;
  std::function<void(benchmark::State&)> body;
};

// Registers the chosen baselines and the bodies over the same file, runs
// them and prints the ratio of each body's throughput to each baseline's
// (all timed by the wall clock; with repetitions, of the median throughputs,
// with the range of the ratios of the repetitions' own runs).
int compare_with(int argc, char** argv, const std::string& path,
                 const std::vector<NamedBody>& bodies, unsigned baselines);

inline int compare_with_cat(int argc, char** argv, const std::string& path,
                            const std::string& name,
                            const std::function<void(benchmark::State&)>& body) {
  return compare_with(argc, argv, path, {{name, body}}, kCat);
}

}  // namespace pixelfund::bench
