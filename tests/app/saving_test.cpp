// Saving into the destination: type folders that can be used, files that
// are incomplete by name until flushed, closed and renamed without ever
// replacing an entry (also where the filesystem has no such rename and no
// hard links), names the destination refuses, and the remembered numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/saving.h"
#include "media/errors.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund::app {
namespace {

namespace fs = std::filesystem;
using pixelfund::testing::read_file;
using pixelfund::testing::TempDir;
using pixelfund::testing::to_bytes;
using pixelfund::testing::write_file;
using Strings = std::vector<std::string>;

Strings names_in(const std::string& dir) {
  Strings out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes `data` into a new file for `name` in `dir` and settles it.
SavedFile save(Destination& d, int dir, const std::string& name, const Bytes& data,
               bool whole = true) {
  NewFile f = d.create(dir, name);
  EXPECT_NE(f.name.find(INCOMPLETE_SUFFIX), std::string::npos) << f.name;
  write_all(f.fd.get(), data.data(), data.size());
  f.size = static_cast<std::int64_t>(data.size());
  d.settle_later(std::move(f), whole);
  std::vector<SavedFile> s = d.settle();
  EXPECT_EQ(s.size(), 1u);
  return s.empty() ? SavedFile{} : s[0];
}

// The system calls with the no-replace rename, hard links or both refused,
// as on exFAT, FAT or a macOS volume without them.
SaveCalls refusing(bool rename, bool link) {
  SaveCalls c = SaveCalls::system();
  if (rename) {
    c.rename_noreplace = [](int, const char*, const char*) {
      errno = EINVAL;
      return -1;
    };
  }
  if (link) {
    c.link_at = [](int, const char*, const char*) {
      errno = EPERM;
      return -1;
    };
  }
  return c;
}

TEST(Saving, ACompleteCopyGetsThePlainFreeNameWithoutReplacingAnything) {
  struct Way {
    const char* what;
    bool no_rename;
    bool no_link;
  };
  for (const Way& way : {Way{"no-replace rename", false, false}, Way{"hard link", true, false},
                         Way{"own empty file renamed over", true, true}}) {
    SCOPED_TRACE(way.what);
    TempDir tmp;
    Destination d(tmp.path(), refusing(way.no_rename, way.no_link));
    const int dir = d.folder("JPG");
    const std::string jpg = tmp.file("JPG");
    // Entries that are in the way: a file under the plain name, a link
    // under the first numbered one, a file under the incomplete name.
    write_file(jpg + "/a.jpg", to_bytes("someone's"));
    fs::create_symlink(tmp.file("elsewhere"), jpg + "/a_1.jpg");
    write_file(jpg + "/a_unvollstaendig.jpg", to_bytes("broken, older"));

    SavedFile s = save(d, dir, "a.jpg", to_bytes("picture one"));
    EXPECT_TRUE(s.whole);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.name, "a_2.jpg");
    s = save(d, dir, "a.jpg", to_bytes("picture two"));
    EXPECT_EQ(s.name, "a_3.jpg");
    EXPECT_EQ(names_in(jpg), (Strings{"a.jpg", "a_1.jpg", "a_2.jpg", "a_3.jpg", "a_unvollstaendig.jpg"}));
    EXPECT_EQ(read_file(jpg + "/a.jpg"), to_bytes("someone's"));
    EXPECT_EQ(read_file(jpg + "/a_unvollstaendig.jpg"), to_bytes("broken, older"));
    EXPECT_TRUE(fs::is_symlink(jpg + "/a_1.jpg"));
    EXPECT_FALSE(fs::exists(tmp.file("elsewhere")));
    EXPECT_EQ(read_file(jpg + "/a_2.jpg"), to_bytes("picture one"));
    EXPECT_EQ(read_file(jpg + "/a_3.jpg"), to_bytes("picture two"));

    // A copy that is not whole keeps its incomplete name.
    s = save(d, dir, "a.jpg", to_bytes("half"), false);
    EXPECT_FALSE(s.whole);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.name, "a_unvollstaendig_1.jpg");
    EXPECT_EQ(read_file(jpg + "/a_unvollstaendig_1.jpg"), to_bytes("half"));
  }
}

