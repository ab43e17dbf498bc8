#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (::stat(path.c_str(), &st) != 0 || st.st_size != size) {
    std::string tmp = path + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + tmp);
    std::vector<std::uint8_t> buf(8 << 20);
    for (std::int64_t off = 0; off < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size - off));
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
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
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
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
        rates[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};
}  // namespace

double run_and_compare(const std::string& name, const std::string& baseline) {
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (!rep.rates.count(name) || !rep.rates.count(baseline) || rep.rates[baseline] <= 0) return 0;
  return rep.rates[name] / rep.rates[baseline];
}

int compare_with_cat(int argc, char** argv, const std::string& path,
                     const std::string& name,
                     const std::function<void(benchmark::State&)>& body) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  const std::int64_t size = st.st_size;
  benchmark::RegisterBenchmark("cat", [path, size](benchmark::State& s) {
    for (auto _ : s) s.SetIterationTime(time_cat(path));
    s.SetBytesProcessed(s.iterations() * size);
  })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark(name.c_str(), body)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (rep.rates.count("cat") && rep.rates.count(name) && rep.rates["cat"] > 0) {
    std::printf("RATIO %s / cat = %.2f  (%.0f MB/s vs %.0f MB/s)\n", name.c_str(),
                rep.rates[name] / rep.rates["cat"], rep.rates[name] / 1e6,
                rep.rates["cat"] / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace pixelfund::bench
