// Compiled by the macOS check only (run.sh adds it): the values that the
// prelude and the stand-in headers give Apple's constants, pinned to those
// of Apple's headers and manual pages, so that a change to the check cannot
// shift them unnoticed.
#include <fcntl.h>
#include <libproc.h>
#include <sandbox.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/disk.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/types.h>

// <sys/socket.h>
static_assert(SO_NOSIGPIPE == 0x1022);
static_assert(MSG_NOSIGNAL == 0x80000);

// <sys/resource.h> (through <libproc.h>) and <sandbox.h>
static_assert(RUSAGE_INFO_V4 == 4);
static_assert(SANDBOX_NAMED == 0x0001);

// <fcntl.h>
static_assert(F_RDADVISE == 44);
static_assert(F_RDAHEAD == 45);
static_assert(F_NOCACHE == 48);
static_assert(F_GETPATH == 50);
static_assert(F_FULLFSYNC == 51);

// <spawn.h>
static_assert(POSIX_SPAWN_SETEXEC == 0x0040);
static_assert(POSIX_SPAWN_START_SUSPENDED == 0x0080);
static_assert(POSIX_SPAWN_CLOEXEC_DEFAULT == 0x4000);

// <stdio.h>
static_assert(RENAME_SWAP == 0x2);
static_assert(RENAME_EXCL == 0x4);

// <sys/disk.h>: _IO('d', 21), _IOR('d', 24, uint32_t), _IOR('d', 25, uint64_t).
static_assert(DKIOCEJECT == 0x20006415UL);
static_assert(DKIOCGETBLOCKSIZE == 0x40046418UL);
static_assert(DKIOCGETBLOCKCOUNT == 0x40086419UL);
static_assert(DKIOCGETMAXBYTECOUNTREAD == 0x40086446UL);

// <sys/mount.h>
static_assert(MFSTYPENAMELEN == 16);
static_assert(MNAMELEN == 1024);
static_assert(MNT_WAIT == 1);
static_assert(MNT_NOWAIT == 2);
static_assert(MNT_RDONLY == 0x1);
static_assert(MNT_NOEXEC == 0x4);
static_assert(MNT_LOCAL == 0x1000);
static_assert(MNT_ROOTFS == 0x4000);

// <sys/types.h>: an 8-bit major and a 24-bit minor number.
static_assert(makedev(1, 2) == 0x01000002);
static_assert(major(0x0e000005) == 14 && minor(0x0e000005) == 5);
