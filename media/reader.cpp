#include "media/reader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <random>

#include "media/salvage.h"

#ifdef __linux__
#include <linux/fs.h>  // BLKGETSIZE64, BLKSSZGET, BLKSECTGET
#include <sys/sysmacros.h>  // major, minor
#endif
#if defined(__APPLE__)
#include <sys/disk.h>  // DKIOCGETBLOCKSIZE, DKIOCGETBLOCKCOUNT, DKIOCGETMAXBYTECOUNTREAD
#endif

namespace pixelfund {

void ReadBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

std::uint8_t* ReadBuffer::reserve(std::size_t n) {
  if (n > cap_) {
    // Left uninitialised: every read fills what it hands out. Whole pages,
    // so that reads past the system's cache may fill it.
    const std::size_t bytes = (n + MEMORY_ALIGN - 1) / MEMORY_ALIGN * MEMORY_ALIGN;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(MEMORY_ALIGN, bytes));
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    cap_ = bytes;
  }
  return data_.get();
}

Bytes MediumReader::pread(std::int64_t off, std::int64_t n) {
  ReadBuffer buf;
  ByteView v = pread_view(off, n, buf);
  return Bytes(v.begin(), v.end());
}

// ------------------------------------------------------------- DeviceReader

namespace {

std::int64_t round_down(std::int64_t v, std::int64_t s) { return v / s * s; }
std::int64_t round_up(std::int64_t v, std::int64_t s) { return (v + s - 1) / s * s; }

OsError unreadable(const UnreadableRange& r) {
  return OsError(r.err != 0 ? r.err : EIO,
                 "nicht lesbarer Bereich ab Byte " + std::to_string(r.start));
}

}  // namespace

// The device as the search sees it: its reads, counted, in sectors.
class DeviceReader::SearchDevice final : public SectorDevice {
 public:
  explicit SearchDevice(DeviceReader& r) : r_(r) {}
  std::int64_t size() const override { return r_.size_; }
  std::int64_t sector() const override { return r_.sector(); }
  std::int64_t request() const override { return r_.max_request(); }
  DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
    return r_.counted(true, off, n, dst);
  }

 private:
  DeviceReader& r_;
};

struct DeviceReader::Found {
  SearchOutcome o;
};

DeviceReader::~DeviceReader() = default;

void DeviceReader::set_device(std::int64_t size, std::int64_t align, std::int64_t sector,
                              std::shared_ptr<MediumState> state) {
  size_ = size;
  align_ = std::max<std::int64_t>(align, 1);
  sector_.store(std::clamp<std::int64_t>(sector, 1, align_), std::memory_order_relaxed);
  state_ = state ? std::move(state) : std::make_shared<MediumState>();
}

DeviceRead DeviceReader::search_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  return device_read(off, n, dst);
}

DeviceRead DeviceReader::counted(bool search, std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  // Once the medium has failed a read, a read goes to the device as requests
  // of at most the device's own largest request, one after another, and ends
  // at the first that fails: a failing read of the program is then one
  // failing request at the drive (a long read would otherwise reach it as
  // many requests, all of them failing over a bad stretch), and the failure
  // lies within the request where the read ended.
  const std::int64_t req = max_request();
  if (req <= 0 || n <= req || !state_->has_failed()) return one_read(search, off, n, dst);
  DeviceRead out;
  for (std::int64_t at = 0; at < n;) {
    const std::int64_t k = std::min(req, n - at);
    DeviceRead r = one_read(search, off + at, k, dst + at);
    out.got = at + std::max<std::int64_t>(r.got, 0);
    if (r.err != 0) {
      out.err = r.err;
      out.asked = at + k;
      if (r.hinted && !r.delivered.empty()) {
        // Parts of the failed request that the device delivered.
        out.hinted = true;
        out.delivered = r.delivered;
      }
      return out;
    }
    if (r.got < k) return out;  // the end of the data
    at += k;
  }
  return out;
}

DeviceRead DeviceReader::one_read(bool search, std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  if (state_->gone()) throw MediumGone(MEDIUM_GONE_TEXT);
  {
    std::lock_guard<std::mutex> g(stats_lock_);
    ++stats_.reads;
    stats_.bytes += n;
    stats_.last_start = off;
    stats_.last_end = off + n;
  }
  state_->read_started();
  DeviceRead r;
  try {
    r = search ? search_read(off, n, dst) : device_read(off, n, dst);
  } catch (...) {
    state_->read_ended();
    throw;
  }
  state_->read_ended();
  state_->note_position(off + n);
  if (r.err != 0) state_->set_failed();
  // The search keeps its own count of failures; the other reads here.
  if (!search) {
    if (r.err == 0 && r.got > 0)
      state_->note_good(off);
    else if (r.err != 0)
      state_->note_failure();
  }
  return r;
}

