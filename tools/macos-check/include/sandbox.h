// Stand-in for the macOS header of the same name (macOS check): entering
// one of the system's named sandbox profiles, as sandbox_init(3) documents
// it. Apple marks these calls deprecated; so does the stand-in, so that a
// caller must say it uses them knowingly.
#pragma once

#include <stdint.h>

extern "C" {
// Profile names for sandbox_init with SANDBOX_NAMED.
extern const char kSBXProfileNoInternet[] __attribute__((deprecated));
extern const char kSBXProfileNoNetwork[] __attribute__((deprecated));
extern const char kSBXProfileNoWrite[] __attribute__((deprecated));
extern const char kSBXProfileNoWriteExceptTemporary[] __attribute__((deprecated));
extern const char kSBXProfilePureComputation[] __attribute__((deprecated));

#define SANDBOX_NAMED 0x0001

// Puts the calling process into `profile`; 0 on success, else -1 with a
// message in *errorbuf that sandbox_free_error releases.
int sandbox_init(const char* profile, uint64_t flags, char** errorbuf) __attribute__((deprecated));
void sandbox_free_error(char* errorbuf) __attribute__((deprecated));
}
