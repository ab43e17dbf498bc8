/*
 * Plays a block device from bytes in memory, with failing ranges, slow requests and reads that
 * hang until released. device_read cuts a read into requests, checks each against the failing
 * ranges, copies what succeeds and counts what was asked. One mutex guards the switches and
 * counters, so a test can change or query them while other threads read.
 */
#include "tests/support/fake_device.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>

namespace pixelfund::testing {

FakeDevice::FakeDevice(std::shared_ptr<const Bytes> data, Options o, std::shared_ptr<MediumState> state)
    : DeviceReader(512), data_(std::move(data)), o_(o) {
  // The size is taken from data_, because the data parameter has already been moved from.
  set_device(static_cast<std::int64_t>(data_->size()), std::max<std::int64_t>(4096, o.sector), o.sector,
             state ? std::move(state) : std::make_shared<MediumState>());
  set_max_request(o.request);
}

void FakeDevice::fail_range(std::int64_t start, std::int64_t end) {
  std::lock_guard<std::mutex> g(lock_);
  bad_.emplace_back(start, end);
}

void FakeDevice::go_away() {
  std::lock_guard<std::mutex> g(lock_);
  gone_ = true;
}

// Needs lock_ held by the caller. Ranges are half-open: a failing [1000, 1200) touches the request
// [512, 1024) but not [0, 512).
bool FakeDevice::fails(std::int64_t a, std::int64_t b) const {
  if (gone_) return true;
  for (auto [s, e] : bad_)
    if (a < e && s < b) return true;
  return false;
}

void FakeDevice::hold_reads() {
  std::lock_guard<std::mutex> g(lock_);
  held_ = true;
}

void FakeDevice::release() {
  std::lock_guard<std::mutex> g(lock_);
  held_ = false;
  released_.notify_all();
}

int FakeDevice::waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return waiting_;
}

DeviceRead FakeDevice::device_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  if (o_.request_us > 0) {
    // Rounds up to whole requests, at least one: 1,000,000 bytes in requests of 524,288 cost two
    // delays. The sleep comes before the lock, so a slow read does not block the others.
    const std::int64_t count = std::max<std::int64_t>(1, (n + o_.request - 1) / o_.request);
    std::this_thread::sleep_for(std::chrono::microseconds(o_.request_us * count));
  }
  std::unique_lock<std::mutex> g(lock_);
  if (held_) {
    ++waiting_;
    // Waiting gives up the lock, so release() and waiting() can get in while reads hang.
    released_.wait(g, [this] { return !held_; });
    --waiting_;
  }
  DeviceRead r;
  const auto size = static_cast<std::int64_t>(data_->size());
  n = std::clamp<std::int64_t>(n, 0, size - off);
  if (n <= o_.sector) ++sector_reads_;
  bytes_asked_ += n;
  bool failed = false;
  for (std::int64_t q = off; q < off + n; q += o_.request) {
    const std::int64_t e = std::min(off + n, q + o_.request);
    ++requests_;
    if (fails(q, e)) {
      ++failed_;
      // Counts whole sectors, rounding the start down: with 512-byte sectors, a failing [1000,
      // 1600) within the request adds an ask to 512, 1024 and 1536.
      for (auto [s, t] : bad_)
        for (std::int64_t p = std::max(s, q) / o_.sector * o_.sector; p < std::min(t, e); p += o_.sector)
          ++asks_[p];
      if (gone_) ++asks_[q / o_.sector * o_.sector];
      if (!failed) r.err = EIO;
      failed = true;
      if (o_.short_reads) break;
      continue;
    }
    std::memcpy(dst + (q - off), data_->data() + q, static_cast<std::size_t>(e - q));
    // Until the first failure, got grows as one run from off; later pieces go to delivered, joined
    // where they touch. With 512-byte requests, a read of [0, 2048) that fails in [512, 1024) has
    // got 512 and delivered [1024, 2048), and the step after the loop turns got into a leading [0,
    // 512).
    if (!failed) {
      r.got = e - off;
    } else if (!r.delivered.empty() && r.delivered.back().second == q) {
      r.delivered.back().second = e;
    } else {
      r.delivered.emplace_back(q, e);
    }
  }
  if (failed) ++failed_reads_;
  if (failed && !o_.short_reads) {
    // Past the system's cache the read fails as a whole; what came before
    // the failing request is only known from the buffer.
    if (r.got > 0) r.delivered.insert(r.delivered.begin(), {off, off + r.got});
    r.got = 0;
    r.hinted = true;
  }
  return r;
}

std::int64_t FakeDevice::asks(std::int64_t off) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = asks_.find(off / o_.sector * o_.sector);
  return it == asks_.end() ? 0 : it->second;
}

std::int64_t FakeDevice::most_asks() const { return most_asks(0, INT64_MAX); }

// Keys are sector starts, so a start inside a sector leaves that sector out.
std::int64_t FakeDevice::most_asks(std::int64_t start, std::int64_t end) const {
  std::lock_guard<std::mutex> g(lock_);
  std::int64_t m = 0;
  for (auto it = asks_.lower_bound(start); it != asks_.end() && it->first < end; ++it) m = std::max(m, it->second);
  return m;
}

std::int64_t FakeDevice::failed_requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return failed_;
}

std::int64_t FakeDevice::failed_reads() const {
  std::lock_guard<std::mutex> g(lock_);
  return failed_reads_;
}

std::map<std::int64_t, std::int64_t> FakeDevice::asked_more_than(std::int64_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  std::map<std::int64_t, std::int64_t> out;
  for (auto [s, k] : asks_)
    if (k > n) out.emplace(s, k);
  return out;
}

std::int64_t FakeDevice::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::int64_t FakeDevice::bytes_asked() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_asked_;
}

std::int64_t FakeDevice::sector_reads() const {
  std::lock_guard<std::mutex> g(lock_);
  return sector_reads_;
}

}  // namespace pixelfund::testing
