#include "app/saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif
#if defined(__APPLE__)
#include <stdio.h>  // renameatx_np
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

#include "media/errors.h"
#include "system/privileges.h"

namespace pixelfund::app {

namespace {

// Most names tried for one file before it counts as not writable.
constexpr std::int64_t kMaxNameTries = 100000;

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Files get the process's default permissions: 0666 masked by the umask.
constexpr mode_t kFileMode = 0666;

// Length of the longest prefix of `s` of at most `max` bytes that ends on a
// UTF-8 character boundary.
std::size_t utf8_cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// base + suffix + ext within `max` bytes: the base is cut (on a character
// boundary) to make room; the extension stays whole where it fits.
std::string fit_name(const std::string& base, const std::string& suffix, const std::string& ext,
                     std::size_t max) {
  std::string e = ext.size() + suffix.size() < max ? ext : std::string();
  const std::size_t room = max - e.size() - std::min(suffix.size(), max - e.size());
  return base.substr(0, utf8_cut(base, room)) + suffix + e;
}

// The destination may refuse the name itself (not the place or the file):
// some FAT drivers answer EPERM for a name they do not take.
bool name_refused(int err) {
  return err == EINVAL || err == ENAMETOOLONG || err == EILSEQ || err == EPERM;
}

// The system has no rename that refuses to replace, on this filesystem.
bool no_such_rename(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// The filesystem makes no hard links.
bool no_links(int err) {
  return err == EPERM || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK ||
         err == EXDEV;
}

// The drive or filesystem has no flush of the drive's cache: the files'
// own flushes stand.
bool no_drive_flush(int err) { return err == ENOTSUP || err == EINVAL || err == ENOTTY; }

#if defined(__linux__)
// syncfs reports the write-back errors of the filesystem since Linux 5.8;
// before, it reported none, and only each file's own flush tells them.
bool syncfs_reports_errors() {
  struct utsname u;
  if (::uname(&u) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

// Whether a flush of the filesystem holding `fd` reaches where its files
// are kept. Not for FUSE filesystems (exFAT, NTFS through their FUSE
// drivers), whose drivers get no word of syncfs and keep data of their own
// until a file's fsync, nor for network filesystems, whose server gets only
// what each file's flush sends.
bool filesystem_flush_reaches(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x65735546UL:  // FUSE (fuse and fuseblk)
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
      return false;
    default:
      return true;
  }
}
#endif

// The user id a folder in the destination may belong to besides root.
uid_t invoking_uid() {
  const auto& user = ORIG_USER();
  return user ? static_cast<uid_t>(user->uid) : ::geteuid();
}

}  // namespace

// ------------------------------------------------------------- system calls

SaveCalls SaveCalls::system() {
  SaveCalls c;
  c.open_at = [](int dir, const char* name, int flags, mode_t mode) {
    return ::openat(dir, name, flags, mode);
  };
  c.mkdir_at = [](int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); };
  c.rename_noreplace = [](int dir, const char* from, const char* to) -> int {
#if defined(__linux__) && defined(SYS_renameat2)
    // RENAME_NOREPLACE (1): fails with EEXIST instead of replacing.
    return static_cast<int>(::syscall(SYS_renameat2, dir, from, dir, to, 1U));
#elif defined(__APPLE__)
    return ::renameatx_np(dir, from, dir, to, RENAME_EXCL);
#else
    (void)dir;
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
  };
  c.link_at = [](int dir, const char* from, const char* to) {
    return ::linkat(dir, from, dir, to, 0);
  };
  c.rename_over = [](int dir, const char* from, const char* to) {
    return ::renameat(dir, from, dir, to);
  };
  c.file_size_limit = [](int dir) -> std::int64_t {
#if defined(__linux__)
    struct statfs sf;
    // MSDOS_SUPER_MAGIC: the kernel's vfat and msdos (FAT12, FAT16, FAT32).
    if (::fstatfs(dir, &sf) == 0 && sf.f_type == 0x4d44) return FAT_MAX_FILE;
#elif defined(__APPLE__)
    struct statfs sf;
    if (::fstatfs(dir, &sf) == 0 && std::strcmp(sf.f_fstypename, "msdos") == 0) return FAT_MAX_FILE;
#else
    (void)dir;
#endif
    return -1;
  };
  c.flush = [](int fd) { return ::fsync(fd); };
  c.flush_filesystem = [](int fd) {
#if defined(__linux__)
    return ::syncfs(fd);
#else
    return ::fsync(fd);
#endif
  };
  c.flush_drive = [](int fd) {
#if defined(__APPLE__)
    return ::fcntl(fd, F_FULLFSYNC);
#else
    (void)fd;
    errno = ENOTSUP;
    return -1;
#endif
  };
  c.close = [](int fd) { return ::close(fd); };
#if defined(__linux__)
  c.flush_way = syncfs_reports_errors() ? FlushWay::filesystem : FlushWay::each_file;
#elif defined(__APPLE__)
  c.flush_way = FlushWay::each_file_then_drive;
#endif
  return c;
}

// ------------------------------------------------------------- descriptors

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

int Fd::close(const std::function<int(int)>& closer) {
  if (fd_ < 0) return 0;
  const int fd = release();
  // The descriptor is released whatever close answers: a second close could
  // hit a descriptor another thread has opened meanwhile.
  const int r = closer ? closer(fd) : ::close(fd);
  return r == 0 ? 0 : (errno != 0 ? errno : EIO);
}

// ------------------------------------------------------------- names

std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= start) return {name, ""};
  // Something other than "." must stand before the dot within the name.
  bool other = false;
  for (std::size_t i = start; i < dot; ++i) other = other || name[i] != '.';
  if (!other) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_name(const std::string& name, std::int64_t k, std::size_t max) {
  if (k == 0 && name.size() <= max) return name;
  auto [base, ext] = split_extension(name);
  return fit_name(base, k == 0 ? "" : "_" + std::to_string(k), ext, max);
}

std::string incomplete_name(const std::string& name, std::int64_t k, std::size_t max) {
  auto [base, ext] = split_extension(name);
  std::string suffix = INCOMPLETE_SUFFIX;
  if (k > 0) suffix += "_" + std::to_string(k);
  return fit_name(base, suffix, ext, max);
}

std::string safe_file_name(const std::string& name, std::size_t max_bytes) {
  static constexpr std::string_view kRefused = "/\"*:<>?\\|";
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    s += (u < 0x20 || u == 0x7F || kRefused.find(c) != std::string_view::npos) ? '_' : c;
  }
  if (s.empty() || s == "." || s == "..") return "unbenannt";
  // FAT, exFAT and NTFS drop or refuse dots and blanks at a name's end.
  for (std::size_t i = s.size(); i > 0 && (s[i - 1] == '.' || s[i - 1] == ' '); --i) s[i - 1] = '_';
  if (s.size() <= max_bytes) return s;
  auto [base, ext] = split_extension(s);
  return fit_name(base, "", ext, max_bytes);
}