TEST(Saving, ANameTakenBetweenTheLookAndTheRenameIsNotReplaced) {
  // Another program puts a file under the plain name just before this one
  // reserves it (no-replace rename and links refused): the file stays, the
  // copy takes the next name.
  TempDir tmp;
  SaveCalls calls = refusing(true, true);
  const std::string jpg = tmp.file("JPG");
  bool planted = false;
  auto real_open = calls.open_at;
  calls.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
    if (std::string(name) == "b.jpg" && !planted) {
      planted = true;
      write_file(jpg + "/b.jpg", to_bytes("theirs"));
    }
    return real_open(dir, name, flags, mode);
  };
  Destination d(tmp.path(), calls);
  const int dir = d.folder("JPG");
  SavedFile s = save(d, dir, "b.jpg", to_bytes("ours"));
  EXPECT_TRUE(planted);
  EXPECT_EQ(s.name, "b_1.jpg");
  EXPECT_EQ(read_file(jpg + "/b.jpg"), to_bytes("theirs"));
  EXPECT_EQ(read_file(jpg + "/b_1.jpg"), to_bytes("ours"));
  EXPECT_EQ(names_in(jpg), (Strings{"b.jpg", "b_1.jpg"}));
}

TEST(Saving, AFileWhoseFlushOrCloseFailsIsNotSavedAndKeepsItsIncompleteName) {
  // In every way of flushing: a file whose own flush or close fails keeps
  // its mark alone; a flush of the filesystem or the drive that fails keeps
  // the mark of every file of its batch; a drive without a flush of its own
  // leaves the files' flushes standing.
  struct Case {
    const char* what;
    FlushWay way;
    const char* fails;  // "flush", "close", "filesystem", "drive"
    int err;
    Strings names;      // of the two files x.png (failing where a call is its own) and y.png
    int saved_err;      // the error of x.png
  };
  const Case cases[] = {
      {"own flush", FlushWay::each_file, "flush", EIO, {"x_unvollstaendig.png", "y.png"}, EIO},
      {"own close", FlushWay::each_file, "close", EIO, {"x_unvollstaendig.png", "y.png"}, EIO},
      {"close before the flush of the filesystem", FlushWay::filesystem, "close", EIO,
       {"x_unvollstaendig.png", "y.png"}, EIO},
      {"flush of the filesystem", FlushWay::filesystem, "filesystem", EIO,
       {"x_unvollstaendig.png", "y_unvollstaendig.png"}, EIO},
      {"own flush before the drive's", FlushWay::each_file_then_drive, "flush", EIO,
       {"x_unvollstaendig.png", "y.png"}, EIO},
      {"flush of the drive", FlushWay::each_file_then_drive, "drive", EIO,
       {"x_unvollstaendig.png", "y_unvollstaendig.png"}, EIO},
      {"a drive without its own flush", FlushWay::each_file_then_drive, "drive", ENOTTY,
       {"x.png", "y.png"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    SaveCalls calls = SaveCalls::system();
    calls.flush_way = c.way;
    auto doomed = std::make_shared<std::set<int>>();  // the descriptor of x.png
    const std::string which = c.fails;
    const int err = c.err;
    auto real_open = calls.open_at;
    calls.open_at = [=](int dir, const char* name, int flags, mode_t mode) {
      const int fd = real_open(dir, name, flags, mode);
      if (fd >= 0 && name[0] == 'x') doomed->insert(fd);
      return fd;
    };
    auto fail_if = [=](const char* call, int fd) {
      if (which == call && (fd < 0 || doomed->count(fd))) {
        errno = err;
        return true;
      }
      return false;
    };
    calls.flush = [=](int fd) { return fail_if("flush", fd) ? -1 : ::fsync(fd); };
    calls.flush_filesystem = [=](int) { return fail_if("filesystem", -1) ? -1 : 0; };
    calls.flush_drive = [=](int) { return fail_if("drive", -1) ? -1 : 0; };
    calls.close = [=](int fd) {
      const bool hit = fail_if("close", fd);
      doomed->erase(fd);
      ::close(fd);
      if (hit) errno = err;
      return hit ? -1 : 0;
    };
    Destination d(tmp.path(), calls);
    const int dir = d.folder("PNG");
    for (const char* name : {"x.png", "y.png"}) {
      NewFile f = d.create(dir, name);
      write_all(f.fd.get(), reinterpret_cast<const std::uint8_t*>("data"), 4);
      f.size = 4;
      d.settle_later(std::move(f), true);
    }
    std::vector<SavedFile> s = d.settle();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].whole, c.saved_err == 0);
    EXPECT_EQ(s[0].err, c.saved_err);
    EXPECT_EQ(s[1].whole, c.names[1] == "y.png");
    EXPECT_EQ(names_in(tmp.file("PNG")), c.names);
  }
}

