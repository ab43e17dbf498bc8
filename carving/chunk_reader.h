// The reader the parsers get during a scan: the bytes of the chunk the walk
// holds and of the read-ahead behind it, the rest from the medium's reader.
// It knows the read-ahead only through the function that waits for its
// bytes; the walk (carving/carve.cpp) tells it what the chunk source
// (carving/chunk_source.h) holds.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "media/reader.h"
#include "media/salvage.h"

namespace pixelfund {

// The reader the parsers get during a scan: reads that fall inside the chunk
// the engine has just read, or inside the read-ahead behind it, are served
// from them; everything else goes to the medium's reader (under inner_lock,
// when given). It gives the bytes the medium's reader gives, up to the first
// unreadable one: a read that runs into an unreadable range ends before it
// (a short read, as at the end of the medium, so that a picture that ends
// before the range is measured whole); a read that starts in one fails with
// OsError.
class ChunkReader final : public MediumReader {
 public:
  explicit ChunkReader(MediumReader& inner, std::mutex* inner_lock = nullptr)
      : inner_(inner), lock_(inner_lock), size_(inner.size()) {}
  // The chunk the engine holds: its absolute start, its bytes (those of the
  // unreadable ranges are not used), its unreadable ranges, and the bytes
  // behind `data` where the chunk came in two parts. The views stay valid
  // until the next set_chunk / clear_chunk.
  void set_chunk(std::int64_t start, ByteView data,
                 std::vector<UnreadableRange> unreadable = {}, ByteView more = {}) {
    start_ = start;
    data_ = data;
    more_ = data.empty() ? ByteView{} : more;
    holes_ = std::move(unreadable);
  }
  // The read-ahead behind the chunk: the range [start, start + n) asked of
  // the medium, and a function that waits for its read and gives its bytes
  // with their unreadable ranges (fewer bytes where the read ended early;
  // null where it failed: the medium's reader serves what it does not give).
  void set_ahead(std::int64_t start, std::int64_t n, std::function<const SalvagedView*()> wait) {
    ahead_start_ = start;
    ahead_n_ = n;
    ahead_wait_ = std::move(wait);
    ahead_served_ = start;
  }
  // The end of the bytes served from the read-ahead so far (its start when
  // none were).
  std::int64_t ahead_served_end() const { return ahead_served_; }
  void clear_chunk() {
    data_ = {};
    more_ = {};
    holes_.clear();
    ahead_n_ = 0;
    ahead_wait_ = nullptr;
  }
  // True once a read of this reader ran into an unreadable byte.
  bool met_unreadable() const { return met_unreadable_; }
  // Unreadable ranges its reads met, latest last (at most MET_KEPT).
  static constexpr std::size_t MET_KEPT = 64;

  std::int64_t size() const override { return size_; }
  Bytes read(std::int64_t off, std::int64_t n) override;
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override;
  // The held chunk's unreadable ranges, those the medium's reader knows and
  // those its own reads met.
  std::vector<UnreadableRange> known_unreadable(std::int64_t off, std::int64_t n) const override;

 private:
  std::int64_t end() const { return start_ + static_cast<std::int64_t>(data_.size()); }
  // The first byte after `off` that the chunk or the read-ahead holds (or
  // INT64_MAX): a read from the medium ends there.
  std::int64_t next_held(std::int64_t off) const;
  // The bytes from off on (at most n) that the chunk or the read-ahead
  // holds, up to the first unreadable one (`stopped` then true); empty when
  // neither holds the byte at off.
  ByteView held(std::int64_t off, std::int64_t n, bool& stopped, int& err);
  // From the medium's reader: the bytes up to the first unreadable one;
  // OsError when the byte at off is unreadable.
  ByteView from_medium(std::int64_t off, std::int64_t n, ReadBuffer& buf);
  MediumReader& inner_;
  std::mutex* lock_;
  std::int64_t size_;
  std::int64_t start_ = 0;
  ByteView data_;
  ByteView more_;
  std::vector<UnreadableRange> holes_;
  std::int64_t ahead_start_ = 0;
  std::int64_t ahead_n_ = 0;
  std::function<const SalvagedView*()> ahead_wait_;
  std::int64_t ahead_served_ = 0;
  void note_met(const UnreadableRange& u);
  bool met_unreadable_ = false;
  std::vector<UnreadableRange> met_;
  ReadBuffer rest_;
};

}  // namespace pixelfund