DeviceReader::Found DeviceReader::search(std::int64_t a, std::int64_t n, std::uint8_t* dst,
                                         const std::function<bool()>& stop,
                                         const DeviceRead* first) {
  std::lock_guard<std::mutex> g(state_->search_lock);
  prepare_search();
  // Another reader may have searched the same failure meanwhile: then the
  // map tells, and the failed read says nothing new.
  const bool fresh = first && state_->bad.within(a, n).empty();
  SearchDevice dev(*this);
  Found f;
  f.o = salvage_into(dev, *state_, a, n, dst, stop, fresh ? first : nullptr);
  return f;
}

// The range a read of [off, end) asks of the device: whole alignment units,
// or whole sectors where a known unreadable range lies within those units.
static void device_span(const DeviceReader& r, const MediumState& st, std::int64_t off,
                        std::int64_t end, std::int64_t& a, std::int64_t& e) {
  a = round_down(off, r.align());
  e = std::min(round_up(end, r.align()), r.size());
  if (!st.bad.within(a, e - a).empty() || !st.asked_once.within(a, e - a).empty()) {
    const std::int64_t s = r.sector();
    a = round_down(off, s);
    e = std::min(round_up(end, s), r.size());
  }
}

ByteView DeviceReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  n = std::min(n, size_ - off);
  if (state_->gone()) throw MediumGone(MEDIUM_GONE_TEXT);
  const std::int64_t end = off + n;
  if (const auto known = state_->bad.within(off, n); !known.empty()) throw unreadable(known.front());
  std::int64_t a = 0, e = 0;
  device_span(*this, *state_, off, end, a, e);
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(e - a));
  std::int64_t got = 0;
  if (!state_->asked_once.within(a, e - a).empty()) {
    // Sectors asked once by a read that failed: read alone, by the search.
    const Found f = search(a, e - a, dst, {}, nullptr);
    for (const auto& b : f.o.bad)
      if (b.start < end && b.end > off) throw unreadable(b);
    got = f.o.got;
  } else if (const DeviceRead r = counted(false, a, e - a, dst); r.err == 0) {
    got = r.got;
  } else {
    const Found f = search(a, e - a, dst, {}, &r);
    for (const auto& b : f.o.bad)
      if (b.start < end && b.end > off) throw unreadable(b);
    got = f.o.got;
  }
  const std::int64_t skip = off - a;
  if (got <= skip) return {};
  return ByteView(dst + skip, static_cast<std::size_t>(std::min(n, got - skip)));
}

Bytes DeviceReader::pread(std::int64_t off, std::int64_t n) {
  ReadBuffer buf;
  ByteView v = pread_view(off, n, buf);
  return Bytes(v.begin(), v.end());
}

SalvagedView DeviceReader::salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                                        const std::function<bool()>& stop, std::int64_t) {
  SalvagedView out;
  if (off < 0 || off >= size_ || n <= 0) return out;
  n = std::min(n, size_ - off);
  if (state_->gone()) throw MediumGone(MEDIUM_GONE_TEXT);
  if (stop && stop()) {
    out.stopped = true;
    return out;
  }
  const std::int64_t end = off + n;
  std::int64_t a = 0, e = 0;
  device_span(*this, *state_, off, end, a, e);
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(e - a));
  Found f;
  if (state_->bad.within(a, e - a).empty() && state_->asked_once.within(a, e - a).empty()) {
    const DeviceRead r = counted(false, a, e - a, dst);
    f.o.got = r.got;
    if (r.err != 0) f = search(a, e - a, dst, stop, &r);
  } else {
    f = search(a, e - a, dst, stop, nullptr);
  }
  const std::int64_t skip = off - a;
  const std::int64_t len = std::clamp<std::int64_t>(f.o.got - skip, 0, n);
  out.data = ByteView(dst + skip, static_cast<std::size_t>(len));
  for (const auto& b : f.o.bad) {
    const std::int64_t s = std::max(b.start, off), t = std::min(b.end, off + len);
    if (s < t) out.bad.push_back({s, t, b.err});
  }
  out.stopped = f.o.stopped;
  return out;
}

