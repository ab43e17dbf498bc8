// Stand-in for the macOS header of the same name (macOS check): the
// resource usage of another process, as documented in proc_pid_rusage's
// declaration (the struct and its flavours are those of <sys/resource.h>,
// which the prelude declares).
#pragma once

#include <sys/resource.h>

extern "C" {
// Fills the rusage_info_v<flavor> struct at *buffer; 0 on success, -1 with
// errno set otherwise.
int proc_pid_rusage(int pid, int flavor, rusage_info_t* buffer);
}
