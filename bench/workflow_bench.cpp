// The workflow's workers over media in page cache, each beside its
// baseline in one run:
// - the scan worker's deep scan of a 1 GiB JPEG-dense medium whose pictures
//   carry capture dates (deleted-state detection, capture dates, messages
//   counted instead of shown) beside `carve` alone on the same medium;
// - the recovery worker saving 1 GiB of deep-scan finds (1 to 5 MiB each)
//   into a folder, beside `cp` of the same bytes into the same folder, as
//   one file and as the same number of files. Both sides include bringing
//   the data onto the disk: the worker flushes what it saves before it
//   counts it, cp is followed by a flush of the destination's filesystem.
//
// Needs an X display for the window object the workers report to
// (bench/run.sh starts Xvfb when there is none).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "app/workflow.h"
#include "bench/bench_util.h"
#include "bench/jpeg_layout.h"
#include "carving/carve.h"
#include "media/scan_session.h"
#include "media/startup.h"
#include "tools/medium_tool.h"
#include "ui/app.h"

using namespace pixelfund;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSize = std::int64_t{1} << 30;

std::string medium_path() { return bench::bench_dir() + "/pixelfund-bench-recover.img"; }
std::string dated_path() { return bench::bench_dir() + "/pixelfund-bench-dated-jpeg-1g.img"; }
std::string dest_path() { return bench::bench_dir() + "/pixelfund-bench-recover-dest"; }

// An empty destination, and no write-back of an earlier run's files left
// to slow down the next one.
void fresh_dest() {
  fs::remove_all(dest_path());
  fs::create_directory(dest_path());
  ::sync();
}

// Seconds to write back what is in the destination's filesystem.
double flush_dest() {
  const auto t0 = std::chrono::steady_clock::now();
#if defined(__linux__)
  const int fd = ::open(dest_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
#else
  ::sync();
#endif
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ItemList finds() {
  ItemList out;
  std::int64_t at = 0;
  std::uint64_t r = 99;
  while (at < kSize) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::int64_t n = std::min<std::int64_t>(MB + static_cast<std::int64_t>((r >> 33) % (4 * MB)),
                                                  kSize - at);
    out.push_back(std::make_shared<FoundItem>(FoundItem::carved(at, n, "jpg", FindStatus::ok)));
    at = std::min(kSize, (at + n + 511) / 512 * 512);  // finds start on sectors
  }
  return out;
}

std::string pieces_path() { return bench::bench_dir() + "/pixelfund-bench-recover-pieces"; }

// The finds' bytes as files of their own, for cp to copy the same files.
std::vector<std::string> write_pieces(const ItemList& items) {
  fs::remove_all(pieces_path());
  fs::create_directory(pieces_path());
  std::vector<std::string> paths;
  RawReader r(medium_path());
  for (const auto& f : items) {
    paths.push_back(pieces_path() + "/" + f->name);
    FILE* out = std::fopen(paths.back().c_str(), "wb");
    Bytes b = r.pread(f->offset, f->size);
    std::fwrite(b.data(), 1, b.size(), out);
    std::fclose(out);
  }
  return paths;
}

// cp of the medium as one file, and of the finds' bytes as the same number
// of files as the worker writes.
void cp_baseline(benchmark::State& state, bool pieces) {
  std::vector<std::string> argv = {"cp"};
  if (pieces) {
    std::vector<std::string> paths = write_pieces(finds());
    argv.insert(argv.end(), paths.begin(), paths.end());
    argv.push_back(dest_path());
  } else {
    argv.push_back(medium_path());
    argv.push_back(dest_path() + "/copy.img");
  }
  for (auto _ : state) {
    state.PauseTiming();
    fresh_dest();
    state.ResumeTiming();
    const double copy = bench::time_program(argv);
    state.SetIterationTime(copy + flush_dest());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  if (pieces) fs::remove_all(pieces_path());
}

void recover(benchmark::State& state) {
  ui::tk::Interp in;
  ScanSession session;
  ui::PixelfundApp window(in, session, ui::WindowEnv::system(), nullptr, {});
  app::Workflow flow(window, session);
  const ItemList items = finds();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_dest();
    while (session.q.get_nowait()) {
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    flow._recover_worker(items, dest_path(), false, medium_path());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::int64_t bytes = 0;
  for (const auto& f : items) bytes += f->size;
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(items.size());
}

void carve_alone(benchmark::State& state) {
  std::int64_t found = 0;
  for (auto _ : state) {
    RawReader r(dated_path());
    CarveOptions o;
    o.emit = [&](FoundItem) { ++found; };
    carve(r, o);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["finds"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void scan_worker(benchmark::State& state) {
  ui::tk::Interp in;
  ScanSession session;
  ui::PixelfundApp window(in, session, ui::WindowEnv::system(), nullptr, {});
  app::Workflow flow(window, session);
  app::ScanArgs args;
  args.src = dated_path();
  args.mode = ScanMode::carve;
  args.allowed = PHOTO_EXTS;
  args.allowed.insert(RAW_EXTS.begin(), RAW_EXTS.end());
  std::int64_t found = 0, dated = 0;
  for (auto _ : state) {
    flow._scan_worker(args);
    state.PauseTiming();
    while (auto m = session.q.get_nowait()) {
      if (m->kind != MessageKind::item) continue;
      for (const auto& f : m->items) {
        ++found;
        if (f->taken) ++dated;
      }
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["finds"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["dated"] = static_cast<double>(dated) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  bench::ensure_file(medium_path(), kSize, [](std::int64_t off, std::uint8_t* dst, std::size_t n) {
    tools::fill_bytes(tools::Filler::random, 5, off, dst, n);
  });
  const bench::JpegLayout layout(kSize, true);
  bench::ensure_file(dated_path(), kSize, [&](std::int64_t off, std::uint8_t* dst, std::size_t n) {
    layout.fill(off, dst, n);
  });
  // In real time: the scan worker runs the scan on a thread of its own.
  benchmark::RegisterBenchmark("carve", carve_alone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("scan_worker", scan_worker)
      ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("cp", [](benchmark::State& st) { cp_baseline(st, false); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("cp_files", [](benchmark::State& st) { cp_baseline(st, true); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("recover", recover)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  const std::map<std::string, double> rates = bench::run_collecting_rates();
  fs::remove_all(dest_path());
  auto ratio = [&](const char* a, const char* b) {
    return rates.count(a) && rates.count(b) && rates.at(b) > 0 ? rates.at(a) / rates.at(b) : 0.0;
  };
  std::printf("RATIO scan_worker time / carve time = %.2f\n", ratio("carve", "scan_worker"));
  std::printf("RATIO recover / cp = %.2f (one file), %.2f (the same files)\n", ratio("recover", "cp"),
              ratio("recover", "cp_files"));
  return 0;
}
