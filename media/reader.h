// Read-only views of a medium (drive, partition, image file or memory buffer),
// addressed by absolute byte offsets.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/bad_areas.h"
#include "media/errors.h"

namespace pixelfund {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A growable scratch buffer whose contents are never zero-filled; lets the
// deep scan read chunk after chunk into the same memory.
// Its memory is aligned for reads past the system's cache (O_DIRECT).
class ReadBuffer {
 public:
  static constexpr std::size_t MEMORY_ALIGN = 4096;
  std::uint8_t* reserve(std::size_t n);
  std::size_t capacity() const { return cap_; }
  // The memory reserve() hands out (null before the first reserve).
  std::uint8_t* data() { return data_.get(); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t cap_ = 0;
};

// Writes all n bytes at p to the descriptor fd (repeating short writes);
// raises OsError.
void write_all(int fd, const std::uint8_t* p, std::size_t n);

// The bytes of a salvaging read (media/salvage.h): `data` holds every byte
// from the start of the read on, zeros where `bad` says the medium could not
// be read (ranges ascending, adjacent ones merged). `data` ends early at the
// end of the medium, or where a stop came (`stopped`).
struct SalvagedView {
  ByteView data;
  std::vector<UnreadableRange> bad;
  bool stopped = false;
};

class MediumReader {
 public:
  virtual ~MediumReader() = default;

  // Total bytes of the medium, fixed when the reader is made.
  virtual std::int64_t size() const = 0;

  // Direct read: the bytes from off on, at most n and cut at the end of the
  // medium; empty when off < 0, off >= size or n <= 0. An unreadable byte in
  // the range raises OsError.
  virtual Bytes pread(std::int64_t off, std::int64_t n);

  // Small-read path; gives the same bytes as pread.
  virtual Bytes read(std::int64_t off, std::int64_t n) = 0;

  // The same bytes as pread, but placed in buf (or, for memory readers, in
  // the reader's own buffer). The view is valid until buf is used again or
  // the reader is destroyed.
  virtual ByteView pread_view(std::int64_t off, std::int64_t n,
                              ReadBuffer& buf) = 0;

  // The bytes of [off, off + n) with the unreadable sectors zero-filled and
  // listed (media/salvage.h, pread_salvaged). This form reads through
  // pread_view and searches a failed read in sectors of `sector` bytes,
  // without remembering what it found; readers of devices (DeviceReader)
  // search in their medium's own sectors and remember every unreadable range
  // for every reader that shares their MediumState (the readers of one
  // scan). `stop` (may be empty) is asked between
  // reads. MediumGone and errors other than OsError leave.
  virtual SalvagedView salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                                    const std::function<bool()>& stop, std::int64_t sector);

  // One read of [off, off + n) whose failure is not searched: the bytes
  // (as pread_view gives them), or none when the read failed or would meet a
  // known unreadable sector. For a caller that needs only some of the bytes
  // and then asks for those alone (a reader of a device remembers what the
  // failed read asked, so that a later read asks it sector by sector).
  // MediumGone and errors other than OsError leave.
  virtual std::optional<ByteView> try_view(std::int64_t off, std::int64_t n, ReadBuffer& buf);

  // The unreadable ranges within [off, off + n) that the reader knows of
  // without reading (none for readers that keep no map).
  virtual std::vector<UnreadableRange> known_unreadable(std::int64_t off,
                                                        std::int64_t n) const;
  // The state shared by the readers of the medium in one scan (its map of
  // unreadable ranges, whether it answers), for readers of a device; null
  // otherwise.
  virtual std::shared_ptr<MediumState> medium_state() const { return nullptr; }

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

struct DeviceRead;

// A reader of a device that remembers where its medium cannot be read: a
// map of unreadable ranges and the medium's other state (MediumState), shared
// by every reader it is handed to (the readers of one scan). A range the map holds
// is answered with its error at once and never asked of the device again; a
// read that fails is searched to the sector (media/salvage.h) and what it
// finds goes into the map. Reads start on multiples of align() and end on
// one or at the end of the medium; next to a known unreadable range, on
// multiples of sector(), so that a readable sector is never lost to its
// neighbour. The page cache of read() keeps each page with its unreadable
// ranges: a small read fails only where it touches one.
class DeviceReader : public MediumReader {
 public:
  static constexpr std::int64_t PAGE = 65536;

  ~DeviceReader() override;

  std::int64_t size() const override { return size_; }
  Bytes pread(std::int64_t off, std::int64_t n) override;
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  // Asks nothing where the medium's map knows an unreadable range or a part
  // asked once (MediumState::asked_once); a read that fails notes what it
  // asked and did not get in asked_once.
  std::optional<ByteView> try_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  // Reads around the known unreadable ranges; `sector` is not used (the
  // device's own sector is).
  SalvagedView salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                            const std::function<bool()>& stop, std::int64_t sector) override;
  std::vector<UnreadableRange> known_unreadable(std::int64_t off, std::int64_t n) const override;
  std::shared_ptr<MediumState> medium_state() const override { return state_; }
  // Direct reads are independent reads of the device; only their counters
  // and the medium's state are shared, each under its own lock. The page
  // cache of read() serves one thread.
  bool direct_reads_concurrent() const override { return true; }