std::optional<ByteView> DeviceReader::try_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return ByteView{};
  n = std::min(n, size_ - off);
  if (state_->gone()) throw MediumGone(MEDIUM_GONE_TEXT);
  const std::int64_t end = off + n;
  std::int64_t a = 0, e = 0;
  device_span(*this, *state_, off, end, a, e);
  if (!state_->bad.within(a, e - a).empty() || !state_->asked_once.within(a, e - a).empty()) return std::nullopt;
  std::uint8_t* dst = buf.reserve(static_cast<std::size_t>(e - a));
  const DeviceRead r = counted(false, a, e - a, dst);
  if (r.err != 0) {
    // What the failed read asked of the device and did not get: from the
    // end of the bytes it delivered to the end of its failing request (the
    // read ended there), or, where the device's request is not known, to
    // the end of the read; without the parts a failed read past the
    // system's cache did deliver.
    const std::int64_t s = sector();
    const std::int64_t from = a + round_down(std::clamp<std::int64_t>(r.got, 0, e - a), s);
    std::int64_t to = e;
    if (r.asked > 0)
      to = std::min(e, a + r.asked);
    else if (!r.hinted && max_request() > 0 && from <= e - max_request())
      to = from + max_request();
    if (!r.hinted) {
      state_->asked_once.add(from, to, r.err);
    } else {
      auto delivered = r.delivered;
      std::sort(delivered.begin(), delivered.end());
      std::int64_t cur = from;
      for (const auto& [ds, de] : delivered) {
        const std::int64_t ds_in = std::clamp(round_up(ds, s), cur, to);
        if (cur < ds_in) state_->asked_once.add(cur, ds_in, r.err);
        cur = std::max(cur, std::min(to, de >= size_ ? size_ : round_down(de, s)));
      }
      if (cur < to) state_->asked_once.add(cur, to, r.err);
    }
    return std::nullopt;
  }
  const std::int64_t skip = off - a;
  if (r.got <= skip) return ByteView{};
  return ByteView(dst + skip, static_cast<std::size_t>(std::min(n, r.got - skip)));
}

