// Runner for external commands: the one place of the program that starts a
// process. A command is an argument vector started directly (posix_spawn,
// never a shell) from a fixed list of system folders; its standard output and
// standard error are captured, it inherits no descriptor but these and its
// standard input, and a command still running at its time-out is killed and
// counts as failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixelfund {

// Folders searched for a program named without "/". Never the inherited
// PATH: started through sudo the program runs as root with the user's PATH,
// whose first folders (or an empty entry, the working folder) the user may
// be able to write to.
inline constexpr std::string_view COMMAND_SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

struct CommandResult {
  // True when the command was started, ended on its own before the time-out
  // and was reaped; exit_status / signal are valid only then.
  bool ran = false;
  // True when the time-out expired and the command was killed.
  bool timed_out = false;
  // True when the command was still running when the runner stopped
  // waiting for it and was left running (CommandOptions::detach_after).
  bool detached = false;
  // True when the program was not found (nothing was started).
  bool not_found = false;
  // Exit status when it exited normally, -1 otherwise.
  int exit_status = -1;
  // Number of the signal that ended it, 0 when it exited normally.
  int term_signal = 0;
  // Captured standard output and standard error (raw bytes).
  std::string out;
  std::string err;
  // When the command failed to run (could not be started, timed out, could
  // not be waited for, output could not be read): a readable error text.
  // A command that could not be waited for (the system reaped it, as it does
  // when SIGCHLD is ignored) is never sent a signal afterwards: its process
  // id may already belong to another process.
  std::string error;

  // Ran and exited with status 0.
  bool success() const { return ran && term_signal == 0 && exit_status == 0; }
};

struct CommandOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Bytes sent to the command's standard input (it then sees end of file);
  // without it standard input is /dev/null.
  std::optional<std::string> input;
  // Largest number of bytes kept of each output stream; the rest is read
  // and dropped so the command never blocks on a full pipe.
  size_t max_output = 64u * 1024u * 1024u;
  // Extra environment entries ("NAME=value") added to the current
  // environment (an entry with an existing name replaces it).
  std::vector<std::string> env;
  // Colon-separated folders searched for argv[0] when it holds no "/";
  // relative and empty entries are skipped. Tests put stand-in tools in a
  // folder of their own here.
  std::string search_path{COMMAND_SEARCH_PATH};
  // When set: a command still running after this long is left running
  // (result `detached`, not killed, reaped in the background). Its standard
  // output then goes to /dev/null and its error output to a file of its own,
  // read when it ends within the wait, so a command left running never
  // writes into a pipe nobody reads. For programs that open a window and
  // stay (a terminal emulator).
  std::optional<std::chrono::milliseconds> detach_after;
};

// Runs argv[0] (searched in options.search_path when it holds no "/", as
// given otherwise) with the arguments argv[1..]. Never throws for a failure
// of the command itself: every failure is reported in the result (ran ==
// false and error set). Throws std::invalid_argument only for an empty argv.
CommandResult run_command(const std::vector<std::string>& argv,
                          const CommandOptions& options = {});

// Shorthand with only a time-out.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout);

// Text of a run that did not succeed, for messages: the error text when it
// did not run, else trimmed standard error, else trimmed standard output,
// else "Exit status N" / "Signal N".
std::string command_failure_text(const CommandResult& result);

// Full path of `name` found as an executable regular file in the absolute
// folders of `path_list` (colon-separated), or none.
std::optional<std::string> which(const std::string& name, const std::string& path_list);

// Text with leading and trailing white space (blank, tab, CR, LF, FF, VT)
// removed.
std::string trim_space(const std::string& s);

}  // namespace pixelfund
