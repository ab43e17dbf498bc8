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

extern char** environ;

namespace pixelfund {
namespace {

constexpr const char* ADMIN_MESSAGE =
    "Pixelfund startet mit Administratorrechten. Bitte Passwort eingeben "
    "(die Eingabe bleibt unsichtbar).";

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
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
#else
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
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
  if (in) std::getline(in, arg0, '\0');
  return arg0;
#else
  return "";
#endif
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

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
  return absolute_path(argv0, cwd);
}

std::string running_executable() {
  return running_executable_from(os_executable_path(), argument_zero(), current_dir());
}

std::vector<std::string> relaunch_tokens() { return {running_executable(), "--elevated"}; }

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (unsigned char c : text) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += "'";
  return out;
}

std::string admin_script_text(std::uint32_t real_uid, const std::vector<std::string>& tokens,
                              const std::string& script_path) {
  std::string command;
  for (const auto& t : tokens) {
    if (!command.empty()) command += ' ';
    command += shell_quote(t);
  }
  std::string s;
  s += "#!/bin/bash\n";
  s += "clear\n";
  s += "echo " + shell_quote(ADMIN_MESSAGE) + "\n";
  s += "echo\n";
  s += "sudo PIXELFUND_UID=" + std::to_string(real_uid) + " " + command + "\n";
  s += "rm -f " + shell_quote(script_path) + "\n";
  return s;
}

std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return absolute_path(dir, current_dir());
  return "/tmp";
}

std::string write_admin_command_file(const std::string& folder,
                                     const std::vector<std::string>& tokens,
                                     std::uint32_t real_uid) {
  static constexpr char SUFFIX[] = ".command";
  std::string path = join_path(folder, std::string("pixelfund-admin-XXXXXX") + SUFFIX);
  // A new file only (O_EXCL), readable and writable by its owner alone.
  int fd = ::mkostemps(path.data(), static_cast<int>(sizeof SUFFIX - 1), O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  try {
    write_all(fd, admin_script_text(real_uid, tokens, path), path);
    // The mode is set on the descriptor, so it always reaches this file.
    if (::fchmod(fd, 0755) != 0) throw_errno(path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno(path);
  return path;
}

std::string macos_admin_command_file() {
  return write_admin_command_file(temp_folder(), relaunch_tokens(),
                                  static_cast<std::uint32_t>(::getuid()));
}

std::optional<std::vector<std::string>> elevate_command_for(
    const Environment& env, const std::vector<std::string>& tokens) {
  auto path_it = env.find("PATH");
  std::string path_list = path_it != env.end() ? path_it->second : "/bin:/usr/bin";
  auto pkexec = which("pkexec", path_list);
  auto env_prog = which("env", path_list);
  if (!pkexec) return std::nullopt;

  Environment copy = env;
  if (!copy.count("XAUTHORITY")) {
    std::string xauth = join_path(home_of(copy), ".Xauthority");
    struct stat st;
    if (::stat(xauth.c_str(), &st) == 0) copy["XAUTHORITY"] = xauth;
  }
  std::vector<std::string> argv{*pkexec, env_prog ? *env_prog : "/usr/bin/env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "LANG", "LC_ALL"})
    if (auto it = copy.find(name); it != copy.end()) argv.push_back(std::string(name) + "=" + it->second);
  // env takes every leading argument with "=" as a setting, also after
  // "--": a program path with "=" goes to a shell as its $0 instead.
  if (!tokens.empty() && tokens[0].find('=') != std::string::npos)
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  argv.insert(argv.end(), tokens.begin(), tokens.end());
  return argv;
}

std::optional<std::vector<std::string>> elevate_command() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins
  }
  return elevate_command_for(env, relaunch_tokens());
}

}  // namespace pixelfund

namespace pixelfund {

std::vector<std::string> terminal_command(const std::string& script) {
#if defined(__APPLE__)
  return {"open", "-a", "Terminal", script};
#else
  return {"x-terminal-emulator", "-e", script};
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
