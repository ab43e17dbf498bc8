// Included before every source by the macOS check (run.sh): the headers of
// this machine's C and C++ libraries, then everything in them that a Mac
// build does not have made unusable, then the few names that macOS has in
// its standard headers and this machine's do not.
//
// The libraries are read first so that the poisoned names below may still
// appear in their own declarations; every later use is an error.
#pragma once

#include <bits/stdc++.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// --- the C library: glibc -----------------------------------------------
// A Mac has no glibc: code that asks for it must take its other branch.
#undef __GLIBC__
#undef __GLIBC_MINOR__
#undef __GNU_LIBRARY__

// Flags that exist only on Linux lose their definition, as on a Mac: a
// feature test (#ifdef O_DIRECT) sees them missing, a use is an undeclared
// name. (The disk requests BLKGETSIZE64 and so on come only from
// <linux/fs.h>, which stops the compile.)
#undef O_PATH
#undef O_DIRECT
#undef O_NOATIME
#undef O_TMPFILE
#undef O_LARGEFILE
#undef RTLD_DEEPBIND
#undef SIGRTMIN
#undef SIGRTMAX

// Socket and pipe flags a Mac lacks. They are poisoned besides: a feature
// test of them (#ifdef SOCK_CLOEXEC) is an error too, so a branch for the
// Mac is always chosen by the platform and is compiled here.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef F_SETPIPE_SZ
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK F_SETPIPE_SZ

// Descriptors, files and processes.
#pragma GCC poison pipe2 dup3 accept4 execvpe syncfs gettid
#pragma GCC poison getresuid getresgid setresuid setresgid
#pragma GCC poison get_current_dir_name canonicalize_file_name secure_getenv
#pragma GCC poison posix_fadvise posix_fallocate fallocate readahead
#pragma GCC poison sync_file_range copy_file_range vmsplice memfd_create
#pragma GCC poison open64 lseek64 pread64 pwrite64 ftruncate64 off64_t
#pragma GCC poison stat64 fstat64 lstat64 statx
// The nanosecond times of struct stat. A Mac names them st_mtimespec and
// so on: these become the glibc members here, defined before the poison so
// that their expansion passes.
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
#define st_birthtimespec st_ctim
#pragma GCC poison st_atim st_mtim st_ctim

// The loader.
#pragma GCC poison dlinfo dlmopen dlvsym Dl_serinfo Dl_serpath
#pragma GCC poison RTLD_DI_SERINFO RTLD_DI_SERINFOSIZE RTLD_DI_LINKMAP RTLD_DI_ORIGIN

// The mount table of <mntent.h>: getmntinfo/getfsstat on a Mac.
#pragma GCC poison getmntent getmntent_r setmntent endmntent addmntent hasmntopt

// Strings, signals, threads.
#pragma GCC poison mempcpy rawmemchr memrchr strchrnul
#pragma GCC poison program_invocation_name program_invocation_short_name
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue
#pragma GCC poison pthread_getattr_np pthread_tryjoin_np pthread_timedjoin_np
#pragma GCC poison pthread_setaffinity_np pthread_getaffinity_np
#pragma GCC poison sched_setaffinity sched_getaffinity

// --- the C++ library: what Xcode 14's libc++ (the newest for macOS 12)
// lacks of the C++20 library that this machine's libstdc++ has.
#pragma GCC poison make_unique_for_overwrite make_shared_for_overwrite allocate_shared_for_overwrite
#pragma GCC poison jthread stop_token stop_source stop_callback
#pragma GCC poison source_location atomic_ref pmr
#pragma GCC poison osyncstream wosyncstream basic_osyncstream basic_syncbuf

// --- what macOS has in its standard headers -----------------------------

// <sys/types.h>: device numbers, an 8-bit major and a 24-bit minor number.
#define major(dev) (static_cast<int32_t>((static_cast<uint32_t>(dev) >> 24) & 0xffU))
#define minor(dev) (static_cast<int32_t>(static_cast<uint32_t>(dev) & 0xffffffU))
#define makedev(ma, mi) (static_cast<dev_t>((static_cast<uint32_t>(ma) << 24) | static_cast<uint32_t>(mi)))

// <sys/socket.h>: no SIGPIPE for a write to a closed connection, for the
// socket (a socket option) or for one call (a send flag, Linux' value
// replaced).
#define SO_NOSIGPIPE 0x1022
#undef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0x80000

// <fcntl.h>: the commands that stand in for O_DIRECT, posix_fadvise and
// fsync to the platter.
#define F_RDAHEAD 45
#define F_RDADVISE 44
#define F_NOCACHE 48
#define F_GETPATH 50
#define F_FULLFSYNC 51
struct radvisory {
  off_t ra_offset;
  int ra_count;
};

// <spawn.h>: Apple's flags of posix_spawnattr_setflags (only the started
// program's standard descriptors and those of the file actions stay open
// with POSIX_SPAWN_CLOEXEC_DEFAULT).
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* actions, int fd);

// <stdio.h>: renaming without replacing.
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
extern "C" int renamex_np(const char* from, const char* to, unsigned int flags);
extern "C" int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);

// <sys/resource.h>: a process's resource usage in the flavour of
// proc_pid_rusage (<libproc.h>); the fields up to the physical footprint,
// in Apple's order.
#define RUSAGE_INFO_V4 4
typedef void* rusage_info_t;
struct rusage_info_v4 {
  uint8_t ri_uuid[16];
  uint64_t ri_user_time;
  uint64_t ri_system_time;
  uint64_t ri_pkg_idle_wkups;
  uint64_t ri_interrupt_wkups;
  uint64_t ri_pageins;
  uint64_t ri_wired_size;
  uint64_t ri_resident_size;
  uint64_t ri_phys_footprint;
  uint64_t ri_proc_start_abstime;
  uint64_t ri_proc_exit_abstime;
};

// <stdlib.h> and <string.h>.
extern "C" char* devname(dev_t dev, mode_t type);
extern "C" char* devname_r(dev_t dev, mode_t type, char* buf, int len);
extern "C" const char* getprogname(void);
extern "C" void setprogname(const char* name);
extern "C" size_t strlcpy(char* dst, const char* src, size_t size);
extern "C" size_t strlcat(char* dst, const char* src, size_t size);
