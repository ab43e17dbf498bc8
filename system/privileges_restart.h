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

// How the restart script gains administrator rights: sudo (the user's own
// password), su (root's password) or pkexec (the desktop's authentication
// agent), each by the full path of its program.
enum class AdminTool { sudo, su, pkexec };
struct AdminRoute {
  AdminTool tool = AdminTool::sudo;
  std::string program;
};
// "sudo", "su", "pkexec".
const char* admin_tool_name(AdminTool tool);
// The routes this system has, in the order they are offered: sudo, then
// pkexec (it needs no terminal), then su; each program found in the fixed
// `search_path`, never the caller's PATH.
std::vector<AdminRoute> find_admin_routes(
    const std::string& search_path = std::string(COMMAND_SEARCH_PATH));
// The first of them; none when the system has none.
std::optional<AdminRoute> find_admin_route(
    const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

using Environment = std::map<std::string, std::string>;
// The process environment (the first entry of a name wins).
Environment process_environment();

// The files of one restart, all in a folder of its own that only the user
// can enter: the script, and the signs the window and the script exchange.
// The script creates `started` when it runs and removes it at its end; it
// writes `failed` (the exit status of the route's program, or "hup" when
// its terminal was closed) when no administrator copy came up; the
// administrator copy creates `ready` once its window is built
// (PIXELFUND_READY names it); the window creates `watching` before it opens
// the terminal and removes it when it stops waiting. The folder is removed
// by the last of the script and the window.
struct RestartFiles {
  std::string folder;
  std::string script;
  std::string started;
  std::string ready;
  std::string failed;
  std::string watching;
};
// The files of a restart in `folder`.
RestartFiles restart_files_in(const std::string& folder);
// Removes the files and the folder; silent when they are gone.
void remove_restart_files(const RestartFiles& files);
// The window's sign that it waits (a new file); false when it cannot be made.
bool watch_restart_files(const RestartFiles& files);
// The window stops waiting: its sign goes, and when the script no longer
// runs (no `started`) the folder with everything in it.
void leave_restart_files(const RestartFiles& files);

// The settings the restarted program gets besides those its route sets:
// PIXELFUND_UID and PIXELFUND_READY. Nothing that names a place of code or
// scripts (TK_LIBRARY, TCL_LIBRARY, ...) is passed on.
std::vector<std::string> restart_settings(std::uint32_t real_uid, const RestartFiles& files);

// env by its full path in the fixed `search_path` (/usr/bin/env when it is
// not found there).
std::string env_program(const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

// The command of the restart as the script runs it, as an argument vector;
// every program by its full path (env from `search_path`): sudo with the
// settings and the relaunch tokens; su started by env with an empty
// environment (the language alone), given one shell command that runs env
// with the display settings, the settings and the tokens; pkexec through
// env with the display settings.
std::vector<std::string> restart_command(const AdminRoute& route,
                                         const std::vector<std::string>& settings,
                                         const std::vector<std::string>& tokens,
                                         const Environment& env,
                                         const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

// `text` with the German letters, dashes and quotes spelt in ASCII (ä ->
// ae, ß -> ss, – -> -, … -> ...), any other character outside ASCII as "?".
std::string ascii_spelling(std::string_view text);

// The restart script (POSIX shell): marks that it runs, shows the message
// and which password is asked for, runs `command`. When that ends with
// status 0 (the administrator copy is up: it has left the terminal), it
// says that the terminal may be closed. Otherwise it writes the status to
// `failed` where its folder still is, says so and waits for a key. Then it
// removes its files. Texts are spelt in ASCII where the locale's character
// set is not UTF-8.
std::string restart_script_text(const AdminRoute& route, const std::vector<std::string>& command,
                                const RestartFiles& files);

// Folder for temporary files ($TMPDIR when set, else /tmp).
std::string temp_folder();

// Writes a new restart script into a new folder
// "pixelfund-admin-XXXXXX" (mode 0700) in the temporary folder: the
// script "pixelfund-admin.command" is created exclusively, mode 0600 while
// written, then 0755. Raises OsError for any file-system error (and removes
// what it created).
RestartFiles write_restart_script(const AdminRoute& route);
// The same into `folder` with the given tokens, user id and environment.
RestartFiles write_restart_script_in(const std::string& folder, const AdminRoute& route,
                                     const std::vector<std::string>& tokens,
                                     std::uint32_t real_uid, const Environment& env);

// The file PIXELFUND_READY names, taken out of the environment so that no
// program started later sees it; none when it is not set. Called once at
// the window's start, before any thread of the window runs.
std::optional<std::string> take_admin_ready_path();
// The administrator copy's sign to the window that asked for it: creates
// `path` as a new file holding the copy's process id (an existing file or a
// link is left alone), then lets the copy leave its terminal
// (admin_copy_up). True when the file was created.
bool announce_admin_start(const std::string& path);

// The restart through pkexec and env: { pkexec, env, DISPLAY=…, XAUTHORITY=…,
// LANG=…, LC_ALL=… (those set), tokens… }; none when pkexec is missing.
// Both programs are looked up in the fixed system folders, never PATH.
// A program path with "=" (which env would take as a setting) is started
// through { "/bin/sh", "-c", "exec \"$0\" \"$@\"" } before the tokens.
std::optional<std::vector<std::string>> elevate_command();

// The same over a given environment (HOME is taken from it), tokens and
// folders to look the programs up in.
std::optional<std::vector<std::string>> elevate_command_for(
    const Environment& env, const std::vector<std::string>& tokens,
    const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

// The command that opens `script` in a terminal window: on macOS
// open -a Terminal SCRIPT; elsewhere the desktop's terminal emulator, which
// runs it through the shell (x-terminal-emulator -e /bin/sh SCRIPT), so a
// temporary folder mounted noexec does not stop it.
std::vector<std::string> terminal_command(const std::string& script);
// The script run without a terminal (pkexec asks in a window of its own):
// /bin/sh SCRIPT.
std::vector<std::string> script_command_without_terminal(const std::string& script);
// Runs a terminal command (time-out 20 s), the program looked up in
// `search_path`. A terminal emulator that is still running after a short
// wait has opened its window and is left running (result `detached`).
CommandResult open_terminal(const std::vector<std::string>& argv,
                            const std::string& search_path = std::string(COMMAND_SEARCH_PATH));

}  // namespace pixelfund
