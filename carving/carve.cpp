// The walk of the deep scan: chunk after chunk from the chunk source, the
// signature test at every sector outside the finds made so far, the parser
// of the matched format, the open find that waits for its end, the type and
// size filter. Reading lives in carving/chunk_source.*, the parsers' reader
// in carving/chunk_reader.*, the byte loops in carving/byte_search.*.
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

#include "carving/byte_search.h"
#include "carving/chunk_reader.h"
#include "carving/chunk_source.h"
#include "media/errors.h"

namespace pixelfund {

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

double steady_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Scan {
 public:
  Scan(MediumReader& reader, const CarveOptions& o, const CarveHooks* hooks)
      : reader_(reader), o_(o), view_(reader, &reader_lock_) {
    std::int64_t read_ahead_min = CARVE_READ_AHEAD_MIN;
    bool behind_finds_only = false;
    if (hooks) {
      parse_ = hooks->parse;
      clock_ = hooks->clock;
      read_ahead_min = hooks->read_ahead_min;
      behind_finds_only = hooks->read_ahead_behind_finds_only;
    } else if (!reader.reads_wait_for_device()) {
      // Reads served from the system's cache (image files, and drives on
      // systems that read them through a cache): measured on such media,
      // the read-ahead's second buffer costs more in memory traffic than
      // the overlap gains, except where the walk follows pictures across
      // chunks (their entropy data is searched byte by byte).
      behind_finds_only = true;
    }
    if (o_.sector > 0 && o_.chunk > 0) {
      ChunkSource::Options so;
      so.chunk = o_.chunk;
      so.sector = o_.sector;
      so.read_ahead = o_.chunk >= read_ahead_min && o_.chunk <= CARVE_READ_AHEAD_MAX;
      so.behind_finds_only = behind_finds_only;
      so.stop = o_.stop;
      source_.emplace(reader, view_.size(), reader_lock_, std::move(so));
    }
  }

  CarveResult run();

  // The type and size filter; counts and emits one find.
  void report(std::int64_t offset, std::int64_t fsize, const std::string& ext,
              FindStatus status, SigGroup group) {
    bool group_ok;
    if (o_.allowed_exts)
      group_ok = o_.allowed_exts->count(ext) != 0;
    else
      group_ok = RAW_EXTS.count(ext) ? o_.want_raw : o_.want_photo;
    if (!group_ok || fsize < o_.min_size) return;
    ++found_;
    if (o_.emit || o_.emit_held) {
      FoundItem item = FoundItem::carved(
          offset, fsize, ext, status == FindStatus::ok && !readable(offset, fsize) ? FindStatus::partial : status);
      item.format = group;
      before_callback();
      if (o_.emit_held) {
        o_.emit_held(std::move(item), view_);
      } else {
        o_.emit(std::move(item));
      }
    }
  }

  // Ends the pending find at an estimated end and reports it as open.
  void close_pending(std::int64_t end_at) {
    PendingFind p = std::move(*pending_);
    pending_.reset();
    const std::int64_t end = std::min(
        std::max(p.min_end, std::min(end_at, add_sat(p.start, OPEN_CAP))), size_);
    report(p.start, end - p.start, p.ext, FindStatus::open, p.group);
  }

 private:
  bool stopped() const { return gone_ || (o_.stop && o_.stop()); }
  // emit and progress may read through the medium's reader themselves
  // (the scan worker reads a find's capture date, the deleted-state checker
  // its bytes). Unless the reader allows direct reads on two threads, no
  // read-ahead read may be under way while they run.
  void before_callback() {
    if (source_) source_->quiet();
  }
  ParseResult parse(SigGroup g, std::int64_t off);
  void walk_part(ByteView part, std::int64_t at, const std::vector<UnreadableRange>& holes);
  void walk(ByteView part, std::int64_t at, std::int64_t from, std::int64_t to);
  bool readable(std::int64_t offset, std::int64_t fsize);

  MediumReader& reader_;
  const CarveOptions& o_;
  std::mutex reader_lock_;
  ChunkReader view_;
  std::function<ParseResult(SigGroup, MediumReader&, std::int64_t, std::int64_t)> parse_;
  std::function<double()> clock_;
  bool skip_[SIG_GROUP_COUNT] = {};

  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t skip_until_ = 0;
  std::optional<PendingFind> pending_;
  std::int64_t found_ = 0;
  bool gone_ = false;
  // The medium has shown unreadable sectors: finds are checked by reading.
  bool failing_ = false;
  // The end of the chunk being walked.
  std::int64_t chunk_end_ = 0;
  ReadBuffer check_buf_;
  std::optional<ChunkSource> source_;  // last: its read-ahead ends first
};

ParseResult Scan::parse(SigGroup g, std::int64_t off) {
  const std::int64_t avail = size_ - off;
  if (parse_) return under_error_rule([&] { return parse_(g, view_, off, avail); });
  return parse_candidate(parser_for(g), view_, off, avail);
}

// Whether every byte of a find can be read. The scan's own knowledge (the
// chunk's unreadable ranges, the medium's map) first; on a medium that has
// shown unreadable sectors, the bytes of the find behind the chunk are read.
bool Scan::readable(std::int64_t offset, std::int64_t fsize) {
  const std::int64_t end = std::min(add_sat(offset, fsize), size_);
  if (end <= offset) return true;
  if (!view_.known_unreadable(offset, end - offset).empty()) return false;
  if (!failing_)
    failing_ = view_.met_unreadable() || (source_ && source_->unreadable_areas() > 0) ||
               !reader_.known_unreadable(0, size_).empty();
  if (!failing_) return true;
  before_callback();
  for (std::int64_t at = std::max(offset, chunk_end_); at < end;) {
    if (stopped()) return true;  // not known: as far as the scan could tell
    const std::int64_t n = std::min(o_.chunk, end - at);
    SalvagedView v;
    try {
      std::lock_guard<std::mutex> g(reader_lock_);
      v = reader_.salvage_view(at, n, check_buf_, o_.stop, o_.sector);
    } catch (const MediumGone&) {
      gone_ = true;
      return false;
    }
    if (!v.bad.empty()) return false;
    if (v.data.empty()) break;
    at += static_cast<std::int64_t>(v.data.size());
  }
  return true;
}

// The readable stretches of a part of the chunk (its bytes from offset `at`
// in the chunk on) between the chunk's unreadable ranges; one that is all
// zeros holds no signature.
void Scan::walk_part(ByteView part, std::int64_t at, const std::vector<UnreadableRange>& holes) {
  const std::int64_t end = at + static_cast<std::int64_t>(part.size());
  std::int64_t from = at;
  for (std::size_t h = 0; h <= holes.size(); ++h) {
    std::int64_t to = end;
    if (h < holes.size()) {
      if (holes[h].end - pos_ <= at || holes[h].start - pos_ >= end) continue;
      to = std::max(holes[h].start - pos_, at);
    }
    if (to > from &&
        !all_zero(part.data() + (from - at), static_cast<std::size_t>(to - from)))
      walk(part, at, from, to);
    if (h < holes.size()) from = std::min(holes[h].end - pos_, end);
  }
}

// Tests every sector of the chunk's bytes [from, to) (offsets in the chunk,
// within the part that holds its bytes from offset `at` on) that lies
// outside the finds made so far. Signatures are matched against these bytes
// only.
void Scan::walk(ByteView part, std::int64_t at, std::int64_t from, std::int64_t to) {
  const std::int64_t sector = o_.sector;
  const ByteView bytes = part.subspan(static_cast<std::size_t>(from - at),
                                      static_cast<std::size_t>(to - from));
  std::int64_t i = round_up(from, sector);
  while (i < to) {
    const std::int64_t abs_off = pos_ + i;
    if (abs_off < skip_until_) {
      i = round_up(skip_until_ - pos_, sector);
      continue;
    }
    // Most sectors fail on their first bytes; the matcher decides the rest.
    const auto k = static_cast<std::size_t>(i - from);
    const std::optional<SigGroup> g =
        SigMatcher::may_match(bytes, k) ? SIG_RE.match(bytes, k) : std::nullopt;
    // Groups outside the choice are parsed only to end an open find.
    if (g && (pending_ || !skip_[static_cast<std::size_t>(*g)])) {
      ParseResult res = parse(*g, abs_off);
      if (res) {
        if (pending_) close_pending(abs_off);
        if (res->status == FindStatus::open) {
          pending_ = PendingFind{abs_off, add_sat(abs_off, res->size), res->ext, *g};
          skip_until_ = add_sat(abs_off, std::max(res->size, sector));
        } else {
          report(abs_off, res->size, res->ext, res->status, *g);
          skip_until_ = add_sat(abs_off, res->size);
        }
      }
    }
    if (i > INT64_MAX - sector) break;
    i += sector;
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
    try {
      if (!source_->next(pos_, c)) break;
    } catch (const MediumGone&) {
      gone_ = true;
      break;
    }
    if (c.data.empty()) break;
    const std::int64_t n = c.size();
    chunk_end_ = pos_ + n;
    if (c.unreadable()) {
      // Nothing of it could be read: passed over without a report.
      pos_ += n;
      continue;
    }
    view_.set_chunk(pos_, c.data, c.holes, c.more);
    if (const ChunkSource::Ahead a = source_->ahead(); a.n > 0)
      view_.set_ahead(a.start, a.n, [this] { return source_->ahead_bytes(); });
    walk_part(c.data, 0, c.holes);
    if (!c.more.empty()) walk_part(c.more, static_cast<std::int64_t>(c.data.size()), c.holes);
    source_->skipped_to(std::max(chunk_end_, round_up(skip_until_, o_.sector)),
                        skip_until_ > chunk_end_, view_.ahead_served_end());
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
  CarveResult res{found_, source_ ? source_->unreadable_areas() : 0, gone_};
  return res;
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
