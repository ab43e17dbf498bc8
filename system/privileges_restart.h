// Restarting the program with administrator rights: the argument vector of
// the restart, the shell script that runs it through sudo, and the pkexec
// command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/command.h"

namespace pixelfund {

// The program always runs as its own executable file.
bool is_frozen();

// Absolute path of the running program file: the path the operating system
// reports for the running process first, argument 0 (made absolute against
// the working folder) only when that is missing or no executable regular
// file. When neither qualifies, argument 0 made absolute.
std::string running_executable();
// The same decision over given candidates (os_path may be empty).
std::string running_executable_from(const std::string& os_path,
                                    const std::string& argv0,
                                    const std::string& cwd);

// `path` made absolute against `cwd` and normalised lexically: repeated
// slashes and "." dropped, ".." taken back, no trailing slash; symbolic links
// are not resolved.
std::string absolute_path(const std::string& path, const std::string& cwd);

// { running_executable(), "--elevated" }.
std::vector<std::string> relaunch_tokens();

// Quoting for a POSIX shell: unchanged when made only of ASCII letters,
// digits and %+,-./:=@_ ; '' for the empty text; else in single quotes with
// every ' written as '"'"'.
std::string shell_quote(std::string_view text);

// The six lines of the restart script.
std::string admin_script_text(std::uint32_t real_uid,
                              const std::vector<std::string>& tokens,
                              const std::string& script_path);

// Folder for temporary files ($TMPDIR when set, else /tmp).
std::string temp_folder();

// Writes a new restart script "pixelfund-admin-XXXXXX.command" into the
// temporary folder (created exclusively, mode 0600 while written, then
// 0755) and returns its path. Raises OsError for any file-system error.
std::string macos_admin_command_file();
// The same into `folder` with the given tokens and user id (for tests).
std::string write_admin_command_file(const std::string& folder,
                                     const std::vector<std::string>& tokens,
                                     std::uint32_t real_uid);

// The restart through pkexec and env: { pkexec, env, DISPLAY=…, XAUTHORITY=…,
// LANG=…, LC_ALL=… (those set), tokens… }; none when pkexec is not on PATH.
// A program path with "=" (which env would take as a setting) is started
// through { "/bin/sh", "-c", "exec \"$0\" \"$@\"" } before the tokens.
std::optional<std::vector<std::string>> elevate_command();

using Environment = std::map<std::string, std::string>;
// The same over a given environment (PATH and HOME are taken from it) and
// tokens.
std::optional<std::vector<std::string>> elevate_command_for(
    const Environment& env, const std::vector<std::string>& tokens);

// The command that opens `script` in a terminal window: on macOS
// open -a Terminal SCRIPT; elsewhere the desktop's terminal emulator,
// x-terminal-emulator -e SCRIPT.
std::vector<std::string> terminal_command(const std::string& script);
// Runs a terminal command (time-out 20 s), the program looked up in
// `search_path`. A terminal emulator that is still running after a short
// wait has opened its window and is left running (result `detached`).
CommandResult open_terminal(const std::vector<std::string>& argv,
                            const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

}  // namespace pixelfund
