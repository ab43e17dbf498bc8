#include "system/mounts.h"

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

std::optional<std::vector<MountRecord>> system_mounts() {
  struct statfs* list = nullptr;
  int n = getmntinfo(&list, MNT_NOWAIT);
  if (n <= 0) throw_errno("getmntinfo");
  std::vector<MountRecord> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out.push_back({list[i].f_mntfromname, list[i].f_mntonname, list[i].f_fstypename});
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
