// A device for the readers' search, as a block device read past the
// system's cache behaves: a read is split into requests of `request` bytes
// (counted from the start of the read); a request that touches a failing
// range delivers nothing and fails, the others deliver their bytes; the read
// as a whole then fails and says which of its parts were delivered (as the
// marks of RawReader tell them). With `short_reads`, a read ends at its first
// failing request instead (the bytes before it come back, nothing behind it
// is asked), as a file on a FUSE filesystem answers. Counts how often each
// sector of the failing ranges was asked.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "media/reader.h"
#include "media/salvage.h"

namespace pixelfund::testing {

class FakeDevice final : public DeviceReader {
 public:
  struct Options {
    std::int64_t sector = 512;
    std::int64_t request = 512 * 1024;
    bool short_reads = false;
    // Time each request takes (a slow drive), in microseconds.
    std::int64_t request_us = 0;
  };
  // Shares `state` when given (a second reader of the same medium).
  FakeDevice(std::shared_ptr<const Bytes> data, Options o, std::shared_ptr<MediumState> state = nullptr);
  explicit FakeDevice(std::shared_ptr<const Bytes> data)
      : FakeDevice(std::move(data), Options{}) {}

  void fail_range(std::int64_t start, std::int64_t end);
  // Every read fails from now on (the medium is gone).
  void go_away();
  // Reads wait from now on until release() (a drive that stopped
  // answering); hold_reads returns at once.
  void hold_reads();
  void release();
  // Reads waiting now.
  int waiting() const;

  // Asks of the failing sector at `off` (a request that touched it).
  std::int64_t asks(std::int64_t off) const;
  // The most asks of any one failing sector, and over the sectors of
  // [start, end) only.
  std::int64_t most_asks() const;
  std::int64_t most_asks(std::int64_t start, std::int64_t end) const;
  // Requests that failed, and reads of the program that failed.
  std::int64_t failed_requests() const;
  std::int64_t failed_reads() const;
  // The failing sectors asked more than `n` times, with their counts.
  std::map<std::int64_t, std::int64_t> asked_more_than(std::int64_t n) const;
  // Requests asked in all, and of single sectors.
  std::int64_t requests() const;
  std::int64_t sector_reads() const;
  // Bytes asked for in all (within the medium).
  std::int64_t bytes_asked() const;

 protected:
  DeviceRead device_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override;

 private:
  bool fails(std::int64_t a, std::int64_t b) const;
  std::shared_ptr<const Bytes> data_;
  Options o_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> bad_;
  bool gone_ = false;
  std::map<std::int64_t, std::int64_t> asks_;  // sector offset -> asks
  std::int64_t failed_ = 0;
  std::int64_t failed_reads_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t sector_reads_ = 0;
  std::int64_t bytes_asked_ = 0;
};

}  // namespace pixelfund::testing
