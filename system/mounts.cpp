#include "system/mounts.h"

#include <algorithm>
#include <cerrno>

#include "media/errors.h"

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/ucred.h>
#else
#include <mntent.h>
#include <stdio.h>
#endif

namespace pixelfund {

#ifdef __APPLE__

// getfsstat into a buffer of this call's own: getmntinfo hands out one that
// its next call overwrites, also a call in another thread (the scan
// worker's deleted-state check and the window's drive list read the table
// at the same time).
std::optional<std::vector<MountRecord>> system_mounts() {
  constexpr int kMaxMounts = 4096;
  int count = ::getfsstat(nullptr, 0, MNT_NOWAIT);
  if (count < 0) throw_errno("getfsstat");
  std::vector<struct statfs> buf;
  for (int round = 0;; ++round) {
    // Room for filesystems mounted since the count; a copy that fills the
    // buffer may have been cut short, so it is taken again, larger.
    buf.resize(static_cast<std::size_t>(std::min(count, kMaxMounts)) + 8);
    int n = ::getfsstat(buf.data(), static_cast<int>(buf.size() * sizeof(struct statfs)), MNT_NOWAIT);
    if (n < 0) throw_errno("getfsstat");
    if (static_cast<std::size_t>(n) < buf.size() || round == 2) {
      buf.resize(std::min(buf.size(), static_cast<std::size_t>(n)));
      break;
    }
    count = n * 2;
  }
  std::vector<MountRecord> out;
  out.reserve(buf.size());
  for (const auto& fs : buf) out.push_back({fs.f_mntfromname, fs.f_mntonname, fs.f_fstypename});
  return out;
}

#else

// /proc/self/mounts through getmntent, which decodes the kernel's octal
// escapes (\040 blank, \011 tab, \012 newline, \134 backslash).
std::optional<std::vector<MountRecord>> system_mounts() {
  FILE* f = setmntent("/proc/self/mounts", "re");  // close-on-exec
  if (!f) {
    if (errno == ENOENT) return std::nullopt;  // no /proc: no mount list here
    throw_errno("/proc/self/mounts");
  }
  std::vector<MountRecord> out;
  struct mntent ent;
  char buf[16384];
  errno = 0;
  while (getmntent_r(f, &ent, buf, sizeof buf)) {
    out.push_back({ent.mnt_fsname ? ent.mnt_fsname : "",
                   ent.mnt_dir ? ent.mnt_dir : "",
                   ent.mnt_type ? ent.mnt_type : ""});
  }
  int err = ferror(f) ? errno : 0;
  endmntent(f);
  if (err) throw OsError(err, "/proc/self/mounts");
  return out;
}

#endif

}  // namespace pixelfund
