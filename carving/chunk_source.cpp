#include "carving/chunk_source.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>


namespace pixelfund {

// One background thread that reads one range of the medium at a time into a
// buffer the scan gives it, so that the next chunk is read while the current
// one is examined. It only makes direct reads (salvage_view). Where the reader
// does not allow them on two threads, they take the scan's reader lock, as
// the parsers' reads do: a reader has no lock of its own and may change
// state on every read. Memory: the scan thread hands a buffer over with
// start() and looks at it again only after wait() has seen the read done.
class ChunkSource::ReadAhead {
 public:
  // reader_lock: null when the reader's direct reads may run concurrently.
  ReadAhead(MediumReader& r, std::mutex* reader_lock, std::int64_t sector,
            std::function<bool()> stop)
      : r_(r), reader_lock_(reader_lock), sector_(sector), stop_(std::move(stop)),
        thread_([this] { loop(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();  // after the read under way, if any
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts reading [off, off + n) into buf; the read before was taken.
  void start(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
    {
      std::lock_guard<std::mutex> g(m_);
      off_ = off;
      n_ = n;
      buf_ = &buf;
      job_ = true;
      done_ = false;
      data_ = {};
      error_ = nullptr;
    }
    cv_.notify_all();
    busy_ = true;
  }
  // A read was started and not yet taken (scan thread only).
  bool busy() const { return busy_; }
  std::int64_t off() const { return off_; }
  std::int64_t asked() const { return n_; }

  // Waits until the read is done. `give_up` (may be empty) is asked every
  // 10 ms while it is not; when it says true the wait ends with false.
  bool wait(const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lk(m_);
    while (!done_) {
      if (!give_up) {
        cv_.wait(lk, [this] { return done_; });
        break;
      }
      if (cv_.wait_for(lk, std::chrono::milliseconds(10), [this] { return done_; })) break;
      lk.unlock();
      const bool leave = give_up();
      lk.lock();
      if (leave && !done_) return false;
    }
    return true;
  }
  // After a wait that returned true: the bytes read with their unreadable
  // ranges, or the error (other than an unreadable sector).
  const SalvagedView& result() const { return data_; }
  const std::exception_ptr& error() const { return error_; }
  // The bytes for a parser: none when the read failed.
  const SalvagedView* wait_bytes() {
    wait(nullptr);
    return error_ ? nullptr : &data_;
  }
  // Ends the request; the buffer is the scan's again.
  void take() { busy_ = false; }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return job_ || quit_; });
      if (quit_) return;
      job_ = false;
      const std::int64_t off = off_, n = n_;
      ReadBuffer* buf = buf_;
      lk.unlock();
      SalvagedView v;
      std::exception_ptr e;
      try {
        if (reader_lock_) {
          std::lock_guard<std::mutex> g(*reader_lock_);
          v = r_.salvage_view(off, n, *buf, stop_, sector_);
        } else {
          v = r_.salvage_view(off, n, *buf, stop_, sector_);
        }
      } catch (...) {
        e = std::current_exception();
      }
      lk.lock();
      data_ = v;
      error_ = e;
      done_ = true;
      cv_.notify_all();
    }
  }

  MediumReader& r_;
  std::mutex* reader_lock_;
  const std::int64_t sector_;
  const std::function<bool()> stop_;
  std::mutex m_;
  std::condition_variable cv_;
  bool job_ = false;
  bool done_ = false;
  bool quit_ = false;
  std::int64_t off_ = 0;
  std::int64_t n_ = 0;
  ReadBuffer* buf_ = nullptr;
  SalvagedView data_;
  std::exception_ptr error_;
  bool busy_ = false;
  std::thread thread_;  // last: starts when everything above is set
};


namespace {

// Room beyond the bytes asked for in a chunk buffer: a read widened to whole
// alignment units of the device.
constexpr std::int64_t READ_SLACK = 65536;
// How far from a known unreadable area a read-ahead keeps off.
constexpr std::int64_t AHEAD_KEEP_OFF = 1024 * 1024;

// The ranges of `holes` within [from, to), cut to it.
std::vector<UnreadableRange> clipped(const std::vector<UnreadableRange>& holes, std::int64_t from,
                                     std::int64_t to) {
  std::vector<UnreadableRange> out;
  for (const auto& h : holes)
    if (h.end > from && h.start < to) out.push_back({std::max(h.start, from), std::min(h.end, to), h.err});
  return out;
}

}  // namespace

ChunkSource::ChunkSource(MediumReader& reader, std::int64_t size, std::mutex& reader_lock,
                         Options o)
    : reader_(reader),
      reader_lock_(reader_lock),
      o_(std::move(o)),
      concurrent_(reader.direct_reads_concurrent()),
      size_(size),
      speculate_(o_.read_ahead && !o_.behind_finds_only) {}

ChunkSource::~ChunkSource() = default;

SalvagedView ChunkSource::salvaged(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  std::lock_guard<std::mutex> g(reader_lock_);
  return reader_.salvage_view(off, n, buf, o_.stop, o_.sector);
}

void ChunkSource::quiet() {
  if (!concurrent_ && ahead_ && ahead_->busy()) ahead_->wait(nullptr);
}

