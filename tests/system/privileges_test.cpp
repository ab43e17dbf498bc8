/*
 * Checks how the user who started the program is found when it runs as root, and what is then done
 * for that user: choosing a home folder and handing over files. The lookup tests feed in-memory
 * maps through two callbacks, so they need no real accounts; one test goes through the process
 * environment instead. The home and ownership tests place a user in a StartupOverride and then
 * call functions that take no user argument, so the override must be alive during those calls.
 * Tests that really change owners are skipped unless the effective uid is 0.
 */
#include "system/privileges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the environment and the password database. Both callbacks capture this, so the
// object has to outlive them and stay where it is; the tests keep it as a local for the whole
// call. They read the maps at call time, so entries may be filled in at any point before that.
struct FakeWorld {
  Env env;
  std::map<std::uint32_t, PasswdEntry> passwd;
  std::vector<std::string> env_reads;

  EnvLookup env_lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      // Logged before the lookup, so reading a variable that is not set leaves a trace as well.
      // The tests that forbid a read depend on this.
      env_reads.push_back(name);
      auto it = env.find(name);
      // Unset gives nullopt, while a variable set to nothing gives an empty string; the tables
      // below use both.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  PasswdLookup passwd_lookup() {
    return [this](std::uint32_t uid) -> std::optional<PasswdEntry> {
      auto it = passwd.find(uid);
      if (it == passwd.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The search order is SUDO_UID, PKEXEC_UID, PIXELFUND_UID. A value that does not qualify is passed
// over and does not end the search: "501x" gives way to 502. Leading zeros are read as decimal, so
// "007" is 7, and "0" is a valid answer. The limit lies at 4294967294, because 4294967295 is the
// uid -1, which chown takes as "leave unchanged".
TEST(OriginalUser, FirstVariableOfDigitsOnlyDecides) {
  struct Case {
    Env env;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"SUDO_UID", ""}, {"PKEXEC_UID", "1000"}}, 1000u},
      {{{"SUDO_UID", "501x"}, {"PIXELFUND_UID", "502"}}, 502u},
      {{{"SUDO_UID", " 501"}, {"PIXELFUND_UID", "502"}}, 502u},
      {{{"SUDO_UID", "+501"}, {"PIXELFUND_UID", "502"}}, 502u},
      {{{"SUDO_UID", "-1"}}, std::nullopt},
      {{{"SUDO_UID", "007"}}, 7u},
      {{{"SUDO_UID", "10"}, {"PKEXEC_UID", "20"}, {"PIXELFUND_UID", "30"}}, 10u},
      {{{"PKEXEC_UID", "abc"}, {"PIXELFUND_UID", "30"}}, 30u},
      {{{"SUDO_UID", "0"}}, 0u},
      // Too large for a user id: does not qualify.
      {{{"SUDO_UID", "4294967295"}, {"PKEXEC_UID", "99999999999999999999"}}, std::nullopt},
      {{{"SUDO_UID", "4294967294"}}, 4294967294u},
      // Only the three variables name the user.
      {{{"SUDO_GID", "20"}, {"USER", "anna"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    w.env = c.env;
    auto user = original_user(w.env_lookup(), w.passwd_lookup());
    // ASSERT leaves the test on a mismatch, so *c.uid below is not dereferenced when it is empty.
    ASSERT_EQ(user.has_value(), c.uid.has_value()) << ::testing::PrintToString(c.env);
    if (user) {
      EXPECT_EQ(user->uid, *c.uid) << ::testing::PrintToString(c.env);
    }
  }
}

TEST(OriginalUser, LaterVariablesAreNotReadOnceOneQualifies) {
  FakeWorld w;
  w.env = {{"SUDO_UID", "501"}, {"PKEXEC_UID", "1"}};
  // The entry is needed for the exact log below: without it the group would have to come from
  // SUDO_GID, and that read would be logged too.
  w.passwd[501] = {20, "/Users/anna"};
  auto user = original_user(w.env_lookup(), w.passwd_lookup());
  ASSERT_TRUE(user);
  EXPECT_EQ(w.env_reads, std::vector<std::string>{"SUDO_UID"});
}

// The group has three sources in falling order: the password entry, SUDO_GID, and at last the uid
// itself. User 501 gets 20 from the entry although SUDO_GID says 77; user 600 has no entry and
// gets SUDO_GID, or 600 without it. A home comes from the entry alone.
TEST(OriginalUser, GroupAndHomeFromPasswordDatabaseElseSudoGid) {
  FakeWorld w;
  w.passwd[501] = {20, "/Users/anna"};
  w.env = {{"SUDO_UID", "501"}, {"SUDO_GID", "77"}};
  EXPECT_EQ(original_user(w.env_lookup(), w.passwd_lookup()),
            (InvokingUser{501, 20, std::string("/Users/anna")}));

  struct Case {
    Env env;
    InvokingUser want;
  };
  // No case here has a password entry. "staff" and the empty string count as no SUDO_GID at all,
  // and "0022" is decimal 22, not octal 18.
  const std::vector<Case> cases = {
      {{{"SUDO_UID", "600"}, {"SUDO_GID", "20"}}, {600, 20, std::nullopt}},
      {{{"SUDO_UID", "600"}}, {600, 600, std::nullopt}},
      {{{"SUDO_UID", "600"}, {"SUDO_GID", "staff"}}, {600, 600, std::nullopt}},
      {{{"SUDO_UID", "600"}, {"SUDO_GID", ""}}, {600, 600, std::nullopt}},
      // SUDO_GID counts whichever variable gave the uid.
      {{{"PIXELFUND_UID", "601"}, {"SUDO_GID", "21"}}, {601, 21, std::nullopt}},
      {{{"PKEXEC_UID", "602"}, {"SUDO_GID", "0022"}}, {602, 22, std::nullopt}},
  };
  for (const auto& c : cases) {
    FakeWorld v;
    v.env = c.env;
    EXPECT_EQ(original_user(v.env_lookup(), v.passwd_lookup()), c.want)
        << ::testing::PrintToString(c.env);
  }
}

TEST(OriginalUser, NotRootNeverReadsTheEnvironment) {
  FakeWorld w;
  w.env = {{"SUDO_UID", "501"}};
  // Counts runs of the callback itself, so a call that happened to read no variable would show up
  // too.
  int calls = 0;
  auto orig = compute_orig_user(false, [&] {
    ++calls;
    return original_user(w.env_lookup(), w.passwd_lookup());
  });
  EXPECT_FALSE(orig);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(w.env_reads.empty());

  // Same variables, only the flag differs: the empty result above therefore came from the flag and
  // not from a missing user.
  auto as_root = compute_orig_user(true, [&] { return original_user(w.env_lookup(), w.passwd_lookup()); });
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->uid, 501u);
  // Root without any user variable: none.
  FakeWorld empty;
  EXPECT_FALSE(compute_orig_user(true, [&] { return original_user(empty.env_lookup(), empty.passwd_lookup()); }));
}

// The real environment and password database: uid 0 is in every database.
TEST(OriginalUser, ReadsProcessEnvironment) {
  // The optional keeps "unset" apart from "set but empty", so that the restore loop can bring back
  // either one.
  std::map<std::string, std::optional<std::string>> saved;
  // All four are cleared first, otherwise a test run that is itself started through sudo would
  // bring its own ids into the results.
  for (const char* n : {"SUDO_UID", "PKEXEC_UID", "PIXELFUND_UID", "SUDO_GID"}) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(n);
  }
  ::setenv("SUDO_UID", "0", 1);
  auto user = original_user();
  ::setenv("SUDO_UID", "x", 1);
  ::setenv("PIXELFUND_UID", "4000000000", 1);  // assumed to have no entry
  ::setenv("SUDO_GID", "31", 1);
  // "x" does not qualify and PKEXEC_UID is unset, so PIXELFUND_UID decides. Its value lies above
  // the signed 32-bit range, and with no entry the group comes from SUDO_GID.
  auto stranger = original_user();
  // Restore before the first assertion: a failing ASSERT returns at once and would leave the
  // changed variables to later tests.
  for (auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->gid, 0u);
  // This shows that the real database was read. Gid 0 alone would also result from falling back to
  // the uid.
  EXPECT_TRUE(user->home.has_value());
  EXPECT_EQ(stranger, (InvokingUser{4000000000u, 31, std::nullopt}));
}

TEST(IsRoot, FollowsEffectiveUserId) { EXPECT_EQ(is_root(), ::geteuid() == 0); }

// Points HOME at a fresh folder, so that a fallback to HOME can be told from a path taken from the
// invoking user. HOME belongs to the whole process, hence TearDown puts the old value back or
// unsets it.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    own_home_ = dir_.file("own");
    ::mkdir(own_home_.c_str(), 0755);
    ::setenv("HOME", own_home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // Fills in the invoking user and leaves the other fields of the state at their defaults.
  static StartupState with_user(std::optional<InvokingUser> u) {
    StartupState s;
    s.ORIG_USER = std::move(u);
    return s;
  }
  testing::TempDir dir_;
  std::string own_home_;
  std::optional<std::string> saved_home_;
};

// The user's home wins if it leads to a folder. A link to a folder qualifies and is returned as
// the link's own path, not resolved. No home, an empty one, a plain file or a missing path all
// fall back to HOME.
TEST_F(HomeTest, InvokingUsersHomeOnlyWhenItIsAnExistingFolder) {
  std::string anna = dir_.file("anna");
  ::mkdir(anna.c_str(), 0755);
  std::string file = dir_.file("plain");
  testing::write_file(file, testing::to_bytes("x"));
  std::string link = dir_.file("link-to-anna");
  ASSERT_EQ(::symlink(anna.c_str(), link.c_str()), 0);

  struct Case {
    std::optional<InvokingUser> user;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, own_home_},
      {InvokingUser{501, 20, anna}, anna},
      {InvokingUser{501, 20, link}, link},
      {InvokingUser{501, 20, std::nullopt}, own_home_},
      {InvokingUser{501, 20, std::string()}, own_home_},
      {InvokingUser{501, 20, file}, own_home_},
      {InvokingUser{501, 20, dir_.file("gone")}, own_home_},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so every case runs under its own user.
    StartupOverride state(with_user(c.user));
    EXPECT_EQ(user_home(), c.want) << ::testing::PrintToString(c.user ? c.user->home : std::nullopt);
  }
}

