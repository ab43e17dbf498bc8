// A FUSE file system with one file, "medium.img", that serves the bytes of a
// medium image and answers EIO in chosen ranges: a failing medium for end-to-
// end tests through a real loop device. It counts every read it is asked and,
// for each failing range, how often each of its sectors was asked.
//
//   faulty_fuse IMAGE MOUNTPOINT [fuse options]
//
// Every read of medium.img reaches the server (direct_io: no page cache of
// the system in between). The file "ctl" takes commands, one per line:
//   fail START END        reads touching [START, END) answer EIO
//   hang START END        reads touching it wait until "release" (or unmount)
//   release               wakes the waiting reads and drops the hang ranges
//   delay MS              a failing read answers after MS milliseconds
//   gone                  every read answers EIO (the medium stopped)
//   clear                 drops every range, delay and "gone"
//   reset                 sets every count to 0
// The file "stats" gives:
//   reads N bytes B failed F
//   range START END requests R max_per_sector M
// with one "range" line per failing range (sectors of 512 bytes).
//
// Linux only (the tests that use it need a loop device as well).
#if defined(__linux__)
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t SECTOR = 512;
constexpr const char* MEDIUM = "/medium.img";
constexpr const char* CTL = "/ctl";
constexpr const char* STATS = "/stats";

struct FailRange {
  std::int64_t start = 0, end = 0;
  std::int64_t requests = 0;
  std::map<std::int64_t, std::int64_t> per_sector;  // sector index -> asks
};

struct State {
  int image_fd = -1;
  std::int64_t size = 0;
  std::mutex lock;
  std::condition_variable wake;
  std::vector<FailRange> fail;
  std::vector<std::pair<std::int64_t, std::int64_t>> hang;
  std::uint64_t release_gen = 0;
  int delay_ms = 0;
  bool gone = false;
  std::int64_t reads = 0, bytes = 0, failed = 0;
};

State g;

bool overlaps(std::int64_t s, std::int64_t e, std::int64_t a, std::int64_t b) { return s < b && a < e; }

std::string stats_text() {
  std::lock_guard<std::mutex> l(g.lock);
  std::ostringstream o;
  o << "reads " << g.reads << " bytes " << g.bytes << " failed " << g.failed << "\n";
  for (const auto& r : g.fail) {
    std::int64_t most = 0;
    for (const auto& [sec, n] : r.per_sector) most = std::max(most, n);
    o << "range " << r.start << " " << r.end << " requests " << r.requests << " max_per_sector " << most
      << "\n";
  }
  return o.str();
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::lock_guard<std::mutex> l(g.lock);
  if (cmd == "fail") {
    FailRange r;
    if (in >> r.start >> r.end && r.end > r.start) g.fail.push_back(std::move(r));
  } else if (cmd == "hang") {
    std::int64_t s = 0, e = 0;
    if (in >> s >> e && e > s) g.hang.emplace_back(s, e);
  } else if (cmd == "release") {
    g.hang.clear();
    ++g.release_gen;
    g.wake.notify_all();
  } else if (cmd == "delay") {
    in >> g.delay_ms;
  } else if (cmd == "gone") {
    g.gone = true;
  } else if (cmd == "clear") {
    g.fail.clear();
    g.hang.clear();
    g.delay_ms = 0;
    g.gone = false;
    ++g.release_gen;
    g.wake.notify_all();
  } else if (cmd == "reset") {
    g.reads = g.bytes = g.failed = 0;
    for (auto& r : g.fail) {
      r.requests = 0;
      r.per_sector.clear();
    }
  }
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, MEDIUM) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = g.size;
  } else if (std::strcmp(path, CTL) == 0) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else if (std::strcmp(path, STATS) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = 4096;
  } else {
    return -ENOENT;
  }
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* n : {".", "..", MEDIUM + 1, CTL + 1, STATS + 1}) fill(buf, n, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  const int acc = fi->flags & O_ACCMODE;
  if (std::strcmp(path, MEDIUM) == 0 || std::strcmp(path, STATS) == 0) {
    if (acc != O_RDONLY) return -EROFS;
  } else if (std::strcmp(path, CTL) == 0) {
    if (acc == O_RDONLY) return -EACCES;
  } else {
    return -ENOENT;
  }
  fi->direct_io = 1;  // every read reaches the server
  return 0;
}

int op_truncate(const char* path, off_t, fuse_file_info*) {
  return std::strcmp(path, CTL) == 0 ? 0 : -EROFS;
}

int op_read(const char* path, char* buf, size_t len, off_t off, fuse_file_info*) {
  if (std::strcmp(path, STATS) == 0) {
    const std::string s = stats_text();
    if (off >= static_cast<off_t>(s.size())) return 0;
    const size_t n = std::min(len, s.size() - static_cast<size_t>(off));
    std::memcpy(buf, s.data() + off, n);
    return static_cast<int>(n);
  }
  if (std::strcmp(path, MEDIUM) != 0) return -EACCES;
  const std::int64_t a = off;
  const std::int64_t b = std::min<std::int64_t>(off + static_cast<std::int64_t>(len), g.size);
  bool fail = false;
  int delay = 0;
  {
    std::unique_lock<std::mutex> l(g.lock);
    ++g.reads;
    g.bytes += std::max<std::int64_t>(b - a, 0);
    // A hanging range holds the read until a release.
    const std::uint64_t gen = g.release_gen;
    auto hung = [&] {
      for (auto [s, e] : g.hang)
        if (overlaps(s, e, a, b)) return true;
      return false;
    };
    while (g.release_gen == gen && hung()) g.wake.wait(l);
    fail = g.gone;
    for (auto& r : g.fail) {
      if (!overlaps(r.start, r.end, a, b)) continue;
      fail = true;
      ++r.requests;
      const std::int64_t s0 = std::max(a, r.start) / SECTOR;
      const std::int64_t s1 = (std::min(b, r.end) + SECTOR - 1) / SECTOR;
      for (std::int64_t s = s0; s < s1; ++s) ++r.per_sector[s];
    }
    if (fail) {
      ++g.failed;
      delay = g.delay_ms;
    }
  }
  if (fail) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return -EIO;
  }
  if (b <= a) return 0;
  std::int64_t got = 0;
  while (got < b - a) {
    const ssize_t r = ::pread(g.image_fd, buf + got, static_cast<size_t>(b - a - got), a + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<int>(got);
}

int op_write(const char* path, const char* buf, size_t len, off_t, fuse_file_info*) {
  if (std::strcmp(path, CTL) != 0) return -EROFS;
  std::istringstream in(std::string(buf, len));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) command(line);
  return static_cast<int>(len);
}

void op_destroy(void*) {
  // Unmounting lets every waiting read go.
  std::lock_guard<std::mutex> l(g.lock);
  g.hang.clear();
  ++g.release_gen;
  g.wake.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT [fuse options]\n", argv[0]);
    return 2;
  }
  g.image_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (g.image_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st {};
  if (::fstat(g.image_fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  g.size = st.st_size;

  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.truncate = op_truncate;
  ops.read = op_read;
  ops.write = op_write;
  ops.destroy = op_destroy;
  // fuse_main's arguments: the program name, the mount point, the rest.
  std::vector<char*> args{argv[0], argv[2]};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

#else  // not Linux

#include <cstdio>

int main() {
  std::fprintf(stderr, "faulty_fuse: only on Linux\n");
  return 2;
}

#endif
