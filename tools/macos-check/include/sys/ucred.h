// Stand-in for the macOS header of the same name (macOS check): the
// exported form of a process's credentials.
#pragma once

#include <sys/types.h>

#define XUCRED_VERSION 0
#define PIXELFUND_XUCRED_NGROUPS 16

struct xucred {
  unsigned int cr_version;
  uid_t cr_uid;
  short cr_ngroups;
  gid_t cr_groups[PIXELFUND_XUCRED_NGROUPS];
};