TEST(Saving, NoFileIsNamedBeforeTheFlushOfItsBatchHasAnswered) {
  // The calls of a batch of three files, in order, in each way of flushing:
  // the files' data (and the drive's cache) first, then the renames.
  struct Case {
    FlushWay way;
    Strings calls;
  };
  const Case cases[] = {
      {FlushWay::filesystem,
       {"close a", "close b", "close c", "syncfs", "rename a", "rename b", "rename c"}},
      {FlushWay::each_file_then_drive,
       {"fsync a", "fsync b", "fsync c", "fullfsync c", "close a", "close b", "close c", "rename a",
        "rename b", "rename c"}},
      {FlushWay::each_file,
       {"fsync a", "fsync b", "fsync c", "close a", "close b", "close c", "rename a", "rename b",
        "rename c"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    SaveCalls calls = SaveCalls::system();
    calls.flush_way = c.way;
    Strings seen;
    std::map<int, std::string> names;  // descriptor -> file
    auto real_open = calls.open_at;
    auto real_rename = calls.rename_noreplace;
    calls.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
      const int fd = real_open(dir, name, flags, mode);
      names[fd] = std::string(1, name[0]);
      return fd;
    };
    calls.flush = [&](int fd) {
      seen.push_back("fsync " + names[fd]);
      return ::fsync(fd);
    };
    calls.flush_filesystem = [&](int) {
      seen.push_back("syncfs");
      return 0;
    };
    calls.flush_drive = [&](int fd) {
      seen.push_back("fullfsync " + names[fd]);
      return 0;
    };
    calls.close = [&](int fd) {
      seen.push_back("close " + names[fd]);
      names.erase(fd);
      return ::close(fd);
    };
    calls.rename_noreplace = [&](int dir, const char* from, const char* to) {
      seen.push_back("rename " + std::string(1, from[0]));
      return real_rename(dir, from, to);
    };
    Destination d(tmp.path(), calls);
    const int dir = d.folder("JPG");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      NewFile f = d.create(dir, name);
      d.settle_later(std::move(f), true);
    }
    for (const SavedFile& s : d.settle()) EXPECT_TRUE(s.whole) << s.name;
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(names_in(tmp.file("JPG")), (Strings{"a.jpg", "b.jpg", "c.jpg"}));
  }
}

