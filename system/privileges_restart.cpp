/*
 * Prepares and launches a second copy of the program with administrator rights. find_admin_route
 * picks the tool, write_restart_script turns it into a shell script in a fresh private folder, and
 * terminal_command with open_terminal runs that script where a password can be typed. The two
 * sides communicate through files in that folder: the script creates "started" and, on failure,
 * "failed", while the new copy gets the path of "ready" from its environment and creates it with
 * announce_admin_start. elevate_command is a separate route that calls pkexec directly, without
 * script or sign files.
 */
#include "system/privileges_restart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "media/errors.h"
#include "media/startup.h"
#include "system/command.h"

// Declared outside the namespace so that it names the C library's variable.
extern char** environ;

namespace pixelfund {
namespace {

constexpr const char* ADMIN_MESSAGE =
    "Pixelfund startet mit Administratorrechten. Bitte Passwort eingeben "
    "(die Eingabe bleibt unsichtbar).";

// Falls back to "/" on any error other than a short buffer, for instance when the working folder
// was deleted, so callers get a path they can join to.
std::string current_dir() {
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

// Path of the running program as the operating system reports it, or "".
std::string os_executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  // This call has no buffer and only stores the needed size, which includes the terminating NUL;
  // the resize after the second call cuts that off.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  // The path may hold symbolic links and ".." (it is the path the program
  // was started by): dropping ".." lexically after a link would name
  // another file. realpath resolves it as the system does.
  if (char* real = ::realpath(buf.c_str(), nullptr)) {
    // realpath allocated the text with malloc, so it is copied and then freed here.
    std::string resolved = real;
    std::free(real);
    return resolved;
  }
  return buf;
#else
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink adds no NUL and cuts long paths without an error. A result that fills the buffer
    // exactly may therefore be incomplete and is read again with twice the room.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
#endif
}

// Argument 0: from the command line the start-up recorded, else from the
// kernel's copy of it.
std::string argument_zero() {
  const auto& argv = startup().argv;
  if (!argv.empty()) return argv[0];
#ifndef __APPLE__
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // The kernel separates the arguments with NUL bytes, so reading up to the first one gives
  // argument 0, blanks and newlines included.
  if (in) std::getline(in, arg0, '\0');
  return arg0;
#else
  return "";
#endif
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // Folders can carry the execute bit too, hence the regular file test. access checks against the
  // real user id, not the effective one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A list of allowed characters: a byte not named here, such as a blank, "$" or part of a UTF-8
// sequence, makes shell_quote put the whole text in quotes.
bool is_safe_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '%': case '+': case ',': case '-': case '.':
    case '/': case ':': case '=': case '@': case '_':
      return true;
    default:
      return false;
  }
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void write_all(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop continues at the first unwritten byte;
    // an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string home_of(const Environment& env) {
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

bool is_frozen() { return true; }

// Works on the text alone and does not look at the file system, so symbolic links stay unresolved.
// "/a/./b/../c" gives "/a/c", "x" with cwd "/w" gives "/w/x", and ".." at the root is dropped.
std::string absolute_path(const std::string& path, const std::string& cwd) {
  std::string full = (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= full.size()) {
    std::size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string running_executable_from(const std::string& os_path, const std::string& argv0,
                                    const std::string& cwd) {
  // The operating system's own path comes first: a relative argument 0
  // joined to the working folder could name another program.
  for (const std::string* cand : {&os_path, &argv0}) {
    if (cand->empty()) continue;
    std::string abs = absolute_path(*cand, cwd);
    if (is_executable_file(abs)) return abs;
  }
  // Neither candidate is an executable file: the path is returned unchecked, and with an empty
  // argument 0 it is the working folder itself.
  return absolute_path(argv0, cwd);
}

std::string running_executable() {
  return running_executable_from(os_executable_path(), argument_zero(), current_dir());
}

std::vector<std::string> relaunch_tokens() { return {running_executable(), "--elevated"}; }

std::string shell_quote(std::string_view text) {
  // Without the quotes an empty argument would vanish when the shell splits the line.
  if (text.empty()) return "''";
  bool safe = true;
  for (unsigned char c : text) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes. The quoted part is closed, the quote
    // added in double quotes, and a new part opened: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += "'";
  return out;
}

const char* admin_tool_name(AdminTool tool) {
  switch (tool) {
    case AdminTool::sudo: return "sudo";
    case AdminTool::su: return "su";
    case AdminTool::pkexec: return "pkexec";
  }
  return "sudo";
}

// The order is the preference: su is used only when sudo is not found on search_path, pkexec only
// when both are missing.
std::optional<AdminRoute> find_admin_route(const std::string& search_path) {
  for (AdminTool tool : {AdminTool::sudo, AdminTool::su, AdminTool::pkexec})
    if (auto prog = which(admin_tool_name(tool), search_path)) return AdminRoute{tool, *prog};
  return std::nullopt;
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins
  }
  return env;
}

// Only composes the names; nothing is created on disk.
RestartFiles restart_files_in(const std::string& folder) {
  return {folder, join_path(folder, "pixelfund-admin.command"), join_path(folder, "started"),
          join_path(folder, "ready"), join_path(folder, "failed")};
}

// The files go first because rmdir removes only an empty folder. Files that do not exist are no
// problem, as the results are ignored.
void remove_restart_files(const RestartFiles& files) {
  for (const std::string* p : {&files.script, &files.started, &files.ready, &files.failed})
    if (!p->empty()) ::unlink(p->c_str());
  if (!files.folder.empty()) ::rmdir(files.folder.c_str());
}

// PIXELFUND_UID matters most for su, which sets neither SUDO_UID nor PKEXEC_UID: original_user
// reads it as the last of the three. PIXELFUND_READY is picked up by take_admin_ready_path in the
// new copy.
std::vector<std::string> restart_settings(std::uint32_t real_uid, const RestartFiles& files,
                                          const Environment& env) {
  std::vector<std::string> out{"PIXELFUND_UID=" + std::to_string(real_uid),
                               "PIXELFUND_READY=" + files.ready};
  for (const char* name : {"TK_LIBRARY", "TCL_LIBRARY"})
    if (auto it = env.find(name); it != env.end() && !it->second.empty())
      out.push_back(std::string(name) + "=" + it->second);
  return out;
}

namespace {

// sudo and env take every leading argument with "=" as a setting: a program
// path with "=" goes to a shell as its $0 instead.
void append_program(std::vector<std::string>& argv, const std::vector<std::string>& tokens) {
  // For "/opt/a=b/app --elevated" the shell gets the program as $0 and "--elevated" as "$@", and
  // exec replaces the shell with the program. Only the first token needs the test, since arguments
  // after the program are not read as settings.
  if (!tokens.empty() && tokens[0].find('=') != std::string::npos)
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  argv.insert(argv.end(), tokens.begin(), tokens.end());
}

// Quotes each word by itself, so a shell that reads the line gets back exactly the same argument
// list.
std::string joined_quoted(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += shell_quote(a);
  }
  return out;
}

std::string env_program(const Environment& env) {
  auto path_it = env.find("PATH");
  std::string path_list = path_it != env.end() ? path_it->second : "/bin:/usr/bin";
  auto prog = which("env", path_list);
  return prog ? *prog : "/usr/bin/env";
}

// env's settings for a program started through pkexec, which keeps none of
// the caller's: the display, its authority file and the language.
std::vector<std::string> display_settings(const Environment& env) {
  Environment copy = env;
  if (!copy.count("XAUTHORITY")) {
    // pkexec sets HOME to root's home, where the caller's default authority file would not be
    // found. So its full path is passed, but only if the file exists.
    std::string xauth = join_path(home_of(copy), ".Xauthority");
    struct stat st;
    if (::stat(xauth.c_str(), &st) == 0) copy["XAUTHORITY"] = xauth;
  }
  std::vector<std::string> out;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "LANG", "LC_ALL"})
    if (auto it = copy.find(name); it != copy.end()) out.push_back(std::string(name) + "=" + it->second);
  return out;
}

}  // namespace

// Builds the argument list for each tool. sudo accepts NAME=value words itself, as in "sudo
// PIXELFUND_UID=1000 ... program --elevated"; su and pkexec do not, so env is put in front to
// apply them.
std::vector<std::string> restart_command(const AdminRoute& route,
                                         const std::vector<std::string>& settings,
                                         const std::vector<std::string>& tokens,
                                         const Environment& env) {
  std::vector<std::string> argv{route.program};
  switch (route.tool) {
    case AdminTool::sudo:
      argv.insert(argv.end(), settings.begin(), settings.end());
      append_program(argv, tokens);
      break;
    case AdminTool::su: {
      // su runs one command text in root's shell; su keeps the display
      // settings of the caller.
      std::vector<std::string> inner{env_program(env)};
      inner.insert(inner.end(), settings.begin(), settings.end());
      append_program(inner, tokens);
      // The inner command is quoted here for root's shell. restart_script_text quotes this text
      // once more for the script's own shell, and each shell strips one layer.
      argv.insert(argv.end(), {"root", "-c", joined_quoted(inner)});
      break;
    }
    case AdminTool::pkexec: {
      argv.push_back(env_program(env));
      for (const auto& s : display_settings(env)) argv.push_back(s);
      argv.insert(argv.end(), settings.begin(), settings.end());
      append_program(argv, tokens);
      break;
    }
  }
  return argv;
}

// The script creates "started", runs the command and judges success by the "ready" file, not by
// the exit status. If "ready" is missing it records the failure and waits for a key; in both cases
// it then cleans up and exits with the command's status.
std::string restart_script_text(const AdminRoute& route, const std::vector<std::string>& command,
                                const RestartFiles& files) {
  // These are quoted for direct use. Inside the trap text they are quoted a second time, because
  // the shell parses that text again when the signal arrives.
  const std::string started = shell_quote(files.started);
  const std::string ready = shell_quote(files.ready);
  const std::string failed = shell_quote(files.failed);
  const std::string tool = admin_tool_name(route.tool);
  std::string s;
  s += "#!/bin/sh\n";
  s += ": > " + started + "\n";
  s += "clear\n";
  s += "echo " + shell_quote(ADMIN_MESSAGE) + "\n";
  s += "echo\n";
  // A terminal window closed before the program came up.
  s += "trap " +
       shell_quote("[ -e " + ready + " ] || echo hup > " + failed + "; rm -f " +
                   shell_quote(files.script) + "; exit 129") +
       " HUP\n";
  s += joined_quoted(command) + "\n";
  // Must directly follow the command, since the test on the next line overwrites $?.
  s += "status=$?\n";
  // A program that came up and later ended with an error has left "ready" behind, so it is not
  // reported as a failed start.
  s += "if [ ! -e " + ready + " ]; then\n";
  s += "  echo \"$status\" > " + failed + "\n";
  s += "  rm -f " + shell_quote(files.script) + "\n";
  s += "  echo\n";
  s += "  echo " +
       shell_quote("Pixelfund wurde nicht mit Administratorrechten gestartet (" + tool +
                   " endete mit Status ") +
       "\"$status\"" + shell_quote(").") + "\n";
  s += "  echo " + shell_quote("Das Programmfenster bleibt geöffnet, die Funde bleiben erhalten.") + "\n";
  s += "  printf '%s' " + shell_quote("Weiter mit einer beliebigen Taste … ") + "\n";
  // Saves the terminal settings, then turns off line mode and echo so that dd returns after a
  // single key without Enter. They are put back only if saving worked.
  s += "  saved=$(stty -g 2>/dev/null)\n";
  s += "  stty -icanon -echo min 1 time 0 2>/dev/null\n";
  s += "  dd bs=1 count=1 >/dev/null 2>&1\n";
  s += "  [ -n \"$saved\" ] && stty \"$saved\" 2>/dev/null\n";
  s += "  echo\n";
  s += "fi\n";
  // Runs after the wait for a key, so "failed" can be read only until the user presses one.
  s += "rm -f " + shell_quote(files.script) + " " + started + " " + ready + " " + failed + "\n";
  s += "rmdir " + shell_quote(files.folder) + " 2>/dev/null\n";
  s += "exit \"$status\"\n";
  return s;
}

std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  // Made absolute because the script, and the paths written into it, are used from a terminal
  // whose working folder may be another.
  if (dir && *dir) return absolute_path(dir, current_dir());
  return "/tmp";
}