std::vector<std::string> plainer_names(const std::string& name) {
  auto plain = [](const std::string& s, std::size_t max) {
    std::string out;
    for (char c : s) {
      // One "_" for each character outside ASCII.
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      out += ok ? c : '_';
      if (out.size() >= max) break;
    }
    return out;
  };
  auto [base, ext] = split_extension(name);
  std::string pext = ext.empty() ? "" : "." + plain(ext.substr(1), 8);
  std::string pbase = plain(base, 64);
  while (!pbase.empty() && pbase.front() == '.') pbase.front() = '_';
  std::vector<std::string> out;
  if (!pbase.empty()) out.push_back(safe_file_name(pbase + pext));
  out.push_back(safe_file_name("datei" + pext));
  out.erase(std::remove(out.begin(), out.end(), name), out.end());
  return out;
}

SaveFailureReason save_failure(int err) {
  auto of = [](SaveFailure kind, int with_err = 0) {
    SaveFailureReason r;
    r.kind = kind;
    r.err = with_err;
    return r;
  };
  switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return of(SaveFailure::full);
    case EROFS:
      return of(SaveFailure::write_protected);
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ:
      return of(SaveFailure::name_not_allowed);
    case EACCES:
    case EPERM:
      return of(SaveFailure::no_write_rights);
    case EFBIG:
      return of(SaveFailure::too_big);
    default:
      return of(SaveFailure::write_error, err);
  }
}

