// The recovery of many small files beside `cp -r` of the same files and a
// flush of the destination, in one run:
// - 50,000 small deep-scan finds (1 to 12 KiB) of a medium in page cache
//   into a folder on the benchmark folder's filesystem;
// - 10,000 deep-scan finds (8 to 128 KiB) onto exFAT: an exFAT image made
//   by mkfs.exfat, attached to a loop device and mounted through exfat-fuse
//   (needs root, losetup, mkfs.exfat and mount.exfat-fuse; skipped with the
//   reason otherwise).
// The recovery worker's time includes what it does before it names a file
// (its data on the destination) and the flush of the names at its end; cp's
// is followed by sync. On a FUSE destination, where sync does not reach the
// filesystem's driver and the recovery flushes each file, cp is also timed
// with an fsync of each file after the sync.
//
// Needs an X display for the window object the worker reports to
// (bench/run.sh starts Xvfb when there is none).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/workflow.h"
#include "bench/bench_util.h"
#include "media/scan_session.h"
#include "tools/medium_tool.h"
#include "ui/app.h"

using namespace pixelfund;
namespace fs = std::filesystem;

namespace {

// A set of finds on one medium, the same bytes as files of their own for
// cp, and where both go.
struct FileSet {
  std::string name;
  std::int64_t files = 0;
  std::int64_t min_size = 0;
  std::int64_t max_size = 0;
  std::string medium;  // the image the finds are on
  std::string pieces;  // the finds' bytes as files
  std::string dest;    // where cp and the worker write (emptied before each run)
  ItemList items;
  std::int64_t bytes = 0;
};

ItemList make_finds(const FileSet& set, std::int64_t* total) {
  ItemList out;
  std::uint64_t r = 77;
  std::int64_t at = 0;
  *total = 0;
  for (std::int64_t i = 0; i < set.files; ++i) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::int64_t n = set.min_size + static_cast<std::int64_t>((r >> 33) % static_cast<std::uint64_t>(set.max_size - set.min_size));
    out.push_back(std::make_shared<FoundItem>(FoundItem::carved(at, n, "jpg", FindStatus::ok)));
    *total += n;
    at = (at + n + 511) / 512 * 512;  // finds start on sectors
  }
  return out;
}

void prepare(FileSet& set) {
  set.items = make_finds(set, &set.bytes);
  const FoundItem& last = *set.items.back();
  const std::int64_t size = (last.offset + last.size + 4095) / 4096 * 4096;
  bench::ensure_file(set.medium, size, [](std::int64_t off, std::uint8_t* dst, std::size_t n) {
    tools::fill_bytes(tools::Filler::random, 11, off, dst, n);
  });
  if (fs::exists(set.pieces) &&
      static_cast<std::int64_t>(std::distance(fs::directory_iterator(set.pieces), fs::directory_iterator())) ==
          set.files) {
    return;
  }
  fs::remove_all(set.pieces);
  fs::create_directories(set.pieces);
  RawReader r(set.medium);
  for (const auto& f : set.items) {
    FILE* out = std::fopen((set.pieces + "/" + f->name).c_str(), "wb");
    const Bytes b = r.pread(f->offset, f->size);
    std::fwrite(b.data(), 1, b.size(), out);
    std::fclose(out);
  }
  ::sync();
}

bool on_fuse(const std::string& path) {
#if defined(__linux__)
  struct statfs st;
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == 0x65735546;
#else
  (void)path;
  return false;
#endif
}