RestartFiles write_restart_script_in(const std::string& folder, const AdminRoute& route,
                                     const std::vector<std::string>& tokens,
                                     std::uint32_t real_uid, const Environment& env) {
  // A new folder that only this user can enter: nobody else can put a sign
  // or a link where the window and the administrator copy look.
  std::string dir = join_path(folder, "pixelfund-admin-XXXXXX");
  // mkdtemp replaces the X's inside dir itself, so dir holds the real name afterwards. The folder
  // gets mode 0700.
  if (!::mkdtemp(dir.data())) throw_errno(dir);
  RestartFiles files = restart_files_in(dir);
  // From here on the folder exists, so any failure removes it with its contents before the error
  // is passed on.
  try {
    // A new file only (O_EXCL), readable and writable by its owner alone.
    int fd = ::open(files.script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(files.script);
    try {
      std::vector<std::string> command =
          restart_command(route, restart_settings(real_uid, files, env), tokens, env);
      write_all(fd, restart_script_text(route, command, files), files.script);
      // The mode is set on the descriptor, so it always reaches this file.
      if (::fchmod(fd, 0755) != 0) throw_errno(files.script);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Outside the inner try, so a failing close is not followed by a second close of the same
    // descriptor. The result is checked because a write error may only show up here.
    if (::close(fd) != 0) throw_errno(files.script);
  } catch (...) {
    remove_restart_files(files);
    throw;
  }
  return files;
}

RestartFiles write_restart_script(const AdminRoute& route) {
  return write_restart_script_in(temp_folder(), route, relaunch_tokens(),
                                  static_cast<std::uint32_t>(::getuid()), process_environment());
}

// Can give the path only once: the variable is removed, even when empty, so programs started later
// do not inherit it. The value is copied first, because unsetenv may invalidate the pointer from
// getenv.
std::optional<std::string> take_admin_ready_path() {
  const char* v = std::getenv("PIXELFUND_READY");
  if (!v) return std::nullopt;
  std::string path = v;
  ::unsetenv("PIXELFUND_READY");
  if (path.empty()) return std::nullopt;
  return path;
}

bool announce_admin_start(const std::string& path) {
  // The file stays empty, as its existence is the whole message. With O_EXCL a second call for the
  // same path returns false. Root owns the file, yet the script can delete it because the folder
  // belongs to the user.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::vector<std::string>> elevate_command_for(
    const Environment& env, const std::vector<std::string>& tokens) {
  auto path_it = env.find("PATH");
  std::string path_list = path_it != env.end() ? path_it->second : "/bin:/usr/bin";
  auto pkexec = which("pkexec", path_list);
  if (!pkexec) return std::nullopt;
  // No settings are needed for the user id: pkexec sets PKEXEC_UID, which original_user reads.
  return restart_command({AdminTool::pkexec, *pkexec}, {}, tokens, env);
}

std::optional<std::vector<std::string>> elevate_command() {
  return elevate_command_for(process_environment(), relaunch_tokens());
}

}  // namespace pixelfund

namespace pixelfund {

std::vector<std::string> terminal_command(const std::string& script) {
#if defined(__APPLE__)
  return {"open", "-a", "Terminal", script};
#else
  // The script is handed to /bin/sh as an argument, so this route does not depend on its execute
  // bit.
  return {"x-terminal-emulator", "-e", "/bin/sh", script};
#endif
}

CommandResult open_terminal(const std::vector<std::string>& argv, const std::string& search_path) {
  CommandOptions opts;
  opts.timeout = std::chrono::seconds(20);
  opts.search_path = search_path;
#if !defined(__APPLE__)
  // A terminal emulator runs until its window closes, and with it the
  // restarted program: it is left running once it has not failed at once.
  opts.detach_after = std::chrono::seconds(2);
#endif
  return run_command(argv, opts);
}

}  // namespace pixelfund