SaveFailureReason save_failure(std::string message) {
  SaveFailureReason r;
  r.kind = SaveFailure::other;
  r.message = std::move(message);
  return r;
}

std::string save_failure_text(const SaveFailureReason& reason) {
  const std::string_view text = SAVE_FAILURE_TEXT[static_cast<std::size_t>(reason.kind)].text;
  switch (reason.kind) {
    case SaveFailure::write_error:
      return std::string(text) + " (" + errno_name(reason.err) + ")";
    case SaveFailure::other:
      return reason.message;
    default:
      return std::string(text);
  }
}

std::string errno_name(int err) {
  // The values a write, a flush, a rename or a close into a folder can end
  // with; the others are shown by number.
#define PF_ERRNO(e) {e, #e}
  static const std::pair<int, const char*> kNames[] = {
      PF_ERRNO(EPERM),     PF_ERRNO(ENOENT),    PF_ERRNO(EINTR),     PF_ERRNO(EIO),
      PF_ERRNO(ENXIO),     PF_ERRNO(EBADF),     PF_ERRNO(EAGAIN),    PF_ERRNO(ENOMEM),
      PF_ERRNO(EACCES),    PF_ERRNO(EFAULT),    PF_ERRNO(EBUSY),     PF_ERRNO(EEXIST),
      PF_ERRNO(EXDEV),     PF_ERRNO(ENODEV),    PF_ERRNO(ENOTDIR),   PF_ERRNO(EISDIR),
      PF_ERRNO(EINVAL),    PF_ERRNO(ENFILE),    PF_ERRNO(EMFILE),    PF_ERRNO(ETXTBSY),
      PF_ERRNO(EFBIG),     PF_ERRNO(ENOSPC),    PF_ERRNO(ESPIPE),    PF_ERRNO(EROFS),
      PF_ERRNO(EMLINK),    PF_ERRNO(EPIPE),     PF_ERRNO(ENAMETOOLONG), PF_ERRNO(ENOSYS),
      PF_ERRNO(ELOOP),     PF_ERRNO(EOVERFLOW), PF_ERRNO(EILSEQ),    PF_ERRNO(ENOTSUP),
      PF_ERRNO(ENOTCONN),  PF_ERRNO(ETIMEDOUT), PF_ERRNO(ESTALE),    PF_ERRNO(EDQUOT),
      PF_ERRNO(ECANCELED),
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
      PF_ERRNO(EOPNOTSUPP),
#endif
#ifdef EREMOTEIO
      PF_ERRNO(EREMOTEIO),
#endif
#ifdef ENOMEDIUM
      PF_ERRNO(ENOMEDIUM),
#endif
  };
#undef PF_ERRNO
  for (const auto& [value, name] : kNames) {
    if (value == err) return name;
  }
  return "errno " + std::to_string(err);
}

// ------------------------------------------------------------- destination

struct Destination::Folder {
  std::string name;
  Fd fd;
  std::size_t max_name = 255;
  std::int64_t max_file = -1;  // largest file its filesystem holds; -1: no known limit
  RenameWay way = RenameWay::noreplace;
  // Per wanted name, the first number not known to be taken: plain names
  // are only ever taken during a run; incomplete names come free again
  // when their file gets its plain name.
  std::map<std::string, std::int64_t> next_plain;
  std::map<std::string, std::int64_t> next_incomplete;
};

Destination::Destination(const std::string& path, SaveCalls calls)
    : calls_(std::move(calls)), path_(path) {
  dest_ = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest_.get() < 0) throw_errno(path);
#if defined(__linux__)
  if (calls_.flush_way == FlushWay::filesystem && !filesystem_flush_reaches(dest_.get())) {
    calls_.flush_way = FlushWay::each_file;
  }
