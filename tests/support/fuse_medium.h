// A failing medium for end-to-end tests: an image file served by
// tools/faulty_fuse (reads that fail, hang or wait in chosen ranges, counted
// per sector) behind a read-only loop device of the test's own. Linux only;
// where FUSE mounts or loop devices are not allowed, start() says why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pixelfund::testing {

// The machine's lock on probing its block devices. The real drive listing
// reads every block device (blkid, through the system's cache, which reads
// megabytes ahead): run beside a test of a FUSE medium, it would ask the
// medium's failing sectors and change the counts the test checks. A test
// that lists the machine's devices holds the lock alone; every FUSE medium
// holds it, shared with the others, while it is served. A lock on a file
// of the machine's temporary folder, so that it holds across the test
// programs that run at once; where the file cannot be opened, nothing is
// held.
class DeviceProbeLock {
 public:
  enum class Mode { shared, exclusive };
  explicit DeviceProbeLock(Mode mode);
  ~DeviceProbeLock();
  DeviceProbeLock(const DeviceProbeLock&) = delete;
  DeviceProbeLock& operator=(const DeviceProbeLock&) = delete;

 private:
  int fd_ = -1;
};

class FuseMedium {
 public:
  // Serves `image`; null with the reason in *why where this machine does not
  // allow it (no FUSE, no loop devices, the server not built).
  static std::unique_ptr<FuseMedium> start(const std::string& image, std::string* why);
  // Detaches the loop device and unmounts (also lets hanging reads go).
  ~FuseMedium();
  FuseMedium(const FuseMedium&) = delete;
  FuseMedium& operator=(const FuseMedium&) = delete;

  // The loop device (/dev/loopN) and the FUSE file behind it.
  const std::string& device() const { return device_; }
  const std::string& file() const { return file_; }

  // A command of the server ("fail S E", "hang S E", "release", "delay MS",
  // "gone", "clear", "reset").
  void command(const std::string& line);
  void fail(std::int64_t start, std::int64_t end);

  struct Range {
    std::int64_t start = 0, end = 0, requests = 0, max_per_sector = 0;
  };
  struct Stats {
    std::int64_t reads = 0, bytes = 0, failed = 0;
    std::vector<Range> ranges;
  };
  Stats stats() const;

 private:
  FuseMedium() = default;
  void stop();
  std::string dir_, mount_, file_, device_;
  pid_t server_ = -1;
  std::unique_ptr<DeviceProbeLock> probing_;  // from the start to the loop device's detach
};

}  // namespace pixelfund::testing
