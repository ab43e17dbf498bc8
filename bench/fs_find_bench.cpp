// Filesystem finds at scale, each figure beside its baseline in one run:
// - memory: the heap a filesystem scan's finds hold (as the session holds
//   them, without the window's display texts), divided by the finds;
// - recovery: the recovery worker saving every find of a filesystem image
//   into a folder (read by their runs through the program's reader), beside
//   `cp -r` of the same files from a folder of the same disk and a flush of
//   the destination's filesystem.
//
// Usage: fs_find_bench memory IMAGE
//        fs_find_bench recover IMAGE SOURCE_FOLDER DEST_FOLDER
// IMAGE: a filesystem image whose pictures are listed as existing files
// (for example made with mkfs.ext2 -d, or mkntfs and ntfs-3g); SOURCE_FOLDER:
// the same files as plain files. Needs an X display for the window object
// the recovery worker reports to (xvfb-run).
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/workflow.h"
#include "fsscan/fs_scan.h"
#include "media/find_reader.h"
#include "media/scan_session.h"
#include "media/tables.h"
#include "ui/app.h"

using namespace pixelfund;
namespace fs = std::filesystem;

namespace {

// The heap in use, where the system's allocator tells it (0 elsewhere).
std::size_t heap_in_use() {
#if defined(__linux__)
  ::malloc_trim(0);
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ItemList scan(const std::string& image) {
  ItemList items;
  FsScanOptions o;
  o.include_existing = true;
  fs_scan(image, true, true, 0, [&](FoundItem it) { items.push_back(std::make_shared<FoundItem>(std::move(it))); },
          [] { return false; }, o);
  return items;
}

void flush(const std::string& dir) {
#if defined(__linux__)
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
#else
  (void)dir;
  ::sync();
#endif
}

int memory(const std::string& image) {
  const std::size_t before = heap_in_use();
  const auto t0 = std::chrono::steady_clock::now();
  ItemList items = scan(image);
  const double took = seconds_since(t0);
  const std::size_t after = heap_in_use();
  const double per = items.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(items.size());
  std::printf("finds %zu  scan %.2f s  heap %.1f MB  bytes per find %.0f\n", items.size(), took,
              static_cast<double>(after - before) / 1e6, per);
  return 0;
}

int recover(const std::string& image, const std::string& source, const std::string& dest) {
  const ItemList items = scan(image);
  std::int64_t bytes = 0;
  for (const auto& f : items) bytes += f->size;

  fs::remove_all(dest);
  fs::create_directories(dest + "/cp");
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "cp -r '" + source + "' '" + dest + "/cp/'";
  if (std::system(cmd.c_str()) != 0) return 1;
  flush(dest);
  const double cp = seconds_since(t0);
  fs::remove_all(dest);
  fs::create_directories(dest + "/rec");
  ::sync();

  // The reading alone: every find by its runs, as the recovery reads it.
  t0 = std::chrono::steady_clock::now();
  {
    ReadBuffer buf;
    std::mutex lock;
    for (const auto& f : items)
      for (std::int64_t o = 0; o < f->size; o += app::RECOVER_BLOCK) (void)read_find(*f, o, app::RECOVER_BLOCK, buf, {nullptr, &lock});
  }
  const double read = seconds_since(t0);

  ui::tk::Interp in;
  ScanSession session;
  ui::PixelfundApp window(in, session, ui::WindowEnv::system(), nullptr, {});
  app::Workflow flow(window, session);
  t0 = std::chrono::steady_clock::now();
  flow._recover_worker(items, dest + "/rec", false, image);
  flush(dest);
  const double rec = seconds_since(t0);
  std::string text;
  while (auto m = session.q.get_nowait())
    if (m->kind == MessageKind::done) text = m->text;
  std::printf("finds %zu  %.1f MB  cp -r + sync %.2f s  recovery %.2f s  ratio %.2f  (reading the finds alone %.2f s)\n%s\n",
              items.size(), static_cast<double>(bytes) / 1e6, cp, rec, rec / cp, read, text.c_str());
  fs::remove_all(dest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "memory" && argc == 3) return memory(argv[2]);
  if (what == "recover" && argc == 5) return recover(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: fs_find_bench memory IMAGE | recover IMAGE SOURCE_FOLDER DEST_FOLDER\n");
  return 2;
}