#endif
  if (calls_.flush_way == FlushWay::filesystem) {
    batch_fd_ = Fd(::openat(dest_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (batch_fd_.get() < 0) throw_errno(path);
  }
}

Destination::~Destination() {
  // A batch being named uses this object.
  if (flushing_.valid()) flushing_.wait();
  for (Pending& p : pending_) (void)p.file.fd.close(calls_.close);
}

int Destination::folder(const std::string& type) {
  std::lock_guard<std::mutex> g(names_lock_);
  if (auto it = types_.find(type); it != types_.end()) return it->second->fd.get();
  const std::string path = path_ + "/" + type;
  const bool made = calls_.mkdir_at(dest_.get(), type.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) throw_errno(path);
  // Whether it was there or has just been made: another writer in the
  // destination may have put a link or a folder of its own in its place.
  Fd fd(::openat(dest_.get(), type.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A file (ENOTDIR) or a link (ELOOP; ENOTDIR on some systems) of that name.
    throw_errno(path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(path);
  // A folder of another user could have its files taken away by that user.
  if (st.st_uid != 0 && st.st_uid != invoking_uid()) {
    throw OsError(EPERM, path + " (Ordner eines anderen Benutzers)");
  }
  if (made) give_to_user_fd(fd.get());
  auto f = std::make_unique<Folder>();
  f->name = type;
  f->fd = std::move(fd);
  const long max = ::fpathconf(f->fd.get(), _PC_NAME_MAX);
  f->max_name = max > 16 ? static_cast<std::size_t>(max) : 255;
  f->max_file = calls_.file_size_limit ? calls_.file_size_limit(f->fd.get()) : -1;
  const int dir = f->fd.get();
  types_.emplace(type, std::move(f));
  return dir;
}

Destination::Folder& Destination::folder_of(int dir) {
  for (auto& [type, f] : types_) {
    if (f->fd.get() == dir) return *f;
  }
  throw std::invalid_argument("not a folder of this destination");
}

NewFile Destination::create(int dir, const std::string& name, std::int64_t size) {
  std::lock_guard<std::mutex> g(names_lock_);
  Folder& f = folder_of(dir);
  if (f.max_file >= 0 && size > f.max_file) throw OsError(EFBIG, f.name + "/" + name);
  std::vector<std::string> names = {safe_file_name(name, f.max_name)};
  for (const std::string& p : plainer_names(names[0])) names.push_back(safe_file_name(p, f.max_name));
  int refused = EINVAL;
  for (const std::string& wanted : names) {
    std::int64_t& next = f.next_incomplete[wanted];
    for (std::int64_t k = next; k < next + kMaxNameTries; ++k) {
      const std::string cand = incomplete_name(wanted, k, f.max_name);
      const int fd = calls_.open_at(dir, cand.c_str(), kCreateFlags, kFileMode);
      if (fd >= 0) {
        next = k + 1;
        NewFile out;
        out.dir = dir;
        out.fd = Fd(fd);
        out.name = cand;
        out.wanted = wanted;
        out.k = k;
        give_to_user_fd(fd);
        return out;
      }
      if (errno == EEXIST) continue;
      if (!name_refused(errno)) throw_errno(f.name + "/" + cand);
      refused = errno;
      break;
    }
  }
  throw OsError(refused, f.name + "/" + name);
}

void Destination::settle_later(NewFile file, bool whole) {
#if defined(__linux__)
  // The write-back of a large file starts now, so that the flush of its
  // batch finds little left to wait for.
  if (file.size >= EARLY_WRITEBACK_BYTES) {
    (void)::sync_file_range(file.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
#endif
  Pending p;
  // A flush of the filesystem needs no descriptor of the file.
  if (calls_.flush_way == FlushWay::filesystem) p.err = file.fd.close(calls_.close);
  pending_bytes_ += file.size;
  p.file = std::move(file);
  p.whole = whole;
  pending_.push_back(std::move(p));
}

std::vector<SavedFile> Destination::settle() {
  std::vector<SavedFile> out = wait_flushing();
  std::vector<SavedFile> rest = settle_first(pending_.size());
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::vector<SavedFile> Destination::settle_older() {
  if (calls_.flush_way == FlushWay::filesystem) {
    if (pending_.size() < SETTLE_FS_FILES && pending_bytes_ < SETTLE_BYTES) return {};
    // At most one batch is flushed beside the copy.
    std::vector<SavedFile> out = wait_flushing();
    std::vector<Pending> files = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    Fd fd(::openat(dest_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      // No descriptor for the next batch: this one is flushed here.
      std::vector<SavedFile> now = flush_and_name(std::move(files), batch_fd_.get());
      out.insert(out.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
      return out;
    }
    std::swap(fd, batch_fd_);
    auto shared_files = std::make_shared<std::vector<Pending>>(std::move(files));
    auto shared_fd = std::make_shared<Fd>(std::move(fd));
    try {
      flushing_ = std::async(std::launch::async, [this, shared_files, shared_fd] {
        return flush_and_name(std::move(*shared_files), shared_fd->get());
      });
    } catch (const std::system_error&) {
      // No thread: flushed here.
      std::vector<SavedFile> now = flush_and_name(std::move(*shared_files), shared_fd->get());
      out.insert(out.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    }
    return out;
  }
  if (pending_.size() < 2 * SETTLE_FILES && pending_bytes_ < 2 * SETTLE_BYTES) return {};
  // Keep the newest files while they stay within one batch.
  std::size_t keep = 0;
  std::int64_t kept_bytes = 0;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (keep + 1 > SETTLE_FILES || kept_bytes + it->file.size > SETTLE_BYTES) break;
    ++keep;
    kept_bytes += it->file.size;
  }
  return settle_first(pending_.size() - keep);
}

std::vector<SavedFile> Destination::wait_flushing() {
  if (!flushing_.valid()) return {};
  return flushing_.get();
}

std::vector<SavedFile> Destination::settle_first(std::size_t n) {
  n = std::min(n, pending_.size());
  if (n == 0) return {};
  std::vector<Pending> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pending_bytes_ -= pending_[i].file.size;
    files.push_back(std::move(pending_[i]));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return flush_and_name(std::move(files), batch_fd_.get() >= 0 ? batch_fd_.get() : dest_.get());
}

std::vector<SavedFile> Destination::flush_and_name(std::vector<Pending> files, int fs_fd) {
  std::vector<SavedFile> out;
  auto failed = [] { return errno != 0 ? errno : EIO; };

  // First every file's data onto the destination; no file of the batch is
  // named before that has answered.
  int batch_err = 0;
  if (calls_.flush_way == FlushWay::filesystem) {
    const bool any = std::any_of(files.begin(), files.end(), [](const Pending& p) { return p.err == 0; });
    if (any && calls_.flush_filesystem(fs_fd) != 0) batch_err = failed();
  } else {
    int last = -1;
    for (Pending& p : files) {
      if (calls_.flush(p.file.fd.get()) != 0) {
        p.err = failed();
      } else {
        last = p.file.fd.get();
      }
    }
    if (calls_.flush_way == FlushWay::each_file_then_drive && last >= 0 &&
        calls_.flush_drive(last) != 0) {
      const int err = failed();
      if (!no_drive_flush(err)) batch_err = err;
    }
    for (Pending& p : files) {
      const int closed = p.file.fd.close(calls_.close);
      if (p.err == 0) p.err = closed;
    }
  }

  // Then the names.
  for (Pending& p : files) {
    SavedFile s;
    s.name = p.file.name;
    s.err = p.err != 0 ? p.err : batch_err;
    if (s.err == 0 && p.whole) {
      try {
        std::lock_guard<std::mutex> g(names_lock_);
        s.name = name_whole_locked(p.file.dir, p.file.name, p.file.wanted);
        s.whole = true;
        // Its incomplete name is free again for the next file of that name.
        std::int64_t& inc = folder_of(p.file.dir).next_incomplete[p.file.wanted];
        inc = std::min(inc, p.file.k);
      } catch (const OsError& e) {
        s.err = e.err();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void Destination::discard(NewFile& file) {
  struct stat mine;
  struct stat there;
  const bool ours = ::fstat(file.fd.get(), &mine) == 0 &&
                    ::fstatat(file.dir, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                    mine.st_dev == there.st_dev && mine.st_ino == there.st_ino && S_ISREG(there.st_mode);
  if (ours) (void)::unlinkat(file.dir, file.name.c_str(), 0);
  (void)file.fd.close(calls_.close);
}

void Destination::flush_names() {
  std::lock_guard<std::mutex> g(names_lock_);
  if (calls_.flush_way == FlushWay::filesystem) {
    (void)calls_.flush_filesystem(dest_.get());
    return;
  }
  // A folder's own flush writes its entries.
  for (auto& [type, f] : types_) (void)calls_.flush(f->fd.get());
  if (calls_.flush_way == FlushWay::each_file_then_drive && !types_.empty()) {
    (void)calls_.flush_drive(types_.begin()->second->fd.get());
  }
}

bool Destination::try_name(Folder& f, const std::string& from, const std::string& cand) {
  const int dir = f.fd.get();
  for (;;) {
    switch (f.way) {
      case RenameWay::noreplace:
        if (calls_.rename_noreplace(dir, from.c_str(), cand.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        if (!no_such_rename(errno)) throw_errno(f.name + "/" + cand);
        f.way = RenameWay::link;
        break;
      case RenameWay::link:
        // A new link never replaces; then the incomplete name goes.
        if (calls_.link_at(dir, from.c_str(), cand.c_str()) == 0) {
          ::unlinkat(dir, from.c_str(), 0);
          return true;
        }
        if (errno == EEXIST) return false;
        if (!no_links(errno)) throw_errno(f.name + "/" + cand);
        f.way = RenameWay::reserve;
        break;
      case RenameWay::reserve: {
        // The plain name is taken by an empty file of our own, which only
        // then is renamed over.
        struct stat mine;
        {
          Fd held(calls_.open_at(dir, cand.c_str(), kCreateFlags, kFileMode));
          if (held.get() < 0) {
            if (errno == EEXIST) return false;
            throw_errno(f.name + "/" + cand);
          }
          if (::fstat(held.get(), &mine) != 0) throw_errno(f.name + "/" + cand);
          (void)held.close();
        }
        // Still our own empty placeholder right before the rename: an entry
        // another writer has put there meanwhile is left as it is. (Between
        // this test and the rename remains a short window.)
        auto still_ours = [&] {
          struct stat there;
          return ::fstatat(dir, cand.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(there.st_mode) && there.st_dev == mine.st_dev &&
                 there.st_ino == mine.st_ino && there.st_size == 0;
        };
        if (!still_ours()) return false;
        if (calls_.rename_over(dir, from.c_str(), cand.c_str()) == 0) return true;
        const int err = errno;
        if (still_ours()) ::unlinkat(dir, cand.c_str(), 0);
        throw OsError(err, f.name + "/" + cand);
      }
    }
  }
}

std::string Destination::name_whole(int dir, const std::string& from, const std::string& wanted) {
  std::lock_guard<std::mutex> g(names_lock_);
  return name_whole_locked(dir, from, wanted);
}

std::string Destination::name_whole_locked(int dir, const std::string& from, const std::string& wanted) {
  Folder& f = folder_of(dir);
  // The incomplete name was taken, but the plain one may not be (a name
  // reserved on the destination): then a plainer one.
  std::vector<std::string> names = {wanted};
  for (const std::string& p : plainer_names(wanted)) names.push_back(safe_file_name(p, f.max_name));
  int refused = EINVAL;
  for (const std::string& name : names) {
    std::int64_t& next = f.next_plain[name];
    try {
      for (std::int64_t k = next; k < next + kMaxNameTries; ++k) {
        const std::string cand = numbered_name(name, k, f.max_name);
        if (!try_name(f, from, cand)) continue;
        next = k + 1;
        return cand;
      }
      throw OsError(EEXIST, f.name + "/" + name);
    } catch (const OsError& e) {
      if (!name_refused(e.err())) throw;
      refused = e.err();
    }
  }
  throw OsError(refused, f.name + "/" + wanted);
}

}  // namespace pixelfund::app
