/*
 * Determines which user started the program before it gained administrator rights, and hands files
 * back to that user. A uid comes from environment variables, and the password database adds gid
 * and home. Both sources are passed in as functions, so the selection logic also runs on supplied
 * data. user_home and the two give_to_user functions use the result held in startup() instead of
 * evaluating the sudo or pkexec variables again.
 */
#include "system/privileges.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pixelfund {
namespace {

// A non-empty text of decimal digits only whose value is a valid id (the
// all-ones value is "no id" to chown and is refused as well).
std::optional<std::uint32_t> parse_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is below 2^32 before the next multiplication and cannot wrap,
    // however long the text is: "4294967294" passes, "4294967295" is refused.
    if (v >= 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> real_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Doubles the buffer on ERANGE, for at most eight attempts: starting at 16384 bytes, the last one
// has 2 MiB. The strings in pw point into buf, so the home is copied out before returning.
std::optional<PasswdEntry> real_passwd(std::uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return std::nullopt;  // no entry, or no database
    return PasswdEntry{static_cast<std::uint32_t>(pw.pw_gid),
                       pw.pw_dir ? pw.pw_dir : ""};
  }
  return std::nullopt;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool is_root() {
#if defined(_WIN32)
  return false;
#else
  return ::geteuid() == 0;
#endif
}

std::optional<InvokingUser> original_user(const EnvLookup& env, const PasswdLookup& passwd) {
  std::optional<std::uint32_t> uid;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID", "PIXELFUND_UID"}) {
    // A variable that is set but malformed does not end the search: SUDO_UID "abc" with PKEXEC_UID
    // "1000" gives 1000.
    uid = parse_id(env(name));
    if (uid) break;  // the later variables are not read
  }
  if (!uid) return std::nullopt;
  if (auto pw = passwd(*uid)) return InvokingUser{*uid, pw->gid, pw->home};
  auto gid = parse_id(env("SUDO_GID"));
  return InvokingUser{*uid, gid ? *gid : *uid, std::nullopt};
}

std::optional<InvokingUser> original_user() {
  return original_user(real_env, real_passwd);
}

std::optional<InvokingUser> compute_orig_user(
    bool root, const std::function<std::optional<InvokingUser>()>& original) {
  if (!root) return std::nullopt;
  return original();
}

const std::optional<InvokingUser>& ORIG_USER() { return startup().ORIG_USER; }

std::string user_home() {
  const auto& user = ORIG_USER();
  // Only this home is checked for existence; the fallbacks below are returned as they are.
  if (user && user->home && !user->home->empty() && is_dir(*user->home))
    return *user->home;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto pw = real_passwd(static_cast<std::uint32_t>(::getuid())); pw && !pw->home.empty())
    return pw->home;
  return "/";
}

void give_to_user(const std::string& path) {
  const auto& user = ORIG_USER();
  if (!user) return;
  // Never follows a final symbolic link; errors are ignored on purpose.
  (void)::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(user->uid),
                   static_cast<gid_t>(user->gid), AT_SYMLINK_NOFOLLOW);
}

void give_to_user_fd(int fd) {
  const auto& user = ORIG_USER();
  if (!user || fd < 0) return;
  (void)::fchown(fd, static_cast<uid_t>(user->uid), static_cast<gid_t>(user->gid));
}

}  // namespace pixelfund
