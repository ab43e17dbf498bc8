// Stand-in for the macOS header of the same name (macOS check): the disk
// device requests of ioctl(2) as documented for the disk driver, in the BSD
// encoding of a request that reads a result (not the Linux one of this
// machine's <sys/ioctl.h>).
#pragma once

#include <stdint.h>
#include <sys/ioctl.h>

// Out-direction request: 0x40000000, the size of the result in bits 16..28,
// the group letter in bits 8..15 and the number in bits 0..7.
#define PIXELFUND_BSD_IOR(group, num, type) \
  (0x40000000UL | ((sizeof(type) & 0x1fffUL) << 16) | ((unsigned long)(group) << 8) | (num))

#define DKIOCEJECT 0x20006415UL  // no argument
#define DKIOCGETBLOCKSIZE PIXELFUND_BSD_IOR('d', 24, uint32_t)
#define DKIOCGETBLOCKCOUNT PIXELFUND_BSD_IOR('d', 25, uint64_t)
#define DKIOCISWRITABLE PIXELFUND_BSD_IOR('d', 29, uint32_t)
#define DKIOCGETMAXBLOCKCOUNTREAD PIXELFUND_BSD_IOR('d', 64, uint64_t)
#define DKIOCGETMAXBYTECOUNTREAD PIXELFUND_BSD_IOR('d', 70, uint64_t)
#define DKIOCGETPHYSICALBLOCKSIZE PIXELFUND_BSD_IOR('d', 77, uint32_t)
