// Root test, the user who started the program before its restart with
// administrator rights, the start folder of file dialogs and handing
// written files back to that user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "media/startup.h"  // InvokingUser, the start-up state holding ORIG_USER

namespace pixelfund {

// True exactly when the effective user id is 0.
bool is_root();

// The invoking user from the first of SUDO_UID, PKEXEC_UID, PIXELFUND_UID
// that consists of decimal digits only (and fits a user id), with gid and
// home from the password database; without a database entry the gid is
// SUDO_GID when it is all digits, else the uid, and home is none. None when
// no variable qualifies. Reads the process environment.
std::optional<InvokingUser> original_user();

// The same with the environment and the password database supplied.
struct PasswdEntry {
  std::uint32_t gid = 0;
  std::string home;
};
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
using PasswdLookup = std::function<std::optional<PasswdEntry>(std::uint32_t uid)>;
std::optional<InvokingUser> original_user(const EnvLookup& env, const PasswdLookup& passwd);

// ORIG_USER as start-up computes it: `original` is called only when `root`.
std::optional<InvokingUser> compute_orig_user(
    bool root, const std::function<std::optional<InvokingUser>()>& original);

// The value fixed at start (startup().ORIG_USER).
const std::optional<InvokingUser>& ORIG_USER();

// Start folder of the file dialogs: ORIG_USER's home when it names an
// existing folder, else the process's own home ($HOME, else the password
// database's entry for the real user id).
std::string user_home();

// Gives `path` to ORIG_USER (uid and gid); does nothing when ORIG_USER is
// none. A symbolic link is never followed: a link put in place of the path
// gets the new owner itself, never the file it points to. Every operating
// system error is ignored.
void give_to_user(const std::string& path);
// The same for a file or folder the caller holds open.
void give_to_user_fd(int fd);

}  // namespace pixelfund