  // The state shared by the readers of this medium.
  const std::shared_ptr<MediumState>& medium() const { return state_; }
  std::int64_t align() const { return align_; }
  std::int64_t sector() const { return sector_.load(std::memory_order_relaxed); }
  // The largest request the device takes in one (bytes; 0 when unknown):
  // a failed request fails within this many bytes from its start.
  std::int64_t max_request() const { return max_request_; }

  // What was asked of the device so far: reads, bytes and the range of the
  // latest read.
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

 protected:
  explicit DeviceReader(std::size_t max_pages) : _max_pages(max_pages) {}
  // Set by the constructor of the device: its size, the alignment of its
  // reads, the unit of the search and the medium's shared state.
  void set_device(std::int64_t size, std::int64_t align, std::int64_t sector,
                  std::shared_ptr<MediumState> state);
  void set_sector(std::int64_t s) { sector_.store(s, std::memory_order_relaxed); }
  void set_max_request(std::int64_t n) { max_request_ = n > 0 ? n : 0; }

  // One read of the device: [off, off + n) into dst (memory aligned to
  // align()). I/O errors are reported in the result.
  virtual DeviceRead device_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) = 0;
  // The reads of a search, in units of sector(); called with the search
  // lock held. The default is device_read.
  virtual DeviceRead search_read(std::int64_t off, std::int64_t n, std::uint8_t* dst);
  // Called before a search starts (search lock held): a device may settle
  // how it reads single sectors.
  virtual void prepare_search() {}

 private:
  class SearchDevice;
  struct Page {
    Bytes data;
    std::vector<UnreadableRange> holes;
  };
  DeviceRead counted(bool search, std::int64_t off, std::int64_t n, std::uint8_t* dst);
  DeviceRead one_read(bool search, std::int64_t off, std::int64_t n, std::uint8_t* dst);
  // The search after a failed read of [a, a + n) into dst (`first`: that
  // read, or null when nothing has been read yet).
  struct Found;
  Found search(std::int64_t a, std::int64_t n, std::uint8_t* dst, const std::function<bool()>& stop,
               const DeviceRead* first);
  const Page& _page(std::int64_t idx);

  std::int64_t size_ = 0;
  std::int64_t align_ = 4096;
  std::atomic<std::int64_t> sector_{512};
  std::int64_t max_request_ = 0;
  std::shared_ptr<MediumState> state_;
  using PageList = std::list<std::pair<std::int64_t, Page>>;
  PageList _cache;  // least recently used first
  std::unordered_map<std::int64_t, PageList::iterator> index_;
  std::size_t _max_pages;
  mutable std::mutex stats_lock_;
  IoStats stats_;
};

// Reads a drive, a partition or an image file through a read-only
// descriptor. Every read of the medium starts at a multiple of the alignment
// (ALIGN, or a common multiple of it and the device's block size) and ends
// at one or at the end of the medium, as raw disk devices demand. Block
// devices (Linux) are read past the system's cache (O_DIRECT), so that a
// failing sector is asked of the device only as often as the program asks
// for it; an image file's search reads single sectors past the cache where
// its filesystem allows.
class RawReader final : public DeviceReader {
 public:
  static constexpr std::int64_t ALIGN = 4096;
  static constexpr std::int64_t PAGE = DeviceReader::PAGE;

  // `medium`: the state this reader shares with the other readers of the
  // same scan (its map of unreadable ranges, whether the medium answers);
  // null gives the reader a state of its own.
  explicit RawReader(const std::string& path, std::shared_ptr<MediumState> medium = nullptr,
                     std::size_t max_pages = 512);
  ~RawReader() override;
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  const std::string& path() const { return path_; }
  // True for devices read past the system's cache (raw disks, and block
  // devices read with O_DIRECT).
  bool reads_wait_for_device() const override { return device_time_; }
  // An image file is copied by the system from file to file (no copy
  // through the program's memory); devices and other files as a direct read
  // and a write.
  std::int64_t copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf) override;

  // Releases the descriptors; errors are ignored, a second call does
  // nothing. No read may be under way.
  void close();

  // The alignment that reads of an image file past the system's cache need
  // on its filesystem (fd: the file opened with O_DIRECT): 0 where the
  // filesystem takes none, -1 where it does not tell (then 512). The first
  // search asks it; by default the filesystem is asked (statx'
  // stx_dio_offset_align). A test sets its own before the first read.
  using DirectAlign = std::function<std::int64_t(int fd)>;
  void set_direct_align(DirectAlign f) { direct_align_ = std::move(f); }
  // Whether an image file's search reads its sectors past the system's
  // cache, through a descriptor of its own.
  bool search_reads_direct() const;

 protected:
  DeviceRead device_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override;
  DeviceRead search_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override;
  void prepare_search() override;

 private:
  std::int64_t _detect_size();

  std::string path_;
  int fd_ = -1;
  // Reads of fd_ leave untouched the parts of the buffer that the device did
  // not deliver (reads past the system's cache).
  bool marks_ = false;
  bool device_time_ = false;
  // The descriptor of the search's reads: fd_, or for an image file one
  // opened past the system's cache; settled by the first search.
  int search_fd_ = -1;
  bool search_ready_ = false;
  DirectAlign direct_align_;
  // The system copies from this file to files (Linux' copy_file_range).
  [[maybe_unused]] bool file_copy_ = false;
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
