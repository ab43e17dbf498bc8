#include "carving/carve.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "media/errors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pixelfund {

// ------------------------------------------------------------ ChunkReader

ByteView ChunkReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  const std::int64_t cend = end();
  if (data_.empty() || off < start_ || off >= cend) return inner_.pread_view(off, n, buf);
  const auto at = static_cast<std::size_t>(off - start_);
  if (off + n <= cend) return data_.subspan(at, static_cast<std::size_t>(n));
  // Starts in the chunk and runs past it: the chunk's part, then the rest
  // from the medium.
  const std::size_t head = data_.size() - at;
  ByteView rest = inner_.pread_view(cend, off + n - cend, rest_);
  std::uint8_t* dst = buf.reserve(head + rest.size());
  std::memcpy(dst, data_.data() + at, head);
  if (!rest.empty()) std::memcpy(dst + head, rest.data(), rest.size());
  return ByteView(dst, head + rest.size());
}

Bytes ChunkReader::read(std::int64_t off, std::int64_t n) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  const std::int64_t cend = end();
  if (data_.empty() || off < start_ || off >= cend) return inner_.read(off, n);
  const auto at = static_cast<std::size_t>(off - start_);
  if (off + n <= cend) {
    const auto* p = data_.data() + at;
    return Bytes(p, p + n);
  }
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(at), data_.end());
  Bytes rest = inner_.read(cend, off + n - cend);
  out.insert(out.end(), rest.begin(), rest.end());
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

class Scan {
 public:
  Scan(MediumReader& reader, const CarveOptions& o, const CarveHooks* hooks)
      : reader_(reader), o_(o), view_(reader) {
    if (hooks) {
      parse_ = hooks->parse;
      clock_ = hooks->clock;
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
    if (o_.emit) {
      FoundItem item;
      item.method = "carve";
      item.offset = offset;
      item.size = fsize;
      item.ext = ext;
      item.status = status;
      o_.emit(std::move(item));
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
  bool stopped() const { return o_.stop && o_.stop(); }
  ParseResult parse(SigGroup g, std::int64_t off);
  void walk(ByteView data);

  MediumReader& reader_;
  const CarveOptions& o_;
  ChunkReader view_;
  std::function<ParseResult(SigGroup, MediumReader&, std::int64_t, std::int64_t)> parse_;
  std::function<double()> clock_;
  bool skip_[SIG_GROUP_COUNT] = {};

  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t skip_until_ = 0;
  std::optional<PendingFind> pending_;
  std::int64_t found_ = 0;
  std::int64_t read_errors_ = 0;
};

ParseResult Scan::parse(SigGroup g, std::int64_t off) {
  const std::int64_t avail = size_ - off;
  if (parse_) return under_error_rule([&] { return parse_(g, view_, off, avail); });
  return parse_candidate(parser_for(g), view_, off, avail);
}

// Tests every sector of one chunk that lies outside the finds made so far.
void Scan::walk(ByteView data) {
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t sector = o_.sector;
  const std::uint8_t* base = data.data();
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t abs_off = pos_ + i;
    if (abs_off < skip_until_) {
      i = round_up(skip_until_ - pos_, sector);
      continue;
    }
    // Most sectors fail on their first bytes; the matcher decides the rest.
    const ByteView chunk(base, static_cast<std::size_t>(n));
    const auto at = static_cast<std::size_t>(i);
    const std::optional<SigGroup> g =
        SigMatcher::may_match(chunk, at) ? SIG_RE.match(chunk, at) : std::nullopt;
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
  ReadBuffer buf;

  while (pos_ < size_ && !stopped()) {
    if (skip_until_ > pos_) {
      pos_ = round_up(skip_until_, o_.sector);
      continue;
    }
    if (pending_ && pos_ >= add_sat(pending_->start, OPEN_CAP)) close_pending(pos_);
    ByteView data;
    try {
      data = reader_.pread_view(pos_, std::min(o_.chunk, size_ - pos_), buf);
    } catch (const OsError&) {
      ++read_errors_;
      pos_ = add_sat(pos_, o_.chunk);
      continue;
    }
    if (data.empty()) break;
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    // All zeros: no signature can start here.
    const bool zero = all_zero(p, n);
    if (!zero) {
      view_.set_chunk(pos_, data);
      walk(data);
      view_.clear_chunk();
    }
    pos_ += static_cast<std::int64_t>(n);
    const double t = now();
    if (!reported || t - last_report > 0.25) {
      reported = true;
      if (o_.progress) o_.progress(pos_, size_, found_);
      last_report = t;
    }
  }
  if (pending_) close_pending(std::min(pos_, size_));
  if (o_.progress) o_.progress(std::min(pos_, size_), size_, found_);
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