std::optional<ByteView> MediumReader::try_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) {
  try {
    return pread_view(off, n, buf);
  } catch (const MediumGone&) {
    throw;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::vector<UnreadableRange> DeviceReader::known_unreadable(std::int64_t off, std::int64_t n) const {
  return state_->bad.within(off, n);
}

const DeviceReader::Page& DeviceReader::_page(std::int64_t idx) {
  auto it = index_.find(idx);
  if (it != index_.end()) {
    _cache.splice(_cache.end(), _cache, it->second);
    return it->second->second;
  }
  ReadBuffer tmp;
  const SalvagedView v = salvage_view(idx * PAGE, PAGE, tmp, {}, 0);
  Page page{Bytes(v.data.begin(), v.data.end()), v.bad};
  _cache.emplace_back(idx, std::move(page));
  auto last = std::prev(_cache.end());
  index_.emplace(idx, last);
  if (_cache.size() > _max_pages) {
    index_.erase(_cache.front().first);
    _cache.pop_front();
  }
  return last->second;
}

Bytes DeviceReader::read(std::int64_t off, std::int64_t n) {
  if (n > PAGE) return pread(off, n);
  Bytes out;
  while (n > 0 && off >= 0 && off < size_) {
    const std::int64_t idx = off / PAGE;
    const Page& page = _page(idx);
    const std::int64_t pos = off - idx * PAGE;
    const auto have = static_cast<std::int64_t>(page.data.size());
    if (pos >= have) break;
    const std::int64_t take = std::min<std::int64_t>(n, have - pos);
    for (const auto& h : page.holes)
      if (h.start < off + take && h.end > off) throw unreadable(h);
    out.insert(out.end(), page.data.begin() + pos, page.data.begin() + pos + take);
    off += take;
    n -= take;
  }
  return out;
}

std::vector<std::int64_t> DeviceReader::cached_pages() const {
  std::vector<std::int64_t> v;
  for (const auto& e : _cache) v.push_back(e.first);
  return v;
}

// ---------------------------------------------------------------- RawReader

namespace {

// A failed read past the system's cache leaves untouched the parts of its
// buffer whose requests the device did not complete. Marks written into
// every MARK_STEP bytes before the read tell those parts afterwards.
constexpr std::int64_t MARK_STEP = 4096;
constexpr std::size_t MARK_LEN = 16;

void mark_of(std::uint64_t nonce, std::int64_t k, std::uint8_t out[MARK_LEN]) {
  const std::uint64_t v[2] = {nonce, nonce ^ static_cast<std::uint64_t>(k) ^ 0x9e3779b97f4a7c15ULL};
  std::memcpy(out, v, MARK_LEN);
}

std::uint64_t next_nonce() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen();
}

// One read of [off, off + n) of fd into dst, repeating short reads until the
// end of the data or an error.
DeviceRead read_fd(int fd, std::int64_t off, std::int64_t n, std::uint8_t* dst, bool marks) {
  DeviceRead r;
  std::uint64_t nonce = 0;
  if (marks) {
    nonce = next_nonce();
    std::uint8_t m[MARK_LEN];
    for (std::int64_t k = 0; k < n; k += MARK_STEP) {
      mark_of(nonce, k, m);
      std::memcpy(dst + k, m, static_cast<std::size_t>(std::min<std::int64_t>(MARK_LEN, n - k)));
    }
  }
  while (r.got < n) {
    const ssize_t got = ::pread(fd, dst + r.got, static_cast<std::size_t>(n - r.got),
                                static_cast<off_t>(off + r.got));
    if (got < 0) {
      if (errno == EINTR) continue;
      r.err = errno != 0 ? errno : EIO;
      break;
    }
    if (got == 0) break;
    r.got += got;
  }
  if (r.err != 0 && marks) {
    r.hinted = true;
    std::uint8_t m[MARK_LEN];
    for (std::int64_t k = round_up(r.got, MARK_STEP); k < n; k += MARK_STEP) {
      mark_of(nonce, k, m);
      const auto len = static_cast<std::size_t>(std::min<std::int64_t>(MARK_LEN, n - k));
      if (std::memcmp(dst + k, m, len) == 0) continue;  // not delivered
      const std::int64_t s = off + k, e = off + std::min(n, k + MARK_STEP);
      if (!r.delivered.empty() && r.delivered.back().second == s)
        r.delivered.back().second = e;
      else
        r.delivered.emplace_back(s, e);
    }
  }
  return r;
}

#if defined(__linux__)
// The largest request a block device takes (its queue's max_sectors_kb), in
// whole alignment units; 0 when the system does not tell. The device's own
// request is asked first, then the queue in sysfs (a partition's queue is
// its disk's).
std::int64_t largest_request(int fd, dev_t rdev, std::int64_t align) {
  std::int64_t bytes = 0;
  unsigned short sectors = 0;
  if (::ioctl(fd, BLKSECTGET, &sectors) == 0 && sectors > 0) bytes = std::int64_t{sectors} * 512;
  if (bytes <= 0) {
    const std::string dev = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    for (const char* q : {"/queue/max_sectors_kb", "/../queue/max_sectors_kb"}) {
      const int f = ::open((dev + q).c_str(), O_RDONLY | O_CLOEXEC);
      if (f < 0) continue;
      char text[32] = {};
      const ssize_t got = ::read(f, text, sizeof(text) - 1);
      ::close(f);
      if (got <= 0) continue;
      const long kb = std::strtol(text, nullptr, 10);
      if (kb > 0 && kb <= 1024 * 1024) {
        bytes = static_cast<std::int64_t>(kb) * 1024;
        break;
      }
    }
  }
  if (bytes < align) return 0;
  return bytes / align * align;
}
#endif

}  // namespace

RawReader::RawReader(const std::string& path, std::shared_ptr<MediumState> medium, std::size_t max_pages)
    : DeviceReader(max_pages), path_(path) {
  // Read-only, always: the scanned medium is never written. O_CLOEXEC keeps
  // the descriptor out of the external commands the program starts.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno(path);
  try {
    const std::int64_t size = _detect_size();
    struct stat st {};
    const bool have = ::fstat(fd_, &st) == 0;
    std::int64_t sector = SALVAGE_SECTOR;
    std::int64_t align = ALIGN;
    std::int64_t max_request = 0;
    // A character device (a raw disk such as /dev/rdisk4) is read past
    // every cache of the system: each read waits for the device.
    device_time_ = have && S_ISCHR(st.st_mode);
    marks_ = device_time_;
#if defined(__APPLE__)
    if (device_time_) {
      // Raw disks take reads only on multiples of their block size.
      std::uint32_t bsize = 0;
      if (::ioctl(fd_, DKIOCGETBLOCKSIZE, &bsize) == 0 && bsize != 0) sector = bsize;
      align = std::lcm(sector, ALIGN);
      std::uint64_t most = 0;
      if (::ioctl(fd_, DKIOCGETMAXBYTECOUNTREAD, &most) == 0 && most >= static_cast<std::uint64_t>(align) &&
          most <= (1ULL << 30))
        max_request = static_cast<std::int64_t>(most) / align * align;
    }
#elif defined(__linux__)
    if (have && S_ISBLK(st.st_mode)) {
      int lbs = 0;
      if (::ioctl(fd_, BLKSSZGET, &lbs) == 0 && lbs > 0) sector = lbs;
      align = std::lcm(sector, ALIGN);
      max_request = largest_request(fd_, st.st_rdev, align);
      // Past the system's cache: a failing sector is asked of the device
      // once per read of the program, not once per retry of the cache, and
      // a failed read tells which of its parts the device did deliver.
      const int direct = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
      struct stat dst {};
      if (direct >= 0 && ::fstat(direct, &dst) == 0 && S_ISBLK(dst.st_mode) &&
          dst.st_rdev == st.st_rdev) {
        ::close(fd_);
        fd_ = direct;
        marks_ = true;
        device_time_ = true;
      } else if (direct >= 0) {
        ::close(direct);
      }
    }
    file_copy_ = have && S_ISREG(st.st_mode);
#endif
    search_fd_ = fd_;
    // Devices read their single sectors through the same descriptor; an
    // image file settles its own at the first search.
    search_ready_ = !(have && S_ISREG(st.st_mode));
    set_device(size, align, sector, std::move(medium));
    set_max_request(max_request);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

RawReader::~RawReader() { close(); }

void RawReader::close() {
  if (search_fd_ >= 0 && search_fd_ != fd_) ::close(search_fd_);
  search_fd_ = -1;
  if (fd_ >= 0) {
    ::close(fd_);  // an error of the release is ignored
    fd_ = -1;
  }
}

DeviceRead RawReader::device_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  if (fd_ < 0) throw OsError(EBADF, path_);
  return read_fd(fd_, off, n, dst, marks_);
}

#if defined(__linux__)
namespace {

// What the filesystem says of reads past its cache: their offset alignment,
// 0 for none, -1 when it does not tell.
std::int64_t filesystem_direct_align(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || (sx.stx_mask & STATX_DIOALIGN) == 0) return -1;
  return sx.stx_dio_offset_align;
}

}  // namespace
#endif

void RawReader::prepare_search() {
  if (search_ready_) return;
  search_ready_ = true;
#if defined(__linux__)
  // An image file: its single sectors are read past the system's cache
  // where the filesystem allows it (the cache would read, and fail, a whole
  // page for one sector), in the filesystem's unit of such reads.
  const int direct = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (direct >= 0) {
    struct stat a {}, b {};
    bool same = ::fstat(direct, &a) == 0 && ::fstat(fd_, &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino;
    std::int64_t unit = SALVAGE_SECTOR;
    const std::int64_t need = !same ? -1 : direct_align_ ? direct_align_(direct) : filesystem_direct_align(direct);
    if (need == 0) same = false;  // no direct reads here
    unit = std::max(unit, need);
    if (same && unit <= align()) {
      search_fd_ = direct;
      set_sector(unit);
      return;
    }
    ::close(direct);
  }
#endif
  // Through the system's cache, which reads whole pages.
  set_sector(ALIGN);
}

bool RawReader::search_reads_direct() const {
#if defined(__linux__)
  if (search_fd_ < 0 || search_fd_ == fd_) return false;
  const int flags = ::fcntl(search_fd_, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
#else
  return false;
#endif
}

DeviceRead RawReader::search_read(std::int64_t off, std::int64_t n, std::uint8_t* dst) {
  if (fd_ < 0) throw OsError(EBADF, path_);
  if (search_fd_ == fd_) return read_fd(fd_, off, n, dst, marks_);
  DeviceRead r = read_fd(search_fd_, off, n, dst, true);
  if (r.err == EINVAL) {
    // The filesystem refused this direct read: through the cache from now.
    ::close(search_fd_);
    search_fd_ = fd_;
    return read_fd(fd_, off, n, dst, marks_);
  }
  return r;
}

std::int64_t RawReader::_detect_size() {
  // 1. Disk geometry: block devices answer the platform's size requests.
#if defined(__APPLE__)
  {
    std::uint32_t bsize = 0;
    std::uint64_t bcount = 0;
    if (::ioctl(fd_, DKIOCGETBLOCKSIZE, &bsize) == 0 &&
        ::ioctl(fd_, DKIOCGETBLOCKCOUNT, &bcount) == 0 && bsize != 0 && bcount != 0 &&
        bcount <= static_cast<std::uint64_t>(INT64_MAX) / bsize) {
      return static_cast<std::int64_t>(bsize * bcount);
    }
  }
#elif defined(__linux__)
  {
    // BLKGETSIZE64 answers in bytes; the logical block size is only needed to
    // reject a device whose size is not a whole number of its blocks.
    std::uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0 && bytes != 0 &&
        bytes <= static_cast<std::uint64_t>(INT64_MAX)) {
      int lbs = 0;
      if (::ioctl(fd_, BLKSSZGET, &lbs) != 0 || lbs <= 0 ||
          bytes % static_cast<std::uint64_t>(lbs) == 0) {
        return static_cast<std::int64_t>(bytes);
      }
    }
  }
#endif
  // 2. End position.
  {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end > 0) return static_cast<std::int64_t>(end);
  }
  // 3. File status.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_errno(path_);
  return static_cast<std::int64_t>(st.st_size);
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::int64_t MediumReader::copy_to(int out_fd, std::int64_t off, std::int64_t n,
                                   ReadBuffer& buf) {
  ByteView got = pread_view(off, n, buf);
  write_all(out_fd, got.data(), got.size());
  return static_cast<std::int64_t>(got.size());
}

std::vector<UnreadableRange> MediumReader::known_unreadable(std::int64_t, std::int64_t) const {
  return {};
}

std::int64_t RawReader::copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf) {
#if defined(__linux__)
  // Where the medium is known to fail, through the reader (which knows
  // where); otherwise copied by the system.
  if (file_copy_ && off >= 0 && off < size() && n > 0 && !medium()->gone() &&
      known_unreadable(off, std::min(n, size() - off)).empty() &&
      medium()->asked_once.within(off, std::min(n, size() - off)).empty()) {
    if (fd_ < 0) throw OsError(EBADF, path_);
    n = std::min(n, size() - off);
    loff_t in = static_cast<loff_t>(off);
    std::int64_t done = 0;
    while (done < n) {
      ssize_t r = ::copy_file_range(fd_, &in, out_fd, nullptr, static_cast<std::size_t>(n - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
          // This pair of files cannot be copied by the system: read and
          // write from here on.
          file_copy_ = false;
          return MediumReader::copy_to(out_fd, off, n, buf);
        }
        if (errno == EIO && done == 0) {
          // A failing stretch: read through the reader, which searches it.
          return MediumReader::copy_to(out_fd, off, n, buf);
        }
        throw_errno(path_);
      }
      if (r == 0) break;
      done += r;
    }
    return done;
  }
#endif
  return MediumReader::copy_to(out_fd, off, n, buf);
}

// -------------------------------------------------------------- BytesReader

BytesReader::BytesReader(Bytes data)
    : BytesReader(std::make_shared<const Bytes>(std::move(data))) {}

BytesReader::BytesReader(std::shared_ptr<const Bytes> data)
    : owner_(std::move(data)), view_(*owner_) {}

BytesReader BytesReader::borrow(ByteView view) {
  BytesReader r;
  r.view_ = view;
  return r;
}

ByteView BytesReader::pread_view(std::int64_t off, std::int64_t n, ReadBuffer&) {
  const auto size = static_cast<std::int64_t>(view_.size());
  if (off < 0 || off >= size || n <= 0) return {};
  return view_.subspan(static_cast<std::size_t>(off),
                       static_cast<std::size_t>(std::min(n, size - off)));
}

Bytes BytesReader::pread(std::int64_t off, std::int64_t n) {
  ReadBuffer unused;
  ByteView v = pread_view(off, n, unused);
  return Bytes(v.begin(), v.end());
}

}  // namespace pixelfund
