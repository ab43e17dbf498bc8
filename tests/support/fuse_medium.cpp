/*
 * Serves an image through a FUSE process and puts a read-only loop device in front of it. start()
 * builds this in steps, storing each resource in the object as it is gained, and stop() undoes
 * whatever was reached, in reverse. In between, tests steer the server by writing lines to its ctl
 * file and read its counters from its stats file.
 */
#include "tests/support/fuse_medium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/programs.h"

extern char** environ;

namespace pixelfund::testing {

namespace {

#if defined(__linux__)
std::string server_path() {
  const char* b = std::getenv("PIXELFUND_BINARY_DIR");
  return std::string(b ? b : "build") + "/tools/faulty_fuse";
}


bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
#endif

}  // namespace

DeviceProbeLock::DeviceProbeLock(Mode mode) {
  // O_CLOEXEC keeps the descriptor out of spawned programs: a flock lasts until every copy of its
  // descriptor is closed, so a child holding one would prolong the lock.
  fd_ = ::open("/tmp/pixelfund-device-probe.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) return;
  // Blocks until the lock is free. A signal only restarts the wait; any other error leaves fd_ at
  // -1 and no lock held.
  while (::flock(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

DeviceProbeLock::~DeviceProbeLock() {
  if (fd_ >= 0) ::close(fd_);  // lets the lock go
}

std::unique_ptr<FuseMedium> FuseMedium::start(const std::string& image, std::string* why) {
  auto fail = [&](const std::string& w) -> std::unique_ptr<FuseMedium> {
    if (why) *why = w;
    return nullptr;
  };
#if !defined(__linux__)
  (void)image;
  return fail("FUSE file behind a loop device: Linux only");
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return fail("no /dev/fuse here");
  const std::string server = server_path();
  if (::access(server.c_str(), X_OK) != 0) return fail("tools/faulty_fuse not built (libfuse3 missing)");
  const std::string losetup = find_program("losetup");
  if (losetup.empty()) return fail("losetup missing");
  // From here on, each early return destroys m, and its destructor cleans up the steps done so
  // far. The checks above come first because they leave nothing to undo.
  std::unique_ptr<FuseMedium> m(new FuseMedium);
  // Before the device exists: no listing of the machine's devices reads it.
  m->probing_ = std::make_unique<DeviceProbeLock>(DeviceProbeLock::Mode::shared);
  char tmpl[] = "/tmp/pixelfund-fuse-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("no temporary folder");
  m->dir_ = tmpl;
  m->mount_ = m->dir_ + "/mnt";
  ::mkdir(m->mount_.c_str(), 0700);
  m->file_ = m->mount_ + "/medium.img";
  // The server in the foreground, as a child of this process.
  std::vector<std::string> argv{server, image, m->mount_, "-f"};
  std::vector<char*> args;
  // args points into the strings of argv, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&m->server_, server.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number directly. The pid is not to be relied on after a failure,
  // so it goes back to -1, which stop() skips.
  if (rc != 0) {
    m->server_ = -1;
    return fail("faulty_fuse does not start");
  }
  // Waits up to about 5 seconds (100 times 50 ms) for the file. A server that exits early is
  // reaped here, and server_ is cleared so that stop() does not signal a pid no longer its own.
  for (int i = 0; i < 100 && !exists(m->file_); ++i) {
    int st = 0;
    if (::waitpid(m->server_, &st, WNOHANG) == m->server_) {
      m->server_ = -1;
      return fail("FUSE mounts are not allowed here");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!exists(m->file_)) return fail("the FUSE file did not appear");
  std::string out;
  if (run_program({losetup, "--find", "--show", "--read-only", m->file_}, &out) != 0)
    return fail("no loop device can be attached here: " + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  m->device_ = out;
  if (m->device_.rfind("/dev/loop", 0) != 0) return fail("losetup gave " + out);
  return m;
#endif
}

void FuseMedium::command(const std::string& line) {
  std::ofstream ctl(mount_ + "/ctl");
  ctl << line << "\n";
}

void FuseMedium::fail(std::int64_t start, std::int64_t end) {
  command("fail " + std::to_string(start) + " " + std::to_string(end));
}

// w swallows the word between two numbers: "reads 12 x 4096 x 1" gives 12 reads, 4096 bytes and 1
// failed. Lines of another kind are skipped.
FuseMedium::Stats FuseMedium::stats() const {
  Stats s;
  std::ifstream in(mount_ + "/stats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, w;
    l >> kind;
    if (kind == "reads") {
      l >> s.reads >> w >> s.bytes >> w >> s.failed;
    } else if (kind == "range") {
      Range r;
      l >> r.start >> r.end >> w >> r.requests >> w >> r.max_per_sector;
      s.ranges.push_back(r);
    }
  }
  return s;
}

void FuseMedium::stop() {
  // Hanging reads go first, so that the loop device can let go.
  if (server_ > 0) command("release");
  // The loop device keeps the FUSE file open, so it has to go before the unmount.
  if (!device_.empty()) run_program({"losetup", "-d", device_}, nullptr);
  if (server_ > 0) {
    if (run_program({"fusermount3", "-u", mount_}, nullptr) != 0) run_program({"umount", "-l", mount_}, nullptr);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(server_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the loop has already reaped the server, this call returns -1 rather than 0 and no signal
    // is sent. A server still running after about 2 seconds is terminated and waited for.
    if (::waitpid(server_, &st, WNOHANG) == 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, &st, 0);
    }
    server_ = -1;
  }
  // rmdir removes only empty folders, so the inner one goes first.
  if (!mount_.empty()) ::rmdir(mount_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  probing_.reset();
}

FuseMedium::~FuseMedium() { stop(); }

}  // namespace pixelfund::testing