// The path depends on the account running the test, so only "not empty" and "not the old HOME" can
// be checked.
TEST_F(HomeTest, WithoutHomeVariableThePasswordDatabaseAnswers) {
  ::unsetenv("HOME");
  StartupOverride state(with_user(std::nullopt));
  std::string home = user_home();
  EXPECT_FALSE(home.empty());
  EXPECT_NE(home, own_home_);
}

class GiveToUserTest : public HomeTest {};

// With follow set to false a symbolic link reports its own owner instead of its target's. A failed
// call gives uid -1, so a missing file cannot pass for one owned by root, uid 0.
uid_t owner_of(const std::string& path, bool follow = true) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(GiveToUserTest, ChangesOwnerAndGroupOfFilesAndFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  std::string file = dir_.file("IMG_0001.JPG");
  std::string folder = dir_.file("JPG");
  testing::write_file(file, testing::to_bytes("jpeg"));
  ::mkdir(folder.c_str(), 0755);
  StartupState s;
  // Two different numbers, so that a swap of user and group would be noticed.
  s.ORIG_USER = InvokingUser{12345, 23456, std::nullopt};
  StartupOverride state(s);
  give_to_user(file);
  give_to_user(folder);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);

  std::string held = dir_.file("held");
  int fd = ::open(held.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Hands over the file through its open descriptor, without naming the path again.
  give_to_user_fd(fd);
  ::close(fd);
  EXPECT_EQ(owner_of(held), 12345u);
  // Vanished paths and bad descriptors are no error for the caller.
  give_to_user(dir_.file("vanished"));
  give_to_user_fd(-1);
}

// A link lies where a picture is expected and points to a file of root. The link itself must
// change hands while its target stays with uid 0, which is why the two owners are read in
// different ways.
TEST_F(GiveToUserTest, NeverFollowsASymbolicLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  std::string secret = dir_.file("secret");
  testing::write_file(secret, testing::to_bytes("root's file"));
  std::string swapped = dir_.file("IMG_0002.JPG");
  ASSERT_EQ(::symlink(secret.c_str(), swapped.c_str()), 0);
  StartupState s;
  s.ORIG_USER = InvokingUser{12345, 23456, std::nullopt};
  StartupOverride state(s);
  give_to_user(swapped);
  EXPECT_EQ(owner_of(secret), 0u);
  EXPECT_EQ(owner_of(swapped, false), 12345u);
}

TEST_F(GiveToUserTest, WithoutInvokingUserNothingChanges) {
  std::string file = dir_.file("f");
  testing::write_file(file, testing::to_bytes("x"));
  // Read from the file and not assumed, so the comparison holds for whichever account runs the
  // test.
  uid_t before = owner_of(file);
  StartupOverride state(with_user(std::nullopt));
  give_to_user(file);
  EXPECT_EQ(owner_of(file), before);
}

}  // namespace
}  // namespace pixelfund