TEST(Saving, ABatchFlushedBesideTheCopyIsNamedOnlyAfterItsFlushAndInOrder) {
  // More files than one flush of the filesystem takes: the first batch is
  // flushed and named on a thread of its own while the next files are
  // written. Its flush fails: every file of it keeps its mark, the files of
  // the next batch are named; the results come in the order of the files.
  TempDir tmp;
  SaveCalls calls = SaveCalls::system();
  calls.flush_way = FlushWay::filesystem;
  std::mutex lock;
  std::vector<std::size_t> plain_at_flush;
  int flushes = 0;
  const std::string jpg = tmp.file("JPG");
  calls.flush_filesystem = [&](int) {
    std::lock_guard<std::mutex> g(lock);
    std::size_t plain = 0;
    for (const std::string& n : names_in(jpg)) plain += n.find(INCOMPLETE_SUFFIX) == std::string::npos;
    plain_at_flush.push_back(plain);
    if (++flushes == 1) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  const std::size_t n = SETTLE_FS_FILES + 10;
  std::vector<SavedFile> results;
  {
    Destination d(tmp.path(), calls);
    const int dir = d.folder("JPG");
    for (std::size_t i = 0; i < n; ++i) {
      NewFile f = d.create(dir, "f" + std::to_string(i) + ".jpg");
      d.settle_later(std::move(f), true);
      for (SavedFile& s : d.settle_older()) results.push_back(std::move(s));
    }
    for (SavedFile& s : d.settle()) results.push_back(std::move(s));
  }
  ASSERT_EQ(results.size(), n);
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(plain_at_flush, (std::vector<std::size_t>{0, 0}));
  for (std::size_t i = 0; i < n; ++i) {
    const bool first = i < SETTLE_FS_FILES;
    const std::string want = first ? "f" + std::to_string(i) + "_unvollstaendig.jpg" : "f" + std::to_string(i) + ".jpg";
    ASSERT_EQ(results[i].name, want) << i;
    ASSERT_EQ(results[i].whole, !first) << i;
    ASSERT_EQ(results[i].err, first ? EIO : 0) << i;
  }
  EXPECT_EQ(names_in(jpg).size(), n);
  EXPECT_TRUE(fs::exists(jpg + "/f" + std::to_string(n - 1) + ".jpg"));
  EXPECT_TRUE(fs::exists(jpg + "/f0_unvollstaendig.jpg"));
}

TEST(Saving, WhatStandsWhereATypeFolderWouldGoIsRefusedWithItsPath) {
  struct Case {
    const char* what;
    bool needs_root;
    // Puts something at `jpg` before the folder is asked for.
    std::function<void(const std::string& jpg, const std::string& outside)> before;
    // Done right after the program has made the folder.
    std::function<void(const std::string& jpg, const std::string& outside)> after_made;
  };
  const Case cases[] = {
      {"a file", false, [](const std::string& jpg, const std::string&) { write_file(jpg, to_bytes("a file")); }, {}},
      {"a link to a folder", false,
       [](const std::string& jpg, const std::string& outside) { fs::create_symlink(outside, jpg); }, {}},
      {"a folder of another user", true,
       [](const std::string& jpg, const std::string&) {
         fs::create_directory(jpg);
         ASSERT_EQ(::chown(jpg.c_str(), 4321, 4321), 0);
       },
       {}},
      {"a folder just made, then replaced by a link", false, {},
       [](const std::string& jpg, const std::string& outside) {
         fs::remove(jpg);
         fs::create_symlink(outside, jpg);
       }},
      {"a folder just made, then given to another user", true, {},
       [](const std::string& jpg, const std::string&) { ASSERT_EQ(::chown(jpg.c_str(), 4321, 4321), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir tmp;
    const std::string jpg = tmp.file("JPG");
    const std::string outside = tmp.file("outside");
    fs::create_directory(outside);
    if (c.before) c.before(jpg, outside);
    SaveCalls calls = SaveCalls::system();
    if (c.after_made) {
      calls.mkdir_at = [&](int dir, const char* name, mode_t mode) {
        const int r = ::mkdirat(dir, name, mode);
        if (r == 0) c.after_made(jpg, outside);
        return r;
      };
    }
    Destination d(tmp.path(), calls);
    try {
      d.folder("JPG");
      ADD_FAILURE() << "the folder was used";
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(jpg, 0), 0u) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(names_in(tmp.path()), (Strings{"JPG", "outside"}));
  }
  // Root's own folder and one made here are used.
  TempDir tmp;
  fs::create_directory(tmp.file("PNG"));
  Destination d(tmp.path());
  const int png = d.folder("PNG");
  EXPECT_EQ(d.folder("PNG"), png);
  save(d, d.folder("JPG"), "p.jpg", to_bytes("x"));
  EXPECT_EQ(read_file(tmp.file("JPG/p.jpg")), to_bytes("x"));
}

TEST(Saving, FilesGetTheProcessDefaultPermissions) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  Destination d(tmp.path());
  const int dir = d.folder("JPG");
  save(d, dir, "m.jpg", to_bytes("x"));
  save(d, dir, "n.jpg", to_bytes("x"), false);
  ::umask(077);
  save(d, dir, "o.jpg", to_bytes("x"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("JPG/m.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(tmp.file("JPG/n_unvollstaendig.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(tmp.file("JPG/o.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Saving, ANameTheDestinationRefusesIsSavedUnderAPlainerOne) {
  TempDir tmp;
  SaveCalls calls = SaveCalls::system();
  std::set<std::string> refused;
  auto real_open = calls.open_at;
  // A destination that takes ASCII names only (at the end: no name).
  bool none = false;
  calls.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
    const std::string n = name;
    const bool ascii = std::all_of(n.begin(), n.end(), [](char c) { return c > 0; });
    if (!ascii || none) {
      refused.insert(n);
      errno = EINVAL;
      return -1;
    }
    return real_open(dir, name, flags, mode);
  };
  Destination d(tmp.path(), calls);
  const int dir = d.folder("JPG");
  EXPECT_EQ(save(d, dir, "Grüße aus Köln.jpg", to_bytes("1")).name, "Gr__e_aus_K_ln.jpg");
  EXPECT_EQ(save(d, dir, "äöü.jpg", to_bytes("2")).name, "___.jpg");
  EXPECT_EQ(refused, (std::set<std::string>{"Grüße aus Köln_unvollstaendig.jpg", "äöü_unvollstaendig.jpg"}));
  none = true;
  try {
    d.create(dir, "x.jpg");
    ADD_FAILURE() << "a name was made";
  } catch (const OsError& e) {
    EXPECT_EQ(e.err(), EINVAL);
    EXPECT_EQ(save_failure(e.err()).kind, SaveFailure::name_not_allowed);
    EXPECT_EQ(save_failure_text(save_failure(e.err())), "Name nicht erlaubt");
  }
}

TEST(Saving, FailureReasonsInGerman) {
  struct Case {
    int err;
    SaveFailure kind;
    std::string text;
  };
  const Case cases[] = {
      {ENOSPC, SaveFailure::full, "Ziel voll"},
      {EDQUOT, SaveFailure::full, "Ziel voll"},
      {EROFS, SaveFailure::write_protected, "Ziel schreibgeschützt"},
      {ENAMETOOLONG, SaveFailure::name_not_allowed, "Name nicht erlaubt"},
      {EINVAL, SaveFailure::name_not_allowed, "Name nicht erlaubt"},
      {EILSEQ, SaveFailure::name_not_allowed, "Name nicht erlaubt"},
      {EACCES, SaveFailure::no_write_rights, "Keine Schreibrechte im Zielordner"},
      {EPERM, SaveFailure::no_write_rights, "Keine Schreibrechte im Zielordner"},
      {EFBIG, SaveFailure::too_big, "Datei zu groß für das Ziel (FAT32: höchstens 4 GB je Datei)"},
      {EIO, SaveFailure::write_error, "Schreibfehler (EIO)"},
      {ENOENT, SaveFailure::write_error, "Schreibfehler (ENOENT)"},
      {ETIMEDOUT, SaveFailure::write_error, "Schreibfehler (ETIMEDOUT)"},
      {4000, SaveFailure::write_error, "Schreibfehler (errno 4000)"},
  };
  for (const Case& c : cases) {
    const SaveFailureReason reason = save_failure(c.err);
    EXPECT_EQ(reason.kind, c.kind) << c.err;
    EXPECT_EQ(save_failure_text(reason), c.text) << c.err;
  }
  // Errnos of one kind are one reason; a write error is one per errno.
  EXPECT_EQ(save_failure(ENOSPC), save_failure(EDQUOT));
  EXPECT_EQ(save_failure(EINVAL), save_failure(ENAMETOOLONG));
  EXPECT_NE(save_failure(EIO), save_failure(ENXIO));
  // A failure without an errno is told by its own text.
  EXPECT_EQ(save_failure("zu wenig Speicher").kind, SaveFailure::other);
  EXPECT_EQ(save_failure_text(save_failure("zu wenig Speicher")), "zu wenig Speicher");
}

// The table's check, when the program is compiled, refuses a missing row,
// rows out of order and an other failure with a fixed text.
constexpr SaveFailureRow FAILURE_ROWS_SHORT[] = {
    {SaveFailure::full, "a"}, {SaveFailure::write_protected, "b"}, {SaveFailure::name_not_allowed, "c"},
    {SaveFailure::no_write_rights, "d"}, {SaveFailure::too_big, "e"}, {SaveFailure::write_error, "f"}};
constexpr SaveFailureRow FAILURE_ROWS_SWAPPED[] = {
    {SaveFailure::full, "a"}, {SaveFailure::name_not_allowed, "c"}, {SaveFailure::write_protected, "b"},
    {SaveFailure::no_write_rights, "d"}, {SaveFailure::too_big, "e"}, {SaveFailure::write_error, "f"},
    {SaveFailure::other, ""}};
constexpr SaveFailureRow FAILURE_ROWS_OTHER_TEXT[] = {
    {SaveFailure::full, "a"}, {SaveFailure::write_protected, "b"}, {SaveFailure::name_not_allowed, "c"},
    {SaveFailure::no_write_rights, "d"}, {SaveFailure::too_big, "e"}, {SaveFailure::write_error, "f"},
    {SaveFailure::other, "g"}};
constexpr SaveFailureRow FAILURE_ROWS_WHOLE[] = {
    {SaveFailure::full, "a"}, {SaveFailure::write_protected, "b"}, {SaveFailure::name_not_allowed, "c"},
    {SaveFailure::no_write_rights, "d"}, {SaveFailure::too_big, "e"}, {SaveFailure::write_error, "f"},
    {SaveFailure::other, ""}};
static_assert(!save_failure_rows_complete(FAILURE_ROWS_SHORT));
static_assert(!save_failure_rows_complete(FAILURE_ROWS_SWAPPED));
static_assert(!save_failure_rows_complete(FAILURE_ROWS_OTHER_TEXT));
static_assert(save_failure_rows_complete(FAILURE_ROWS_WHOLE));
static_assert(TOO_BIG_REASON == "Datei zu groß für das Ziel (FAT32: höchstens 4 GB je Datei)");

TEST(Saving, EveryRefusalOfANameAtCreateOrRenameTriesThePlainerOnes) {
  // Destinations refuse a name they do not take with EILSEQ (not their
  // character set), EINVAL, ENAMETOOLONG, or, on some FAT drivers, EPERM:
  // when the file is created, or when it gets its plain name (where EINVAL
  // says that the no-replace rename itself is missing).
  for (const int refusal : {EPERM, EILSEQ, EINVAL, ENAMETOOLONG}) {
  for (const char* when : {"create", "rename"}) {
    if (refusal == EINVAL && std::string(when) == "rename") continue;
    SCOPED_TRACE(std::string(when) + ", errno " + std::to_string(refusal));
    TempDir tmp;
    SaveCalls calls = SaveCalls::system();
    auto ascii = [](const char* name) {
      const std::string n = name;
      return std::all_of(n.begin(), n.end(), [](char c) { return c > 0; });
    };
    if (std::string(when) == "create") {
      auto real = calls.open_at;
      calls.open_at = [=](int dir, const char* name, int flags, mode_t mode) {
        if (!ascii(name)) {
          errno = refusal;
          return -1;
        }
        return real(dir, name, flags, mode);
      };
    } else {
      auto real = calls.rename_noreplace;
      calls.rename_noreplace = [=](int dir, const char* from, const char* to) {
        if (!ascii(to)) {
          errno = refusal;
          return -1;
        }
        return real(dir, from, to);
      };
    }
    Destination d(tmp.path(), calls);
    const int dir = d.folder("JPG");
    SavedFile s = save(d, dir, "Grüße.jpg", to_bytes("1"));
    EXPECT_TRUE(s.whole);
    EXPECT_EQ(s.name, "Gr__e.jpg");
    EXPECT_EQ(names_in(tmp.file("JPG")), (Strings{"Gr__e.jpg"}));
    EXPECT_EQ(read_file(tmp.file("JPG/Gr__e.jpg")), to_bytes("1"));
  }
  }
}

TEST(Saving, ThePlaceholderIsRenamedOverOnlyWhileItIsStillOurOwnEmptyFile) {
  // No no-replace rename and no links: the plain name is held by an empty
  // file of our own. Another writer acts on that name meanwhile.
  struct Case {
    const char* what;
    const char* stage;  // "made": right after the placeholder is made; "rename": at the rename
    std::function<void(const std::string& path)> act;
    bool rename_fails;
    const char* name;   // the copy's name in the end
    Strings names;      // the folder in the end
  };
  auto replace = [](const std::string& path) {
    fs::remove(path);
    write_file(path, to_bytes("theirs"));
  };
  auto write_into = [](const std::string& path) { write_file(path, to_bytes("theirs")); };
  const Case cases[] = {
      {"replaced by a file of theirs", "made", replace, false, "c_1.jpg", {"c.jpg", "c_1.jpg"}},
      {"written into", "made", write_into, false, "c_1.jpg", {"c.jpg", "c_1.jpg"}},
      {"replaced, then the rename fails", "rename", replace, true, "c_unvollstaendig.jpg",
       {"c.jpg", "c_unvollstaendig.jpg"}},
      {"our own, the rename fails", "rename", {}, true, "c_unvollstaendig.jpg", {"c_unvollstaendig.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string jpg = tmp.file("JPG");
    SaveCalls calls = refusing(true, true);
    bool acted = false;
    auto real_open = calls.open_at;
    calls.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
      const int fd = real_open(dir, name, flags, mode);
      if (fd >= 0 && std::string(name) == "c.jpg" && std::string(c.stage) == "made" && !acted) {
        acted = true;
        c.act(jpg + "/c.jpg");
      }
      return fd;
    };
    auto real_rename = calls.rename_over;
    calls.rename_over = [&](int dir, const char* from, const char* to) {
      if (std::string(c.stage) == "rename" && !acted) {
        acted = true;
        if (c.act) c.act(jpg + "/" + to);
      }
      if (c.rename_fails) {
        errno = EIO;
        return -1;
      }
      return real_rename(dir, from, to);
    };
    Destination d(tmp.path(), calls);
    const int dir = d.folder("JPG");
    SavedFile s = save(d, dir, "c.jpg", to_bytes("ours"));
    EXPECT_TRUE(acted);
    EXPECT_EQ(s.whole, !c.rename_fails);
    EXPECT_EQ(s.err, c.rename_fails ? EIO : 0);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(names_in(jpg), c.names);
    EXPECT_EQ(read_file(jpg + "/" + c.name), to_bytes("ours"));
    if (fs::exists(jpg + "/c.jpg") && std::string(c.name) != "c.jpg") {
      EXPECT_EQ(read_file(jpg + "/c.jpg"), to_bytes("theirs"));
    }
  }
}

TEST(Saving, AFileLargerThanTheFilesystemHoldsIsNotCreated) {
  TempDir tmp;
  SaveCalls calls = SaveCalls::system();
  calls.file_size_limit = [](int) { return FAT_MAX_FILE; };
  Strings opened;
  auto real_open = calls.open_at;
  calls.open_at = [&](int dir, const char* name, int flags, mode_t mode) {
    opened.push_back(name);
    return real_open(dir, name, flags, mode);
  };
  Destination d(tmp.path(), calls);
  const int dir = d.folder("JPG");
  try {
    d.create(dir, "gross.jpg", FAT_MAX_FILE + 2);
    ADD_FAILURE() << "the file was made";
  } catch (const OsError& e) {
    EXPECT_EQ(e.err(), EFBIG);
    EXPECT_EQ(save_failure(e.err()).kind, SaveFailure::too_big);
    EXPECT_EQ(save_failure_text(save_failure(e.err())), "Datei zu groß für das Ziel (FAT32: höchstens 4 GB je Datei)");
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(fs::is_empty(tmp.file("JPG")));
  NewFile f = d.create(dir, "passt.jpg", FAT_MAX_FILE);  // 4 GiB - 1 fits
  EXPECT_EQ(f.name, "passt_unvollstaendig.jpg");
}

TEST(Saving, TheFileSizeLimitOfAFatDestinationIsKnown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* mkfs;
    std::int64_t limit;
  };
  const Case cases[] = {{"mkfs.fat", FAT_MAX_FILE}, {"mkfs.exfat", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    if (pixelfund::testing::find_program(c.mkfs).empty()) continue;
    TempDir tmp;
    const std::string image = tmp.file("stick.img");
    const std::string mnt = tmp.file("mnt");
    fs::create_directory(mnt);
    {
      std::ofstream(image).close();
      fs::resize_file(image, 40 << 20);
    }
    std::string log;
    ASSERT_EQ(pixelfund::testing::run_program({pixelfund::testing::find_program(c.mkfs), image}, &log), 0) << log;
    if (pixelfund::testing::run_program({pixelfund::testing::find_program("mount"), "-o", "loop", image, mnt}, &log) !=
        0) {
      // The kernel may lack the filesystem (FAT through FUSE cannot be told).
      RecordProperty(std::string("not_mounted_") + c.mkfs, log);
      continue;
    }
    {
      Destination d(mnt);
      const int dir = d.folder("JPG");
      EXPECT_EQ(SaveCalls::system().file_size_limit(dir), c.limit);
    }
    pixelfund::testing::run_program({pixelfund::testing::find_program("umount"), mnt});
  }
  TempDir here;
  Destination d(here.path());
  EXPECT_EQ(SaveCalls::system().file_size_limit(d.folder("JPG")), -1);
}

TEST(Saving, EqualNamesCostNoMoreThanDistinctOnes) {
  // 3000 copies of one name take their numbers from what the run knows,
  // not by trying every taken number again.
  constexpr int kFiles = 3000;
  SaveCalls calls = SaveCalls::system();
  calls.flush = [](int) { return 0; };  // the names are measured, not the disk
  auto run = [&](bool equal) {
    TempDir tmp;
    Destination d(tmp.path(), calls);
    const int dir = d.folder("JPG");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      NewFile f = d.create(dir, equal ? "same.jpg" : "f" + std::to_string(i) + ".jpg");
      d.settle_later(std::move(f), true);
      d.settle_older();
    }
    d.settle();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(names_in(tmp.file("JPG")).size(), static_cast<std::size_t>(kFiles));
    if (equal) {
      EXPECT_TRUE(fs::exists(tmp.file("JPG/same_2999.jpg")));
    }
    return secs;
  };
  const double distinct = run(false);
  const double equal = run(true);
  RecordProperty("distinct_s", std::to_string(distinct));
  RecordProperty("equal_s", std::to_string(equal));
  EXPECT_LT(equal, 1.5 * distinct + 0.3) << "equal " << equal << " s, distinct " << distinct << " s";
}

}  // namespace
}  // namespace pixelfund::app
