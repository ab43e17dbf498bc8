// Test helpers that run standard tools (ImageMagick, vips, heif-enc, mkfs,
// ...) to make fixtures at test time.
#pragma once

#include <string>
#include <vector>

namespace pixelfund::testing {

// Full path of a program found on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// A pipe whose two ends are closed on exec (fds[0] the reading end);
// false, with errno set, when it cannot be made.
bool cloexec_pipe(int fds[2]);

// Runs argv (no shell), standard output and error captured into *output when
// given; returns the exit status, or -1 when it could not start or died.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace pixelfund::testing
