// The deep scan's reading of the medium: chunk after chunk, each read
// salvaging (media/salvage.h: unreadable sectors come back as holes, found to
// the sector and remembered in the medium's map), with the next chunk read
// ahead on a second thread where reads wait for the device, and the buffers
// that both use in turn. The signature walk (carving/carve.cpp) asks for the
// chunk at a position and says where it goes on behind it; it hands the
// read-ahead's bytes to the parsers' reader (carving/chunk_reader.h), which
// asks for them through ahead_bytes(). The source knows nothing of that
// reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/reader.h"
#include "media/salvage.h"

namespace pixelfund {

// One chunk: its bytes from `start` on (fewer than asked at the end of the
// medium, or where the device's data ended) and the unreadable ranges in
// them (zeros in the bytes), ascending. A chunk that starts inside the
// read-ahead comes in two parts: `data`, what the read-ahead holds from
// `start` on, and `more`, the bytes behind it, read apart.
struct Chunk {
  std::int64_t start = 0;
  ByteView data;
  ByteView more;
  std::vector<UnreadableRange> holes;
  std::int64_t size() const { return static_cast<std::int64_t>(data.size() + more.size()); }
  // No byte of the chunk could be read.
  bool unreadable() const {
    return !data.empty() && holes.size() == 1 && holes[0].start == start &&
           holes[0].end == start + size();
  }
};

class ChunkSource {
 public:
  struct Options {
    std::int64_t chunk = 0;
    // The unit in which a failed read is searched where the reader keeps no
    // map of its own (MediumReader::salvage_view).
    std::int64_t sector = SALVAGE_SECTOR;
    // Read the next chunk while the current one is walked.
    bool read_ahead = false;
    // ... only behind a chunk that ended inside a find (reads served from
    // the system's cache: there the read-ahead gains only where the walk
    // follows pictures across chunks, and costs memory traffic elsewhere).
    bool behind_finds_only = false;
    std::function<bool()> stop;
  };
  // `size` is the medium's size (read once by the scan). `reader_lock` is
  // taken around every read when the reader does not allow direct reads on
  // two threads.
  ChunkSource(MediumReader& reader, std::int64_t size, std::mutex& reader_lock, Options o);
  ~ChunkSource();
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;

  // The chunk at `pos` (up to the chunk size): the read-ahead's bytes where
  // it read them, else a read now; then the read-ahead of the chunk behind
  // it starts. False when a stop came first. Raises MediumGone, and what the
  // reader raises besides I/O errors.
  bool next(std::int64_t pos, Chunk& c);
  // The read-ahead that next() started behind the chunk it handed out: the
  // range [start, start + n) asked of the medium; n is 0 when none runs.
  struct Ahead {
    std::int64_t start = 0;
    std::int64_t n = 0;
  };
  Ahead ahead() const;
  // Waits for that read-ahead and gives its bytes with their unreadable
  // ranges (fewer bytes where the read ended early); null where it failed.
  const SalvagedView* ahead_bytes();
  // The chunk handed out last has been walked, and the scan goes on at
  // `pos` (its end, or behind a find that ran past it: `find_ran_past`);
  // `ahead_used_end` is the end of the read-ahead's bytes that the parsers
  // read (its start when they read none). The read-ahead is kept up while
  // its bytes are used: when a find ran past the chunk and no parser read
  // the read-ahead's bytes before `pos`, they were read in vain, and the
  // next chunks are read in turn until one that no find leaves. With
  // `behind_finds_only`, the chunk behind is read ahead only when a find ran
  // past this one.
  void skipped_to(std::int64_t pos, bool find_ran_past, std::int64_t ahead_used_end);
  // Waits for a read-ahead under way, when the reader does not allow direct
  // reads on two threads (before callbacks that may read through it).
  void quiet();

  // Unreadable areas met in the chunks, counted as merged ranges (an area
  // that runs across chunks counts once).
  std::int64_t unreadable_areas() const { return areas_; }

 private:
  class ReadAhead;
  SalvagedView salvaged(std::int64_t off, std::int64_t n, ReadBuffer& buf);
  void count(const Chunk& c);
  void start_ahead();

  MediumReader& reader_;
  std::mutex& reader_lock_;
  const Options o_;
  const bool concurrent_;
  const std::int64_t size_;
  // Two chunk buffers, used in turn by the scan and the read-ahead, and one
  // for the second part of a chunk that starts inside the read-ahead.
  ReadBuffer bufs_[2];
  ReadBuffer more_;
  int cur_buf_ = -1;
  bool speculate_ = false;  // the next chunk is read ahead
  bool in_vain_ = false;    // the last read-ahead was read in vain
  int ahead_buf_ = 0;
  std::int64_t chunk_end_ = 0;
  std::int64_t areas_ = 0;
  std::int64_t last_hole_end_ = -1;
  std::unique_ptr<ReadAhead> ahead_;  // after the buffers: ends before them
};

}  // namespace pixelfund
