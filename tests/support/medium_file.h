// Test helpers: medium files with bytes placed at chosen offsets, and a
// reader wrapper that fails on chosen ranges.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/reader.h"

namespace pixelfund::testing {

// A temporary folder removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Builds a medium image in memory: a given size of filler, byte strings
// placed at offsets; write() stores it as a file.
class MediumBuilder {
 public:
  explicit MediumBuilder(std::int64_t size, std::uint8_t fill = 0);
  MediumBuilder& random_fill(std::uint32_t seed);
  MediumBuilder& place(std::int64_t off, const Bytes& data);
  MediumBuilder& place(std::int64_t off, const std::string& data);
  const Bytes& bytes() const { return data_; }
  void write(const std::string& path) const;

 private:
  Bytes data_;
};

Bytes to_bytes(const std::string& s);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

// Wraps a reader; every read that touches one of the failing ranges
// [start, end) raises OsError(EIO). Counts the calls, the bytes asked for
// and the calls that failed.
class FaultyReader final : public MediumReader {
 public:
  explicit FaultyReader(MediumReader& inner) : inner_(inner) {}
  void fail_range(std::int64_t start, std::int64_t end) {
    bad_.emplace_back(start, end);
  }
  // A failing pread_view first copies the bytes asked for into the caller's
  // buffer, as a device that transferred data before its error.
  void leave_bytes_on_failure(bool on) { leave_bytes_ = on; }
  std::int64_t size() const override { return inner_.size(); }
  Bytes pread(std::int64_t off, std::int64_t n) override;
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  std::int64_t bytes_requested() const { return requested_; }
  std::int64_t calls() const { return calls_; }
  std::int64_t failures() const { return failures_; }

 private:
  void check(std::int64_t off, std::int64_t n);
  MediumReader& inner_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bad_;
  std::int64_t requested_ = 0;
  std::int64_t calls_ = 0;
  std::int64_t failures_ = 0;
  bool leave_bytes_ = false;
};

}  // namespace pixelfund::testing