bool ChunkSource::next(std::int64_t pos, Chunk& c) {
  c = Chunk{};
  c.start = pos;
  const std::int64_t len = std::min(o_.chunk, size_ - pos);
  bool have = false;
  bool early = false;  // the read-ahead behind this chunk is under way
  if (ahead_ && ahead_->busy()) {
    if (!ahead_->wait(o_.stop)) return false;
    ahead_->take();
    const int rb = ahead_buf_;
    const std::int64_t q = ahead_->off();
    // An error other than an unreadable sector: the chunk is read now, as
    // it would be read in turn (and meets the error there).
    if (!ahead_->error()) {
      const SalvagedView& v = ahead_->result();
      if (v.stopped) return false;
      const auto got = static_cast<std::int64_t>(v.data.size());
      if (pos == q) {
        // The guess was right: this is the chunk as it would be read now.
        c.data = v.data;
        c.holes = v.bad;
        cur_buf_ = rb;
        have = true;
      } else if (pos > q && pos < q + got) {
        // A find ran into the read-ahead: the chunk starts inside it. Its
        // bytes from pos on are kept, only the rest of the chunk is read.
        const ByteView kept = v.data.subspan(static_cast<std::size_t>(pos - q));
        if (static_cast<std::int64_t>(kept.size()) >= len) {
          c.data = kept.first(static_cast<std::size_t>(len));
          c.holes = clipped(v.bad, pos, pos + len);
          cur_buf_ = rb;
          have = true;
        } else {
          // The rest of the chunk is read apart, into a buffer of its own:
          // the chunk comes in two parts, and no byte is copied. Where the
          // reader allows direct reads on two threads, the read-ahead of the
          // chunk behind this one starts first, so that both reads run at
          // once (not behind bytes none of which could be read).
          const std::int64_t rest_at = q + got;
          c.data = kept;
          c.holes = clipped(v.bad, pos, rest_at);
          cur_buf_ = rb;
          early = concurrent_ && speculate_ && !c.unreadable();
          if (early) {
            chunk_end_ = pos + len;
            start_ahead();
          }
          // Made once for the whole scan (the rests differ in size).
          more_.reserve(static_cast<std::size_t>(o_.chunk + READ_SLACK));
          const SalvagedView rest = salvaged(rest_at, pos + len - rest_at, more_);
          if (rest.stopped) return false;
          if (!rest.data.empty() && rest.data.data() == kept.data() + kept.size())
            c.data = ByteView(kept.data(), kept.size() + rest.data.size());  // one memory
          else
            c.more = rest.data;
          for (const auto& h : rest.bad) {
            // An area across the two parts is one range.
            if (!c.holes.empty() && c.holes.back().end == h.start)
              c.holes.back().end = h.end;
            else
              c.holes.push_back(h);
          }
          have = true;
        }
      }
      // Otherwise the scan went on behind what was read ahead: read now.
    }
  }
  if (!have) {
    // Room for a chunk that does not start on an alignment unit (behind a
    // find), so that the buffer is made once, not again each time a read
    // widened to alignment units needs a little more.
    bufs_[0].reserve(static_cast<std::size_t>(len + READ_SLACK));
    const SalvagedView v = salvaged(pos, len, bufs_[0]);
    if (v.stopped) return false;
    c.data = v.data;
    c.holes = v.bad;
    cur_buf_ = 0;
  }
  count(c);
  chunk_end_ = pos + c.size();
  if (!early && !c.data.empty() && !c.unreadable()) start_ahead();
  return true;
}

void ChunkSource::count(const Chunk& c) {
  for (const auto& h : c.holes) {
    if (h.start != last_hole_end_) ++areas_;
    last_hole_end_ = h.end;
  }
}

// Starts reading the chunk behind the current one while the current one is
// examined, unless the last read-ahead was wasted.
void ChunkSource::start_ahead() {
  if (!speculate_ || chunk_end_ >= size_) return;
  const int b = cur_buf_ == 0 ? 1 : 0;
  // Room for a chunk, with slack for reads widened to alignment units.
  bufs_[b].reserve(static_cast<std::size_t>(o_.chunk + READ_SLACK));
  if (!ahead_)
    ahead_ = std::make_unique<ReadAhead>(reader_, concurrent_ ? nullptr : &reader_lock_, o_.sector, o_.stop);
  const std::int64_t at = chunk_end_;
  const std::int64_t k = std::min(o_.chunk, size_ - at);
  // Not into the neighbourhood of a known unreadable area: there the search
  // of the chunk's own read would meet it while the read-ahead asks the
  // drive about the same stretch (failing requests that each cost the
  // drive's retries). The chunk is read in turn instead.
  const std::int64_t near_from = std::max<std::int64_t>(0, at - AHEAD_KEEP_OFF);
  if (!reader_.known_unreadable(near_from, at + k + AHEAD_KEEP_OFF - near_from).empty()) return;
  ahead_->start(at, k, bufs_[b]);
  ahead_buf_ = b;
}

ChunkSource::Ahead ChunkSource::ahead() const {
  if (!ahead_ || !ahead_->busy()) return {};
  return {ahead_->off(), ahead_->asked()};
}

const SalvagedView* ChunkSource::ahead_bytes() { return ahead_->wait_bytes(); }

void ChunkSource::skipped_to(std::int64_t pos, bool find_ran_past, std::int64_t ahead_used_end) {
  if (!o_.read_ahead) return;
  bool wasted = false;
  if (ahead_ && ahead_->busy()) {
    const std::int64_t q = ahead_->off();
    if (pos > q) {
      const std::int64_t used = std::max(q, ahead_used_end);
      const std::int64_t asked_end = q > INT64_MAX - ahead_->asked() ? INT64_MAX : q + ahead_->asked();
      wasted = std::min(pos, asked_end) - used >= o_.sector;
    }
  }
  // A read-ahead read in vain stops the read-ahead until a chunk ends that
  // no find leaves.
  if (wasted)
    in_vain_ = true;
  else if (!find_ran_past)
    in_vain_ = false;
  speculate_ = !in_vain_ && (!o_.behind_finds_only || find_ran_past);
}

}  // namespace pixelfund
