// Shared pieces of the benchmarks: big medium files and the `cat` baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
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
// second) of `name` divided by that of `baseline` (0 when one is missing).
double run_and_compare(const std::string& name, const std::string& baseline);

// Registers two benchmarks over the same file, "cat" and `name`, runs them
// and prints the ratio of name's throughput to cat's.
int compare_with_cat(int argc, char** argv, const std::string& path,
                     const std::string& name,
                     const std::function<void(benchmark::State&)>& body);

}  // namespace pixelfund::bench
