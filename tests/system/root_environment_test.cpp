/*
 * Checks which environment variable names count as choosing code, how their values split into
 * places, and which places count as root's own. The last test joins the three: it fills the real
 * process environment, calls drop_foreign_code_settings() once and compares what is left with the
 * names returned. The ownership cases need chown, so they run only as root; any other user gets
 * just the check on a folder of their own.
 */
#include "system/root_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(CodeSettings, NamesThatChooseCode) {
  for (const char* name : {"TCL_LIBRARY", "TK_LIBRARY", "TCLLIBPATH", "VIPSHOME", "LIBHEIF_PLUGIN_PATH",
                           "GCONV_PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "DYLD_INSERT_LIBRARIES",
                           "DYLD_LIBRARY_PATH", "GIO_EXTRA_MODULES"})
    EXPECT_TRUE(names_code(name)) << name;
  // Near misses: TK_LIBRARYX extends a listed name, XLD_PRELOAD contains one and TCL is only the
  // start of one, so a loose substring match fails here.
  for (const char* name : {"PATH", "HOME", "DISPLAY", "LANG", "PIXELFUND_UID", "SUDO_UID", "TK_LIBRARYX",
                           "XLD_PRELOAD", "TCL"})
    EXPECT_FALSE(names_code(name)) << name;
  // The empty entry between the two colons must survive the split, since it stands for a place of
  // its own.
  EXPECT_EQ(code_places("LD_LIBRARY_PATH", "/a::/b"), (Strings{"/a", "", "/b"}));
  // LD_PRELOAD splits at blanks as well as colons, so this mixed value gives three places.
  EXPECT_EQ(code_places("LD_PRELOAD", "/a/x.so /b/y.so:/c/z.so"), (Strings{"/a/x.so", "/b/y.so", "/c/z.so"}));
  EXPECT_EQ(code_places("TCLLIBPATH", " /a  /b "), (Strings{"/a", "/b"}));
  // A braced list element is not taken apart: the whole value, /c included, becomes one empty
  // place, which the next test shows is never root's.
  EXPECT_EQ(code_places("TCLLIBPATH", "{/a b} /c"), (Strings{""}));
  EXPECT_EQ(code_places("TK_LIBRARY", "/usr/share/tcltk/tk8.6"), (Strings{"/usr/share/tcltk/tk8.6"}));
}

TEST(CodeSettings, OnlyPlacesThatAreRootsOwnCount) {
  // The system's own folders: root's, written by no one else.
  EXPECT_TRUE(root_owned_place("/usr/lib"));
  EXPECT_TRUE(root_owned_place("/"));
  // A relative path depends on the working folder, so it is refused even where /usr/lib would
  // pass.
  EXPECT_FALSE(root_owned_place("usr/lib"));
  EXPECT_FALSE(root_owned_place(""));
  EXPECT_FALSE(root_owned_place("/no/such/folder"));
  testing::TempDir dir;
  const std::string mine = dir.file("lib");
  fs::create_directories(mine);
  ::chmod(mine.c_str(), 0755);
  if (::geteuid() != 0) {
    // A folder of this user's.
    EXPECT_FALSE(root_owned_place(mine));
    return;
  }
  // Root's folder below the sticky /tmp (or $TMPDIR) counts.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The folders above count too, so a $TMPDIR below some user's folder makes the remaining cases
  // impossible to set up.
  const bool parents_roots = root_owned_place(dir.path());
  if (!parents_roots) GTEST_SKIP() << "the temporary folder is not root's own here";
  EXPECT_TRUE(root_owned_place(mine));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::string sub = mine + "/tk8.6";
  const std::string link = dir.file("link");
  const std::vector<Case> cases = {
      {"writable by all", [&] { ::chmod(mine.c_str(), 0777); }},
      {"writable by the group", [&] { ::chmod(mine.c_str(), 0775); }},
      {"another user's", [&] { ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0); }},
      {"below a folder another user owns", [&] { ASSERT_EQ(::chown(dir.path().c_str(), 65534, 0), 0); }},
      {"below a folder all may write to", [&] { ::chmod(dir.path().c_str(), 0777); }},
  };
  // The cases alter only the two folders above sub, never sub itself, so a refusal must come from
  // checking the parents.
  fs::create_directories(sub);
  fs::create_symlink(sub, link);
  EXPECT_TRUE(root_owned_place(sub));
  EXPECT_TRUE(root_owned_place(link));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(mine.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::chown(mine.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    // Proves the reset undid the previous case, so that the refusal below is due to this spoil
    // alone.
    ASSERT_TRUE(root_owned_place(sub));
    c.spoil();
    EXPECT_FALSE(root_owned_place(sub));
    // Through a link of root's in root's folder: the place it resolves to
    // counts too.
    EXPECT_FALSE(root_owned_place(link));
  }
  // A sticky folder all may write to counts as a folder above (only root
  // can rename or remove what root owns in it), never as the place itself.
  ::chmod(mine.c_str(), 01777);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(mine.c_str(), 0, 0), 0);
  EXPECT_TRUE(root_owned_place(sub));
  EXPECT_FALSE(root_owned_place(mine));
  ::chmod(dir.path().c_str(), 0700);
}

TEST(CodeSettings, ForeignSettingsAreDroppedAndRootsOwnAreKept) {
  testing::TempDir dir;
  const std::string mine = dir.file("tk");
  fs::create_directories(mine);
  ::chmod(mine.c_str(), 0777);
  struct Setting {
    const char* name;
    std::string value;
    bool kept;
  };
  // The folder open to all is refused under any user. One foreign place drops the whole variable,
  // as in TCLLIBPATH, where /usr/lib alone would pass.
  const std::vector<Setting> settings = {
      {"TK_LIBRARY", mine, false},
      {"TCL_LIBRARY", "/usr/share/tcltk/no-such-folder", false},
      {"TCLLIBPATH", "/usr/lib " + mine, false},
      {"LD_LIBRARY_PATH", "/usr/lib:", false},  // the empty entry: the working folder
      {"LD_PRELOAD", mine + "/x.so", false},
      {"VIPSHOME", "", false},
      {"LIBHEIF_PLUGIN_PATH", "/usr/lib", true},
      {"GCONV_PATH", "/usr/lib:/usr/share", true},
      {"PIXELFUND_TEST_OTHER", mine, true},  // names no code
  };
  for (const auto& s : settings) ::setenv(s.name, s.value.c_str(), 1);
  Strings dropped = drop_foreign_code_settings();
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    // A null result means removed, not merely emptied, which matters for VIPSHOME, set to an empty
    // value above.
    const char* now = std::getenv(s.name);
    EXPECT_EQ(now != nullptr, s.kept);
    EXPECT_EQ(std::find(dropped.begin(), dropped.end(), s.name) == dropped.end(), s.kept);
    ::unsetenv(s.name);
  }
}

}  // namespace
}  // namespace pixelfund
