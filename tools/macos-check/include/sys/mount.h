// Stand-in for the macOS header of the same name (macOS check): the mount
// table and the filesystem statistics as documented in statfs(2),
// getfsstat(2) and getmntinfo(3), with the 64-bit-inode layout of
// struct statfs (the only one on current macOS). It replaces this
// machine's Linux <sys/mount.h> (mount(2) there) altogether.
#pragma once

#include <stdint.h>
#include <sys/param.h>
#include <sys/types.h>
#include <sys/ucred.h>

#define MFSNAMELEN 15
#define MFSTYPENAMELEN 16
#define MNAMELEN 1024

struct statfs {
  uint32_t f_bsize;   // fundamental block size
  int32_t f_iosize;   // optimal transfer size
  uint64_t f_blocks;  // blocks in the filesystem
  uint64_t f_bfree;   // free blocks
  uint64_t f_bavail;  // free blocks for unprivileged users
  uint64_t f_files;   // file nodes
  uint64_t f_ffree;   // free file nodes
  struct {
    int32_t val[2];
  } f_fsid;            // filesystem id
  uid_t f_owner;       // who mounted it
  uint32_t f_type;     // type number
  uint32_t f_flags;    // MNT_* flags
  uint32_t f_fssubtype;
  char f_fstypename[MFSTYPENAMELEN];  // "apfs", "msdos", "exfat" ...
  char f_mntonname[MNAMELEN];         // mount point
  char f_mntfromname[MNAMELEN];       // mounted device
  uint32_t f_flags_ext;
  uint32_t f_reserved[7];
};

// Flags of f_flags.
#define MNT_RDONLY 0x00000001
#define MNT_SYNCHRONOUS 0x00000002
#define MNT_NOEXEC 0x00000004
#define MNT_NOSUID 0x00000008
#define MNT_NODEV 0x00000010
#define MNT_UNION 0x00000020
#define MNT_ASYNC 0x00000040
#define MNT_LOCAL 0x00001000
#define MNT_QUOTA 0x00002000
#define MNT_ROOTFS 0x00004000
#define MNT_DOVOLFS 0x00008000
#define MNT_DONTBROWSE 0x00100000
#define MNT_IGNORE_OWNERSHIP 0x00200000
#define MNT_AUTOMOUNTED 0x00400000
#define MNT_JOURNALED 0x00800000
#define MNT_SNAPSHOT 0x40000000

// Modes of getfsstat and getmntinfo; flag of unmount.
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_DWAIT 4
#define MNT_FORCE 0x00080000

extern "C" {
int statfs(const char* path, struct statfs* buf);
int fstatfs(int fd, struct statfs* buf);
// Fills buf (bufsize bytes; null: only count) with the mounted
// filesystems; returns their number, or -1.
int getfsstat(struct statfs* buf, int bufsize, int mode);
// A table that the next call in any thread overwrites.
int getmntinfo(struct statfs** mntbufp, int mode);
// A table of the caller's own, to be released with free (macOS 13).
int getmntinfo_r_np(struct statfs** mntbufp, int mode);
int mount(const char* type, const char* dir, int flags, void* data);
int unmount(const char* dir, int flags);
}

// getmntinfo's table is shared by every thread of the process: the check
// lets no source use it.
#pragma GCC poison getmntinfo
