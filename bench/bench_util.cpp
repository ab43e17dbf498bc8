/*
 * Prepares benchmark files, times outside programs, and turns Google Benchmark results into
 * throughput ratios. A medium is written once, reused by later runs and read through so that timed
 * passes find it in memory. For a comparison, the baselines and the bodies are registered under
 * their names, run through a reporter that stores the throughput of each repetition by name, and
 * then looked up by the same names to print the ratios. Names therefore have to be distinct and
 * must match between registration and lookup.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pixelfund::bench {

std::string bench_dir() {
  const char* d = std::getenv("PIXELFUND_BENCH_DIR");
  // A variable that is set but empty counts as unset.
  return d && *d ? d : "/tmp";
}

static void warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<char> buf(8 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

void ensure_file(const std::string& path, std::int64_t size,
                 const std::function<void(std::int64_t, std::uint8_t*, std::size_t)>& fill) {
  struct stat st {};
  // Only the size is compared: after a change to fill that keeps the size, the old file is reused
  // until it is deleted.
  if (::stat(path.c_str(), &st) != 0 || st.st_size != size) {
    // Written under a temporary name and renamed after the last piece, so an interrupted fill
    // leaves no partial file at path.
    std::string tmp = path + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + tmp);
    std::vector<std::uint8_t> buf(8 << 20);
    for (std::int64_t off = 0; off < size;) {
      // The last piece may be shorter: 20 MiB is written as 8, 8 and 4 MiB.
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - off));
      // The buffer is reused, so fill must set all n bytes or data of the previous piece ends up
      // in the file.
      fill(off, buf.data(), n);
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n))
        throw std::runtime_error("short write");
      off += static_cast<std::int64_t>(n);
    }
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
  }
  warm(path);
}

double time_program(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call; args needs at least the
  // program's name.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The measured span includes starting the process and waiting for its end, not just its work.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_cat(const std::string& path) { return time_program({"cat", path}); }

namespace {
// Keeps the throughput of every repetition of each benchmark, in the order
// they ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Aggregate rows (mean, median, stddev) are skipped, as they would otherwise count as extra
      // repetitions.
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
        rates[r.run_name.function_name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> rates;
};

// Takes a copy, so sorting leaves the caller's run order intact, which the pairing of k-th runs
// relies on. {3, 1, 2} gives 2, {1, 2, 3, 4} gives 2.5, an empty list 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}
}  // namespace

std::map<std::string, double> run_collecting_rates() {
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::map<std::string, double> out;
  for (const auto& [name, v] : rep.rates) out[name] = median(v);
  return out;
}

// One pass over the file in 8 MiB pread calls into one buffer, as the deep
// scan's chunk reads would be without any work between them.
static void pread_loop(benchmark::State& s, const std::string& path, std::int64_t size) {
  const std::size_t chunk = 8 << 20;
  std::vector<std::uint8_t> buf(chunk);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // Opening the file and allocating the buffer stay outside the timed loop.
  for (auto _ : s) {
    std::int64_t got = 0;
    for (std::int64_t off = 0; off < size; off += static_cast<std::int64_t>(chunk)) {
      const ssize_t r = ::pread(fd, buf.data(), chunk, static_cast<off_t>(off));
      if (r <= 0) break;
      got += r;
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(fd);
  s.SetBytesProcessed(s.iterations() * size);
}

int compare_with(int argc, char** argv, const std::string& path,
                 const std::vector<NamedBody>& bodies, unsigned baselines) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  const std::int64_t size = st.st_size;
  std::vector<std::string> bases;
  if (baselines & kCat) {
    bases.push_back("cat");
    // The work happens in a child process, so the time measured around it is handed over as manual
    // time.
    benchmark::RegisterBenchmark("cat", [path, size](benchmark::State& s) {
      for (auto _ : s) s.SetIterationTime(time_cat(path));
      s.SetBytesProcessed(s.iterations() * size);
    })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  }
  if (baselines & kPreadLoop) {
    bases.push_back("pread_8m");
    benchmark::RegisterBenchmark("pread_8m", [path, size](benchmark::State& s) {
      pread_loop(s, path, size);
    })->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  }
  // Wall time: a body may work on more than one thread.
  for (const auto& b : bodies)
    benchmark::RegisterBenchmark(b.name.c_str(), b.body)
        ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
  // Must precede the run, so that flags such as the filter and the repetitions take effect.
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // With repetitions (--benchmark_repetitions, best with
  // --benchmark_enable_random_interleaving, so that the k-th runs of a body
  // and a baseline lie close in time): the median throughputs, and the
  // range and the median of the ratios of the k-th runs (the steadier
  // figure where the machine's speed drifts between rounds).
  for (const auto& body : bodies)
    for (const auto& b : bases) {
      // A benchmark left out by the filter gets an empty list here and its pair is skipped below.
      // Adding the second key leaves the first reference valid, as std::map never moves its
      // elements.
      const std::vector<double>& x = rep.rates[body.name];
      const std::vector<double>& y = rep.rates[b];
      const double mx = median(x);
      const double my = median(y);
      if (x.empty() || y.empty() || my <= 0) continue;
      std::printf("RATIO %s / %s = %.2f  (%.0f MB/s vs %.0f MB/s)", body.name.c_str(), b.c_str(),
                  mx / my, mx / 1e6, my / 1e6);
      // Runs are paired only when both sides have equally many. For x = {100, 300, 400} and y =
      // {100, 200, 400} the medians give 300 / 200 = 1.50, while the paired ratios 1, 1.5, 1 have
      // the median 1.00. Since my > 0, at least one y is positive and r is not empty.
      if (x.size() > 1 && x.size() == y.size()) {
        std::vector<double> r;
        for (std::size_t k = 0; k < x.size(); ++k)
          if (y[k] > 0) r.push_back(x[k] / y[k]);
        std::sort(r.begin(), r.end());
        std::printf("  [%zu runs: %.2f-%.2f, median %.2f]", r.size(), r.front(), r.back(),
                    median(r));
      }
      std::printf("\n");
    }
  benchmark::Shutdown();
  return 0;
}

}  // namespace pixelfund::bench
