// Read-only views of a medium (drive, partition, image file or memory buffer),
// addressed by absolute byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/errors.h"

namespace pixelfund {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A growable scratch buffer whose contents are never zero-filled; lets the
// deep scan read chunk after chunk into the same memory.
class ReadBuffer {
 public:
  std::uint8_t* reserve(std::size_t n);
  std::size_t capacity() const { return cap_; }
  // The memory reserve() hands out (null before the first reserve).
  std::uint8_t* data() { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
};

// Writes all n bytes at p to the descriptor fd (repeating short writes);
// raises OsError.
void write_all(int fd, const std::uint8_t* p, std::size_t n);

class MediumReader {
 public:
  virtual ~MediumReader() = default;

  // Total bytes of the medium, fixed when the reader is made.
  virtual std::int64_t size() const = 0;

  // Direct read: the bytes from off on, at most n and cut at the end of the
  // medium; empty when off < 0, off >= size or n <= 0.
  virtual Bytes pread(std::int64_t off, std::int64_t n);

  // Small-read path; gives the same bytes as pread.
  virtual Bytes read(std::int64_t off, std::int64_t n) = 0;

  // The same bytes as pread, but placed in buf (or, for memory readers, in
  // the reader's own buffer). The view is valid until buf is used again or
  // the reader is destroyed.
  virtual ByteView pread_view(std::int64_t off, std::int64_t n,
                              ReadBuffer& buf) = 0;

  // True when pread and pread_view (each call with its own buffer) may run
  // on a second thread while the reader's owner uses it; read() and any
  // cache behind it still serve one thread. A reader has no lock: false
  // unless the reader says otherwise.
  virtual bool direct_reads_concurrent() const { return false; }
  // True when a read waits for the device itself, with no cache of the
  // system in between (a raw disk device): reading the next chunk while the
  // current one is examined then overlaps device time with the walk. Where
  // reads are copies out of the system's cache, a second buffer costs more
  // than the overlap saves.
  virtual bool reads_wait_for_device() const { return false; }

  // Copies up to n bytes from off on (cut at the end of the medium) into the
  // file open for writing at `out_fd`, at its position, and returns how many
  // were copied (0 at or past the end). Goes through `buf` as a direct read
  // and a write; readers whose system can copy between files itself do so.
  // Read and write errors raise OsError.
  virtual std::int64_t copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf);
};

// Reads a drive, a partition or an image file through a read-only
// descriptor. Every read of the medium starts at a multiple of ALIGN and ends
// at one or at the end of the medium, as raw disk devices demand.
class RawReader final : public MediumReader {
 public:
  static constexpr std::int64_t ALIGN = 4096;
  static constexpr std::int64_t PAGE = 65536;

  explicit RawReader(const std::string& path, std::size_t max_pages = 512);
  ~RawReader() override;
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t size() const override { return size_; }

  Bytes pread(std::int64_t off, std::int64_t n) override;
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n,
                      ReadBuffer& buf) override;
  // Direct reads are positional reads of the descriptor, which the system
  // serves to any thread; only their counters are shared, under a lock. The
  // page cache of read() serves one thread.
  bool direct_reads_concurrent() const override { return true; }
  // True for character devices (raw disks).
  bool reads_wait_for_device() const override { return device_time_; }
  // An image file is copied by the system from file to file (no copy
  // through the program's memory); devices and other files as a direct read
  // and a write.
  std::int64_t copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf) override;

  // Releases the descriptor; errors are ignored, a second call does nothing.
  // No read may be under way.
  void close();

  // What was asked of the operating system so far: positional reads, bytes
  // and the aligned range of the latest read.
  struct IoStats {
    std::int64_t reads = 0;
    std::int64_t bytes = 0;
    std::int64_t last_start = -1;
    std::int64_t last_end = -1;
  };
  IoStats io_stats() const {
    std::lock_guard<std::mutex> g(stats_lock_);
    return stats_;
  }

  // The page indices held, least recently used first.
  std::vector<std::int64_t> cached_pages() const;

 private:
  std::int64_t _detect_size();
  const Bytes& _page(std::int64_t idx);

  std::string path_;
  int fd_ = -1;
  bool device_time_ = false;
  // The system copies from this file to files (Linux' copy_file_range).
  [[maybe_unused]] bool file_copy_ = false;
  std::int64_t size_ = 0;
  using PageList = std::list<std::pair<std::int64_t, Bytes>>;
  PageList _cache;  // least recently used first
  std::unordered_map<std::int64_t, PageList::iterator> index_;
  std::size_t _max_pages;
  mutable std::mutex stats_lock_;
  IoStats stats_;
};

// The reader interface over bytes in memory. Holds the buffer it was made
// over (shared, not copied).
class BytesReader final : public MediumReader {
 public:
  explicit BytesReader(Bytes data);
  explicit BytesReader(std::shared_ptr<const Bytes> data);
  // Borrowing form: the caller keeps view's memory alive while reading.
  static BytesReader borrow(ByteView view);

  std::int64_t size() const override {
    return static_cast<std::int64_t>(view_.size());
  }
  Bytes pread(std::int64_t off, std::int64_t n) override;
  Bytes read(std::int64_t off, std::int64_t n) override { return pread(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n,
                      ReadBuffer& buf) override;
  // Reads only look at the bytes.
  bool direct_reads_concurrent() const override { return true; }
  ByteView data() const { return view_; }

 private:
  BytesReader() = default;
  std::shared_ptr<const Bytes> owner_;
  ByteView view_;
};

}  // namespace pixelfund
