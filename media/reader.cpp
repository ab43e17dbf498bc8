#include "media/reader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#ifdef __linux__
#include <linux/fs.h>  // BLKGETSIZE64
#endif

namespace pixelfund {

std::uint8_t* ReadBuffer::reserve(std::size_t n) {
  if (n > cap_) {
    // Left uninitialised: every read fills what it hands out.
    data_.reset(new std::uint8_t[n]);
    cap_ = n;
  }
  return data_.get();
}

Bytes MediumReader::pread(std::int64_t off, std::int64_t n) {
  ReadBuffer buf;
  ByteView v = pread_view(off, n, buf);
  return Bytes(v.begin(), v.end());
}

// ---------------------------------------------------------------- RawReader

RawReader::RawReader(const std::string& path, std::size_t max_pages)
    : path_(path), _max_pages(max_pages) {
  // Read-only, always: the scanned medium is never written. O_CLOEXEC keeps
  // the descriptor out of the external commands the program starts.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno(path);
  try {
    size_ = _detect_size();
    // A character device (a raw disk such as /dev/rdisk4) is read past
    // every cache of the system: each read waits for the device.
    struct stat st {};
    const bool have = ::fstat(fd_, &st) == 0;
    device_time_ = have && S_ISCHR(st.st_mode);
#if defined(__linux__)
    file_copy_ = have && S_ISREG(st.st_mode);
#endif
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

RawReader::~RawReader() { close(); }

void RawReader::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // an error of the release is ignored
    fd_ = -1;
  }
}

std::int64_t RawReader::_detect_size() {
  // 1. Disk geometry: block devices answer the platform's size requests.
#if defined(__APPLE__)
  {
    // DKIOCGETBLOCKSIZE / DKIOCGETBLOCKCOUNT: 'd' 24 (4-byte result) and
    // 'd' 25 (8-byte result).
    const unsigned long kBlockSize = 0x40046418UL;
    const unsigned long kBlockCount = 0x40086419UL;
    std::uint32_t bsize = 0;
    std::uint64_t bcount = 0;
    if (::ioctl(fd_, kBlockSize, &bsize) == 0 &&
        ::ioctl(fd_, kBlockCount, &bcount) == 0 && bsize != 0 && bcount != 0 &&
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

std::int64_t RawReader::copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf) {
#if defined(__linux__)
  if (file_copy_ && off >= 0 && off < size_ && n > 0) {
    if (fd_ < 0) throw OsError(EBADF, path_);
    n = std::min(n, size_ - off);
    loff_t in = static_cast<loff_t>(off);
    std::int64_t done = 0;
    while (done < n) {
      {
        std::lock_guard<std::mutex> g(stats_lock_);
        ++stats_.reads;
        stats_.bytes += n - done;
      }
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

ByteView RawReader::pread_view(std::int64_t off, std::int64_t n,
                               ReadBuffer& buf) {
  if (off < 0 || off >= size_ || n <= 0) return {};
  if (fd_ < 0) throw OsError(EBADF, path_);
  n = std::min(n, size_ - off);
  const std::int64_t astart = off - off % ALIGN;
  const std::int64_t end = off + n;
  std::int64_t aend = (end + ALIGN - 1) / ALIGN * ALIGN;
  if (aend > size_) aend = size_;
  const std::size_t span = static_cast<std::size_t>(aend - astart);
  std::uint8_t* dst = buf.reserve(span);
  {
    std::lock_guard<std::mutex> g(stats_lock_);
    stats_.last_start = astart;
    stats_.last_end = aend;
  }
  std::size_t got = 0;
  while (got < span) {
    {
      std::lock_guard<std::mutex> g(stats_lock_);
      ++stats_.reads;
      stats_.bytes += static_cast<std::int64_t>(span - got);
    }
    ssize_t r = ::pread(fd_, dst + got, span - got,
                        static_cast<off_t>(astart + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno(path_);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  const std::size_t skip = static_cast<std::size_t>(off - astart);
  if (got <= skip) return {};
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), got - skip);
  return ByteView(dst + skip, len);
}

Bytes RawReader::pread(std::int64_t off, std::int64_t n) {
  ReadBuffer buf;
  ByteView v = pread_view(off, n, buf);
  return Bytes(v.begin(), v.end());
}

const Bytes& RawReader::_page(std::int64_t idx) {
  auto it = index_.find(idx);
  if (it != index_.end()) {
    _cache.splice(_cache.end(), _cache, it->second);
    return it->second->second;
  }
  Bytes page = pread(idx * PAGE, PAGE);
  _cache.emplace_back(idx, std::move(page));
  auto last = std::prev(_cache.end());
  index_.emplace(idx, last);
  if (_cache.size() > _max_pages) {
    index_.erase(_cache.front().first);
    _cache.pop_front();
  }
  return last->second;
}

Bytes RawReader::read(std::int64_t off, std::int64_t n) {
  if (n > PAGE) return pread(off, n);
  Bytes out;
  while (n > 0 && off >= 0 && off < size_) {
    const std::int64_t idx = off / PAGE;
    const Bytes& page = _page(idx);
    const std::int64_t pos = off - idx * PAGE;
    if (pos >= static_cast<std::int64_t>(page.size())) break;
    const std::int64_t take =
        std::min<std::int64_t>(n, static_cast<std::int64_t>(page.size()) - pos);
    if (take <= 0) break;
    out.insert(out.end(), page.begin() + pos, page.begin() + pos + take);
    off += take;
    n -= take;
  }
  return out;
}

std::vector<std::int64_t> RawReader::cached_pages() const {
  std::vector<std::int64_t> v;
  for (const auto& e : _cache) v.push_back(e.first);
  return v;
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
