#include "carving/carve.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "media/errors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pixelfund {

// ------------------------------------------------------------ ChunkReader

void ChunkReader::check_readable(std::int64_t off, std::int64_t n) const {
  for (const auto& h : holes_)
    if (off < h.end && off + n > h.start) throw OsError(h.err, "unreadable area of the medium");
}

// The bytes from off on (at most n) that the chunk or the read-ahead holds;
// empty when neither holds the byte at off.
ByteView ChunkReader::held(std::int64_t off, std::int64_t n) {
  if (!data_.empty() && off >= start_ && off < end()) {
    return data_.subspan(static_cast<std::size_t>(off - start_),
                         static_cast<std::size_t>(std::min(n, end() - off)));
  }
  if (ahead_n_ > 0 && off >= ahead_start_ && off - ahead_start_ < ahead_n_) {
    const ByteView a = ahead_wait_();
    const std::int64_t aend = ahead_start_ + static_cast<std::int64_t>(a.size());
    if (off < aend) {
      const std::int64_t take = std::min(n, aend - off);
      ahead_served_ = std::max(ahead_served_, off + take);
      return a.subspan(static_cast<std::size_t>(off - ahead_start_), static_cast<std::size_t>(take));
    }
  }
  return {};
}

ByteView ChunkReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  check_readable(off, n);
  auto inner = [&](std::int64_t at, std::int64_t k, ReadBuffer& b) {
    if (!lock_) return inner_.pread_view(at, k, b);
    std::lock_guard<std::mutex> g(*lock_);
    return inner_.pread_view(at, k, b);
  };
  const ByteView first = held(off, n);
  if (first.empty()) return inner(off, n, buf);
  if (static_cast<std::int64_t>(first.size()) == n) return first;
  // Runs past the held bytes: what they hold, then the rest from the next
  // holder or the medium.
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(n));
  std::memcpy(dst, first.data(), first.size());
  std::size_t got = first.size();
  while (static_cast<std::int64_t>(got) < n) {
    const std::int64_t at = off + static_cast<std::int64_t>(got);
    const std::int64_t rem = n - static_cast<std::int64_t>(got);
    ByteView part = held(at, rem);
    const bool from_medium = part.empty();
    if (from_medium) part = inner(at, rem, rest_);
    if (!part.empty()) std::memcpy(dst + got, part.data(), part.size());
    got += part.size();
    if (from_medium) break;
  }
  return ByteView(dst, got);
}