// Brings what cp wrote onto the destination: `sync`, as a user would, or
// with each file's own flush too, as the recovery flushes on a FUSE
// destination, where syncfs and sync do not reach the filesystem's driver.
void flush_copy(const std::string& copied, bool each_file) {
  ::sync();
  if (!each_file) return;
  for (const auto& e : fs::recursive_directory_iterator(copied)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
}

void fresh(const std::string& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  ::sync();
}

void cp_r(benchmark::State& state, const FileSet& set, bool each_file) {
  for (auto _ : state) {
    state.PauseTiming();
    fresh(set.dest);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    bench::time_program({"cp", "-r", set.pieces, set.dest + "/copy"});
    flush_copy(set.dest + "/copy", each_file);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["files"] = static_cast<double>(set.files);
}

void recover(benchmark::State& state, const FileSet& set) {
  ui::tk::Interp in;
  ScanSession session;
  ui::PixelfundApp window(in, session, ui::WindowEnv::system(), nullptr, {});
  app::Workflow flow(window, session);
  bool all_saved = true;
  for (auto _ : state) {
    state.PauseTiming();
    fresh(set.dest);
    while (session.q.get_nowait()) {
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    flow._recover_worker(set.items, set.dest, false, set.medium);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    std::string text;
    while (auto m = session.q.get_nowait()) {
      if (m->kind == MessageKind::done || m->kind == MessageKind::error) text = m->text;
    }
    all_saved = all_saved && text.rfind(std::to_string(set.files) + " Datei", 0) == 0 &&
                text.find('\n') == text.rfind('\n');
    if (!all_saved) std::fprintf(stderr, "%s: %s\n", set.name.c_str(), text.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["files"] = static_cast<double>(set.files);
  state.counters["all_saved"] = all_saved ? 1 : 0;
}

// An exFAT filesystem through exfat-fuse on a loop device, taken down at
// the end.
class ExfatMount {
 public:
  explicit ExfatMount(const std::string& dir) : dir_(dir), image_(dir + ".img"), mnt_(dir + "/mnt") {}
  ~ExfatMount() {
    if (mounted_) std::system(("umount " + mnt_ + " 2>/dev/null || fusermount -u " + mnt_).c_str());
    if (!loop_.empty()) std::system(("losetup -d " + loop_).c_str());
    fs::remove(image_);
  }
  // Empty when mounted, else why not.
  std::string mount() {
    if (::geteuid() != 0) return "needs root";
    for (const char* t : {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup"}) {
      if (::access(t, X_OK) != 0) return std::string(t) + " is not installed";
    }
    fs::create_directories(mnt_);
    fs::remove(image_);
    if (std::system(("truncate -s 4G " + image_ + " && /usr/sbin/mkfs.exfat " + image_ + " >/dev/null").c_str()) != 0)
      return "mkfs.exfat failed";
    FILE* p = ::popen(("/usr/sbin/losetup --find --show " + image_).c_str(), "r");
    char line[256] = {};
    if (!p || !std::fgets(line, sizeof line, p)) return "no loop device";
    ::pclose(p);
    loop_ = line;
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (std::system(("/usr/sbin/mount.exfat-fuse " + loop_ + " " + mnt_).c_str()) != 0) return "cannot mount";
    mounted_ = true;
    return "";
  }
  const std::string& dir() const { return mnt_; }

 private:
  std::string dir_, image_, mnt_, loop_;
  bool mounted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string base = bench::bench_dir() + "/pixelfund-bench-recovery";
  auto set_of = [&](const std::string& name, std::int64_t files, std::int64_t min, std::int64_t max) {
    FileSet s;
    s.name = name;
    s.files = files;
    s.min_size = min;
    s.max_size = max;
    s.medium = base + "-" + name + ".img";
    s.pieces = base + "-" + name + "-pieces";
    s.dest = base + "-dest";
    return s;
  };
  FileSet small = set_of("small", 50000, 1024, 12 * 1024);
  FileSet exfat = set_of("exfat", 10000, 8 * 1024, 128 * 1024);
  prepare(small);
  ExfatMount mount(base + "-exfat-fs");
  const std::string why = mount.mount();
  if (why.empty()) {
    exfat.dest = mount.dir() + "/dest";
    prepare(exfat);
  } else {
    std::printf("exFAT destination skipped: %s\n", why.c_str());
  }
  benchmark::RegisterBenchmark("cp_r_small_files", [&](benchmark::State& st) { cp_r(st, small, false); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("recover_small_files", [&](benchmark::State& st) { recover(st, small); })
      ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  if (why.empty()) {
    benchmark::RegisterBenchmark("cp_r_exfat", [&](benchmark::State& st) { cp_r(st, exfat, false); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    if (on_fuse(exfat.dest.substr(0, exfat.dest.rfind('/')))) {
      benchmark::RegisterBenchmark("cp_r_exfat_fsync_each", [&](benchmark::State& st) { cp_r(st, exfat, true); })
          ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    benchmark::RegisterBenchmark("recover_exfat", [&](benchmark::State& st) { recover(st, exfat); })
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  const std::map<std::string, double> rates = bench::run_collecting_rates();
  fs::remove_all(small.dest);
  auto ratio = [&](const char* a, const char* b) {
    return rates.count(a) && rates.count(b) && rates.at(a) > 0 ? rates.at(b) / rates.at(a) : 0.0;
  };
  if (rates.count("recover_small_files") && rates.count("cp_r_small_files")) {
    std::printf("RATIO recover time / (cp -r + sync) time = %.2f (%lld small files)\n",
                ratio("recover_small_files", "cp_r_small_files"), static_cast<long long>(small.files));
  }
  if (rates.count("recover_exfat") && rates.count("cp_r_exfat")) {
    std::printf("RATIO recover time / (cp -r + sync) time = %.2f (%lld files onto exFAT through exfat-fuse)\n",
                ratio("recover_exfat", "cp_r_exfat"), static_cast<long long>(exfat.files));
    if (rates.count("cp_r_exfat_fsync_each")) {
      std::printf("RATIO recover time / (cp -r + sync + fsync of each file) time = %.2f (the same, each "
                  "file flushed as the recovery must on FUSE)\n",
                  ratio("recover_exfat", "cp_r_exfat_fsync_each"));
    }
  }
  return 0;
}
