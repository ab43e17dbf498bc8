// Saving 1 GiB of deep-scan finds (pictures of 1 to 5 MiB, one behind the
// other on a medium in page cache) into a folder through the recovery
// worker, beside `cp` of the same bytes into the same folder, in one run.
// Prints the worker's speed as a fraction of cp's.
//
// Needs an X display for the window object the worker reports to
// (bench/run.sh starts Xvfb when there is none).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/workflow.h"
#include "bench/bench_util.h"
#include "media/startup.h"
#include "tools/medium_tool.h"
#include "ui/app.h"

using namespace pixelfund;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSize = std::int64_t{1} << 30;

std::string medium_path() { return bench::bench_dir() + "/pixelfund-bench-recover.img"; }
std::string dest_path() { return bench::bench_dir() + "/pixelfund-bench-recover-dest"; }

void fresh_dest() {
  fs::remove_all(dest_path());
  fs::create_directory(dest_path());
}

app::ItemList finds() {
  app::ItemList out;
  std::int64_t at = 0;
  std::uint64_t r = 99;
  while (at < kSize) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::int64_t n = std::min<std::int64_t>(MB + static_cast<std::int64_t>((r >> 33) % (4 * MB)),
                                                  kSize - at);
    auto f = std::make_shared<FoundItem>();
    f->method = "carve";
    f->offset = at;
    f->size = n;
    f->ext = "jpg";
    f->status = "ok";
    char name[64];
    std::snprintf(name, sizeof name, "carved_%012llX.jpg", static_cast<unsigned long long>(at));
    f->name = name;
    out.push_back(f);
    at += n;
  }
  return out;
}

void cp_baseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh_dest();
    state.ResumeTiming();
    state.SetIterationTime(bench::time_program({"cp", medium_path(), dest_path() + "/copy.img"}));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void recover(benchmark::State& state) {
  ui::tk::Interp in;
  ui::PixelfundApp window(in, ui::WindowEnv::system(), nullptr, {});
  app::Workflow flow(window);
  const app::ItemList items = finds();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_dest();
    while (window.q.get_nowait()) {
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    flow._recover_worker(items, dest_path(), false, medium_path());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["files"] = static_cast<double>(items.size());
}

}  // namespace

int main(int argc, char** argv) {
  bench::ensure_file(medium_path(), kSize, [](std::int64_t off, std::uint8_t* dst, std::size_t n) {
    tools::fill_bytes(tools::Filler::random, 5, off, dst, n);
  });
  benchmark::RegisterBenchmark("cp", cp_baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("recover", recover)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  const double ratio = bench::run_and_compare("recover", "cp");
  fs::remove_all(dest_path());
  std::printf("RATIO recover / cp = %.2f\n", ratio);
  return 0;
}