Bytes ChunkReader::read(std::int64_t off, std::int64_t n) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  check_readable(off, n);
  Bytes out;
  while (static_cast<std::int64_t>(out.size()) < n) {
    const std::int64_t at = off + static_cast<std::int64_t>(out.size());
    const std::int64_t rem = n - static_cast<std::int64_t>(out.size());
    const ByteView part = held(at, rem);
    if (part.empty()) {
      Bytes rest;
      if (lock_) {
        std::lock_guard<std::mutex> g(*lock_);
        rest = inner_.read(at, rem);
      } else {
        rest = inner_.read(at, rem);
      }
      if (out.empty()) return rest;
      out.insert(out.end(), rest.begin(), rest.end());
      break;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// ------------------------------------------------------------------ carve

namespace {

template <class F>
ParseResult under_error_rule(F&& f) {
  try {
    return f();
  } catch (const ParseError&) {
  } catch (const OsError&) {
  } catch (const std::out_of_range&) {
  } catch (const std::overflow_error&) {
  }
  return std::nullopt;
}

// ceil(a / s) * s for a >= 0, s > 0, without leaving 64 bits (a value past
// every medium stays one).
std::int64_t round_up(std::int64_t a, std::int64_t s) {
  const std::int64_t q = a / s + (a % s != 0 ? 1 : 0);
  if (q > INT64_MAX / s) return INT64_MAX;
  return q * s;
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// True when every byte of [p, p + n) is 0x00.
bool all_zero_plain(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool all_zero_avx2(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
    const __m256i o = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(o, o)) return false;
  }
  return all_zero_plain(p + i, n - i);
}
#endif

bool all_zero(const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return all_zero_avx2(p, n);
#endif
  return all_zero_plain(p, n);
}

double steady_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One background thread that reads one range of the medium at a time into a
// buffer the scan gives it, so that the next chunk is read while the current
// one is examined. It only makes direct reads (pread_view). Where the reader
// does not allow them on two threads, they take the scan's reader lock, as
// the parsers' reads do: a reader has no lock of its own and may change
// state on every read. Memory: the scan thread hands a buffer over with
// start() and looks at it again only after wait() has seen the read done.
class ReadAhead {
 public:
  // reader_lock: null when the reader's direct reads may run concurrently.
  ReadAhead(MediumReader& r, std::mutex* reader_lock)
      : r_(r), reader_lock_(reader_lock), thread_([this] { loop(); }) {}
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
  bool wait(const StopFn& give_up) {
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
  // After a wait that returned true: the bytes read, or the error.
  ByteView data() const { return data_; }
  const std::exception_ptr& error() const { return error_; }
  // The bytes for a parser: none when the read failed.
  ByteView wait_bytes() {
    wait(nullptr);
    return error_ ? ByteView{} : data_;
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
      ByteView v;
      std::exception_ptr e;
      try {
        if (reader_lock_) {
          std::lock_guard<std::mutex> g(*reader_lock_);
          v = r_.pread_view(off, n, *buf);
        } else {
          v = r_.pread_view(off, n, *buf);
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
  std::mutex m_;
  std::condition_variable cv_;
  bool job_ = false;
  bool done_ = false;
  bool quit_ = false;
  std::int64_t off_ = 0;
  std::int64_t n_ = 0;
  ReadBuffer* buf_ = nullptr;
  ByteView data_;
  std::exception_ptr error_;
  bool busy_ = false;
  std::thread thread_;  // last: starts when everything above is set
};

// Where view lies inside buf's memory: its offset, or none.
std::optional<std::size_t> offset_in(ReadBuffer& buf, ByteView view) {
  const auto b = reinterpret_cast<std::uintptr_t>(buf.data());
  const auto v = reinterpret_cast<std::uintptr_t>(view.data());
  if (!buf.data() || v < b || v - b > buf.capacity()) return std::nullopt;
  return static_cast<std::size_t>(v - b);
}

class Scan {
 public:
  Scan(MediumReader& reader, const CarveOptions& o, const CarveHooks* hooks)
      : reader_(reader),
        o_(o),
        concurrent_(reader.direct_reads_concurrent()),
        view_(reader, &reader_lock_) {
    if (hooks) {
      parse_ = hooks->parse;
      clock_ = hooks->clock;
      read_ahead_min_ = hooks->read_ahead_min;
    } else if (!reader.reads_wait_for_device()) {
      // Reads served from the system's cache (image files, and drives on
      // systems that read them through a cache) are read in turn: measured
      // on such media, the read-ahead's second buffer costs more in memory
      // traffic than the overlap gains.
      read_ahead_min_ = INT64_MAX;
    }
  }

  CarveResult run();

  // The type and size filter; counts and emits one find.
  void report(std::int64_t offset, std::int64_t fsize, const std::string& ext,
              const std::string& status) {
    bool group_ok;
    if (o_.allowed_exts)
      group_ok = o_.allowed_exts->count(ext) != 0;
    else
      group_ok = RAW_EXTS.count(ext) ? o_.want_raw : o_.want_photo;
    if (!group_ok || fsize < o_.min_size) return;
    ++found_;
    if (o_.emit || o_.emit_held) {
      before_callback();
      FoundItem item;
      item.method = "carve";
      item.offset = offset;
      item.size = fsize;
      item.ext = ext;
      item.status = status;
      if (o_.emit_held) {
        o_.emit_held(std::move(item), view_);
      } else {
        o_.emit(std::move(item));
      }
    }
  }

  // Ends the pending find at an estimated end and reports it as "open".
  void close_pending(std::int64_t end_at) {
    PendingFind p = std::move(*pending_);
    pending_.reset();
    const std::int64_t end = std::min(
        std::max(p.min_end, std::min(end_at, add_sat(p.start, OPEN_CAP))), size_);
    report(p.start, end - p.start, p.ext, "open");
  }

 private:
  // The chunk of one pass: [pos_, pos_ + data.size()) with its unreadable
  // pieces.
  struct Chunk {
    ByteView data;
    std::vector<UnreadableRange> holes;
    int buf = -1;             // the scan buffer holding data; -1: none
    bool unreadable = false;  // no piece of it could be read
  };

  bool stopped() const { return o_.stop && o_.stop(); }
  // emit and progress may read through the medium's reader themselves
  // (the scan worker reads a find's capture date, the deleted-state checker
  // its bytes). Unless the reader allows direct reads on two threads, no
  // read-ahead read may be under way while they run.
  void before_callback() {
    if (!concurrent_ && ahead_ && ahead_->busy()) ahead_->wait(nullptr);
  }
  template <class F>
  auto locked(F&& f) {
    std::lock_guard<std::mutex> g(reader_lock_);
    return f();
  }
  ParseResult parse(SigGroup g, std::int64_t off);
  void walk(ByteView data, std::int64_t from, std::int64_t to);
  bool fetch(std::int64_t len, Chunk& c);
  void read_now(std::int64_t len, int b, Chunk& c);
  void read_pieces(std::int64_t len, int b, Chunk& c);
  void read_ahead(const Chunk& c, std::int64_t n);
  void judge_read_ahead(std::int64_t n);

  MediumReader& reader_;
  const CarveOptions& o_;
  const bool concurrent_;  // the reader's direct reads may run on two threads
  std::mutex reader_lock_;
  ChunkReader view_;
  std::function<ParseResult(SigGroup, MediumReader&, std::int64_t, std::int64_t)> parse_;
  std::function<double()> clock_;
  std::int64_t read_ahead_min_ = CARVE_READ_AHEAD_MIN;
  bool skip_[SIG_GROUP_COUNT] = {};

  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t skip_until_ = 0;
  std::optional<PendingFind> pending_;
  std::int64_t found_ = 0;
  std::int64_t read_errors_ = 0;

  // Two chunk buffers, used in turn by the scan and the read-ahead; a third
  // only for readers that hand out their own memory; one for the pieces.
  ReadBuffer bufs_[2];
  ReadBuffer join_;
  ReadBuffer piece_;
  bool may_read_ahead_ = false;
  bool speculate_ = false;
  int ahead_buf_ = 0;
  std::unique_ptr<ReadAhead> ahead_;  // after the buffers: ends before them
};

ParseResult Scan::parse(SigGroup g, std::int64_t off) {
  const std::int64_t avail = size_ - off;
  if (parse_) return under_error_rule([&] { return parse_(g, view_, off, avail); });
  return parse_candidate(parser_for(g), view_, off, avail);
}

// Tests every sector of the chunk's bytes [from, to) (offsets in the chunk)
// that lies outside the finds made so far. Signatures are matched against
// these bytes only.
void Scan::walk(ByteView data, std::int64_t from, std::int64_t to) {
  const std::int64_t sector = o_.sector;
  const ByteView bytes = data.subspan(static_cast<std::size_t>(from),
                                      static_cast<std::size_t>(to - from));
  std::int64_t i = round_up(from, sector);
  while (i < to) {
    const std::int64_t abs_off = pos_ + i;
    if (abs_off < skip_until_) {
      i = round_up(skip_until_ - pos_, sector);
      continue;
    }
    // Most sectors fail on their first bytes; the matcher decides the rest.
    const auto at = static_cast<std::size_t>(i - from);
    const std::optional<SigGroup> g =
        SigMatcher::may_match(bytes, at) ? SIG_RE.match(bytes, at) : std::nullopt;
    // Groups outside the choice are parsed only to end an open find.
    if (g && (pending_ || !skip_[static_cast<std::size_t>(*g)])) {
      ParseResult res = parse(*g, abs_off);
      if (res) {
        if (pending_) close_pending(abs_off);
        if (res->status == "open") {
          pending_ = PendingFind{abs_off, add_sat(abs_off, res->size), res->ext};
          skip_until_ = add_sat(abs_off, std::max(res->size, sector));
        } else {
          report(abs_off, res->size, res->ext, res->status);
          skip_until_ = add_sat(abs_off, res->size);
        }
      }
    }
    if (i > INT64_MAX - sector) break;
    i += sector;
  }
}

// Reads [pos_, pos_ + len) into bufs_[b]; on a read error, piece by piece.
void Scan::read_now(std::int64_t len, int b, Chunk& c) {
  try {
    c.data = locked([&] { return reader_.pread_view(pos_, len, bufs_[b]); });
    c.buf = b;
  } catch (const OsError&) {
    read_pieces(len, b, c);
  }
}

// The chunk's read failed: reads it again in pieces that end at multiples of
// CARVE_PIECE, one attempt each and in order, into bufs_[b]. A piece that
// fails is counted and becomes an unreadable range; one that returns fewer
// bytes than asked ends the chunk there.
void Scan::read_pieces(std::int64_t len, int b, Chunk& c) {
  std::uint8_t* dst = bufs_[b].reserve(static_cast<std::size_t>(len));
  c.buf = b;
  c.holes.clear();
  std::int64_t at = pos_;
  std::int64_t end = pos_ + len;
  bool any = false;
  while (at < end) {
    const std::int64_t piece_end = std::min(end, (at / CARVE_PIECE + 1) * CARVE_PIECE);
    ByteView v;
    try {
      v = locked([&] { return reader_.pread_view(at, piece_end - at, piece_); });
    } catch (const OsError& e) {
      ++read_errors_;
      c.holes.push_back({at, piece_end, e.err()});
      at = piece_end;
      continue;
    }
    if (!v.empty()) std::memcpy(dst + (at - pos_), v.data(), v.size());
    any = any || !v.empty();
    if (static_cast<std::int64_t>(v.size()) < piece_end - at) {
      end = at + static_cast<std::int64_t>(v.size());
      break;
    }
    at = piece_end;
  }
  c.data = ByteView(dst, static_cast<std::size_t>(end - pos_));
  c.unreadable = !any && !c.holes.empty();
}

// The chunk at pos_ of len bytes: the read-ahead's bytes where it read them,
// else a read now. False when the stop came while it waited.
bool Scan::fetch(std::int64_t len, Chunk& c) {
  if (ahead_ && ahead_->busy()) {
    if (!ahead_->wait(o_.stop)) return false;
    ahead_->take();
    const int rb = ahead_buf_;
    const std::int64_t q = ahead_->off();
    const ByteView v = ahead_->data();
    const auto have = static_cast<std::int64_t>(v.size());
    if (pos_ == q) {
      // The guess was right: this is the chunk as it would be read now.
      if (const std::exception_ptr e = ahead_->error()) {
        try {
          std::rethrow_exception(e);
        } catch (const OsError&) {
          read_pieces(len, rb, c);
        }
        return true;
      }
      c.data = v;
      c.buf = rb;
      return true;
    }
    if (const std::exception_ptr e = ahead_->error(); e && pos_ > q && pos_ < q + ahead_->asked()) {
      // A find ran into a read-ahead that failed: the chunk starting inside
      // it is read in pieces at once (its read would fail again unless the
      // error lay in the find), so the failing area is asked no more often
      // than when every chunk is read in turn.
      try {
        std::rethrow_exception(e);
      } catch (const OsError&) {
        read_pieces(len, 0, c);
        return true;
      } catch (...) {
        // Not an I/O error: read the chunk now, as it would be read in turn.
      }
    }
    if (!ahead_->error() && pos_ > q && pos_ < q + have) {
      // A find ran into the read-ahead: the chunk starts inside it. Its
      // bytes from pos_ on are kept, only the rest of the chunk is read.
      const ByteView kept = v.subspan(static_cast<std::size_t>(pos_ - q));
      if (static_cast<std::int64_t>(kept.size()) >= len) {
        c.data = kept.first(static_cast<std::size_t>(len));
        c.buf = rb;
        return true;
      }
      const int tb = 1 - rb;
      const std::int64_t rest_at = q + have;
      ByteView rest;
      try {
        rest = locked([&] { return reader_.pread_view(rest_at, pos_ + len - rest_at, bufs_[tb]); });
      } catch (const OsError&) {
        read_pieces(len, tb, c);
        return true;
      }
      const std::size_t total = kept.size() + rest.size();
      const std::optional<std::size_t> at = offset_in(bufs_[rb], v);
      if (at && *at + static_cast<std::size_t>(have) + rest.size() <= bufs_[rb].capacity()) {
        // The read-ahead's buffer has room behind its bytes: join there.
        std::uint8_t* base = bufs_[rb].data() + *at;
        if (!rest.empty()) std::memcpy(base + have, rest.data(), rest.size());
        c.data = ByteView(base + (pos_ - q), total);
        c.buf = rb;
      } else {
        std::uint8_t* d = join_.reserve(total);
        std::memcpy(d, kept.data(), kept.size());
        if (!rest.empty()) std::memcpy(d + kept.size(), rest.data(), rest.size());
        c.data = ByteView(d, total);
        c.buf = -1;
      }
      return true;
    }
    // The scan went on behind what was read ahead: read the chunk now.
  }
  read_now(len, 0, c);
  return true;
}

// Starts reading the chunk behind the current one (n bytes read) while the
// current one is examined, unless the last read-ahead was wasted.
void Scan::read_ahead(const Chunk& c, std::int64_t n) {
  if (!speculate_ || pos_ + n >= size_) return;
  const int b = c.buf == 0 ? 1 : 0;
  // Room for a chunk and the rest of one that starts inside it (a find
  // that runs into the read-ahead), with slack for aligned reads.
  bufs_[b].reserve(static_cast<std::size_t>(2 * o_.chunk + CARVE_PIECE));
  if (!ahead_) ahead_ = std::make_unique<ReadAhead>(reader_, concurrent_ ? nullptr : &reader_lock_);
  const std::int64_t at = pos_ + n;
  const std::int64_t k = std::min(o_.chunk, size_ - at);
  ahead_->start(at, k, bufs_[b]);
  ahead_buf_ = b;
  view_.set_ahead(at, k, [this] { return ahead_->wait_bytes(); });
}

// After the walk of a chunk of n bytes: the read-ahead is kept up while the
// bytes it reads are used. When a find ran past the chunk and no parser read
// the read-ahead's bytes before the next chunk's start (a file whose body is
// skipped, not read), those bytes were read in vain: the next chunks are
// read in turn, as many as are crossed by finds, and the read-ahead starts
// again behind the first chunk that no find leaves.
void Scan::judge_read_ahead(std::int64_t n) {
  if (!may_read_ahead_) return;
  const std::int64_t chunk_end = pos_ + n;
  if (ahead_ && ahead_->busy()) {
    const std::int64_t q = ahead_->off();
    const std::int64_t next = std::max(chunk_end, round_up(skip_until_, o_.sector));
    if (next > q) {
      const std::int64_t used = std::max(q, view_.ahead_served_end());
      const std::int64_t wasted = std::min(next, add_sat(q, ahead_->asked())) - used;
      if (wasted >= o_.sector) speculate_ = false;
    }
  } else if (!speculate_ && skip_until_ <= chunk_end) {
    speculate_ = true;
  }
}

CarveResult Scan::run() {
  if (o_.sector <= 0) throw std::invalid_argument("carve: sector must be positive");
  if (o_.chunk <= 0) throw std::invalid_argument("carve: chunk must be positive");
  if (o_.allowed_exts) {
    for (SigGroup g : SIG_GROUPS) {
      bool common = false;
      for (const auto& e : carve_group_exts(g))
        if (o_.allowed_exts->count(e)) common = true;
      skip_[static_cast<std::size_t>(g)] = !common;
    }
  }
  // The medium's size, read once (by the parsers' reader, which keeps it).
  size_ = view_.size();
  may_read_ahead_ = o_.chunk >= read_ahead_min_ && o_.chunk <= CARVE_READ_AHEAD_MAX;
  speculate_ = may_read_ahead_;
  const std::function<double()> now = clock_ ? clock_ : steady_seconds;
  bool reported = false;
  double last_report = 0;

  while (pos_ < size_ && !stopped()) {
    if (skip_until_ > pos_) {
      pos_ = round_up(skip_until_, o_.sector);
      continue;
    }
    if (pending_ && pos_ >= add_sat(pending_->start, OPEN_CAP)) close_pending(pos_);
    Chunk c;
    if (!fetch(std::min(o_.chunk, size_ - pos_), c)) break;
    if (c.unreadable) {
      pos_ = add_sat(pos_, o_.chunk);
      continue;
    }
    if (c.data.empty()) break;
    const auto n = static_cast<std::int64_t>(c.data.size());
    read_ahead(c, n);
    view_.set_chunk(pos_, c.data, c.holes);
    // The readable stretches between the unreadable pieces; one that is all
    // zeros holds no signature.
    std::int64_t from = 0;
    for (std::size_t h = 0; h <= c.holes.size(); ++h) {
      const std::int64_t to = h < c.holes.size() ? c.holes[h].start - pos_ : n;
      if (to > from &&
          !all_zero(c.data.data() + from, static_cast<std::size_t>(to - from)))
        walk(c.data, from, to);
      if (h < c.holes.size()) from = c.holes[h].end - pos_;
    }
    judge_read_ahead(n);
    view_.clear_chunk();
    pos_ += n;
    const double t = now();
    if (!reported || t - last_report > 0.25) {
      reported = true;
      if (o_.progress) {
        before_callback();
        o_.progress(pos_, size_, found_);
      }
      last_report = t;
    }
  }
  if (pending_) close_pending(std::min(pos_, size_));
  if (o_.progress) {
    before_callback();
    o_.progress(std::min(pos_, size_), size_, found_);
  }
  return {found_, read_errors_};
}

}  // namespace

ParseResult parse_candidate(Parser p, MediumReader& r, std::int64_t off,
                            std::int64_t avail) {
  return under_error_rule([&] { return p(r, off, avail); });
}

CarveResult carve(MediumReader& reader, const CarveOptions& opts,
                  const CarveHooks* hooks) {
  Scan scan(reader, opts, hooks);
  return scan.run();
}

}  // namespace pixelfund
