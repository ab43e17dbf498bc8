// Saving finds: the two recovery commands (on the fake window; through the
// real window's buttons and its list's filter once each), the destination
// check, and the recovery worker writing new files only, byte for byte, in
// sub-folders by extension, never following or replacing what is there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "media/errors.h"
#include "tests/app/workflow_support.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::app::testing {
namespace {

namespace fs = std::filesystem;
using pixelfund::testing::find_program;
using pixelfund::testing::read_file;
using pixelfund::testing::run_program;
using pixelfund::testing::write_file;
using Strings = std::vector<std::string>;

// A reader that fails every read that touches [bad, bad + 1).
class FailAt final : public MediumReader {
 public:
  // Pass -1 as bad for a reader that fails nothing: reads start at 0 or later, so the range test
  // in check() can't match. One test does this to use on_read alone.
  FailAt(std::unique_ptr<MediumReader> inner, std::int64_t bad) : inner_(std::move(inner)), bad_(bad) {}
  std::int64_t size() const override { return inner_->size(); }
  Bytes read(std::int64_t off, std::int64_t n) override {
    check(off, n);
    return inner_->read(off, n);
  }
  // Both ways of reading go through check(), so the fault shows whichever one the code under test
  // uses.
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    check(off, n);
    return inner_->pread_view(off, n, buf);
  }
  // Runs at the start of each read, before the fault test, so it also sees reads that then fail.
  // It is empty by default and may be set after construction.
  std::function<void()> on_read;

 private:
  void check(std::int64_t off, std::int64_t n) {
    // Calling an empty std::function would throw bad_function_call, hence the test.
    if (on_read) on_read();
    // The range is half open. With bad_ at 3 MB, a read of 512 bytes at 3 MB throws, while one
    // that ends exactly at 3 MB passes. The exception is thrown before the inner reader is
    // touched.
    if (off <= bad_ && bad_ < off + n) throw OsError(EIO, "read");
  }
  std::unique_ptr<MediumReader> inner_;
  std::int64_t bad_;
};

// The recovery tests' medium of dated pictures and the destination folder.
struct RecoveryMedium {
  // The order matters: tests pair placed[i] with the find at index i, so a new picture belongs at
  // the end.
  std::vector<PlacedPicture> placed;
  std::string medium;
  std::string dest;

  // The pictures are chosen for their names. The first two share a date, so the second needs a
  // number. The PNG has no date and falls back to its offset. The last lies at 9 MB + 8192, which
  // is 0x902000 and gives carved_000000902000.
  void make(pixelfund::testing::TempDir& tmp) {
    placed = {
        {1 * MB, dated_jpeg("2023:07:14 18:05:09", 1, 30000), "jpg", "2023-07-14_18-05-09"},
        {2 * MB, dated_jpeg("2023:07:14 18:05:09", 2, 30000), "jpg", "2023-07-14_18-05-09"},
        {3 * MB, encode_png(gradient(80, 60)), "png", std::nullopt},
        {9 * MB + 8192, dated_jpeg("2022:05:01 10:00:00", 3, 30000), "jpg", "2022-05-01_10-00-00"},
    };
    medium = tmp.file("card.img");
    write_picture_medium(medium, 12 * MB, 3, placed);
    dest = tmp.file("Sicherung");
    fs::create_directory(dest);
  }

  // The finds of the medium as the deep scan hands them over.
  ItemList finds() {
    // Built from placed without a scan, in the same order, so the worker can be run directly with
    // chosen finds.
    ItemList out;
    for (const auto& p : placed) {
      out.push_back(std::make_shared<FoundItem>(
          carve_find(p.offset, static_cast<std::int64_t>(p.data.size()), p.ext, true, p.taken)));
    }
    return out;
  }
};

// The recovery on the fake window.
class Recovery : public FakeWindowTest, protected RecoveryMedium {
 protected:
  void SetUp() override {
    FakeWindowTest::SetUp();
    make(tmp);
  }
  void scan_medium() {
    // With the smallest size at 0 no picture is dropped for its size, and the count below can
    // equal placed.size().
    win->min_size = 0;
    scan_and_wait(medium);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(session->items().size(), placed.size());
    // Drops the dialogs of the scan, so that index 0 in a test is the first dialog of the
    // recovery.
    dialog_calls.clear();
  }
  void recover_with(const std::function<void()>& command, const std::optional<std::string>& folder) {
    // The answer has to be queued before the command runs, since the command opens the folder
    // chooser. An empty optional stands for a cancelled chooser.
    file_answers.push_back(folder);
    command();
    // The command returns before the work is done; the messages have to be pumped until the
    // session is idle before files or dialogs are checked.
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  }
};

// The recovery through the real window's controls and its list's filter.
class RecoveryWindow : public WorkflowTest, protected RecoveryMedium {
 protected:
  void SetUp() override { make(tmp); }
  void scan_medium() {
    // Set before the scan, for the same reason as on the fake window: the small PNG must not be
    // filtered out.
    app->set_min_kb("0");
    choose(medium);
    scan_and_wait();
    ASSERT_EQ(session->items().size(), placed.size());
    dialog_calls.clear();
  }
  void recover_with(const std::function<void()>& command, const std::optional<std::string>& folder) {
    file_answers.push_back(folder);
    command();
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  }
};

TEST_F(RecoveryWindow, AllFindsOfADeepScanAreSavedByDateThenWithNumbers) {
  build();
  scan_medium();
  recover_with([&] { app->press(ui::Button::recover_all); }, dest);

  // placed[0] and placed[1] have the same date, so the second one saved gets "_1". The undated PNG
  // is named by its offset: 3 MB is 0x300000.
  EXPECT_EQ(files_under(dest),
            (Strings{"JPG/2022-05-01_10-00-00.jpg", "JPG/2023-07-14_18-05-09.jpg",
                     "JPG/2023-07-14_18-05-09_1.jpg", "PNG/carved_000000300000.png"}));
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09.jpg"), placed[0].data);
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09_1.jpg"), placed[1].data);
  EXPECT_EQ(read_file(dest + "/PNG/carved_000000300000.png"), placed[2].data);
  EXPECT_EQ(read_file(dest + "/JPG/2022-05-01_10-00-00.jpg"), placed[3].data);
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_EQ(box.title, "Wiederherstellung");
  EXPECT_EQ(box.text, "4 Dateien gespeichert in:\n" + dest);
  // The status line takes only the first line of the text; the folder is on the second.
  EXPECT_EQ(app->status_text(), "4 Dateien gespeichert in:");
  const DialogCall folder = dialogs_of("folder").at(0);
  EXPECT_EQ(folder.title, "Zielordner (auf einem ANDEREN Laufwerk!)");
  EXPECT_EQ(folder.text, home);

  // Again, into the same folder, by offset: nothing is replaced.
  // The user unticks "nach Aufnahmedatum benennen".
  in->call({".opt.name_by_date", "invoke"});
  ASSERT_FALSE(app->names_by_date());
  recover_with([&] { app->press(ui::Button::recover_all); }, dest);
  // Four old files and four new ones. The JPEGs now get offset names that are still free, while
  // the PNG had an offset name in the first run too and so becomes carved_000000300000_1.png.
  EXPECT_EQ(files_under(dest).size(), 8u);
  EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000.jpg"), placed[0].data);
  // A third run finds the offset names taken as well, so each file gets a numbered name beside the
  // earlier ones.
  recover_with([&] { app->press(ui::Button::recover_all); }, dest);
  EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000_1.jpg"), placed[0].data);
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09.jpg"), placed[0].data);
}

TEST_F(Recovery, SelectionFromAFilesystemScanKeepsTheNamesOfTheMedium) {
  if (std::string why = fat_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string image = tmp.file("fat.img");
  make_fat_image(image, {"::/A", "::/B"},
                 {{placed[0].data, "::/A/Sommer Urlaub.jpg"}, {placed[3].data, "::/B/Sommer Urlaub.jpg"}},
                 {"::/A/Sommer Urlaub.jpg", "::/B/Sommer Urlaub.jpg"});
  build();
  win->choice.mode = ScanMode::fs;
  win->min_size = 0;
  scan_and_wait(image);
  ASSERT_EQ(session->items().size(), 2u);
  dialog_calls.clear();
  // Selects every row, so that the command for the selection covers both finds.
  win->selected = win->rows;
  recover_with([&] { flow->recover_selected(); }, dest);
  // The two files have one name in different folders of the medium. Both are JPEGs and land in the
  // same JPG folder, where the names collide and the second is numbered.
  EXPECT_EQ(files_under(dest), (Strings{"JPG/Sommer Urlaub.jpg", "JPG/Sommer Urlaub_1.jpg"}));
  // In list order: the first find gets the plain name.
  Bytes first = session->items()[0]->path == "/A/Sommer Urlaub.jpg" ? placed[0].data : placed[3].data;
  // The scan may list /A or /B first; the expected contents are taken from the list instead of
  // from a fixed order.
  Bytes second = session->items()[0]->path == "/A/Sommer Urlaub.jpg" ? placed[3].data : placed[0].data;
  EXPECT_EQ(read_file(dest + "/JPG/Sommer Urlaub.jpg"), first);
  EXPECT_EQ(read_file(dest + "/JPG/Sommer Urlaub_1.jpg"), second);
}

TEST_F(Recovery, PlantedLinksAndExistingFilesAreNeverFollowedOrChanged) {
  build();
  const std::string outside = tmp.file("outside");
  fs::create_directory(outside);
  write_file(outside + "/victim", pixelfund::testing::to_bytes("keep me"));
  // A file where the first name would go, and a link where the second one
  // would go; a link in place of the PNG folder.
  fs::create_directory(dest + "/JPG");
  // This takes the plain date name, and the link below takes "_1". The link's target exists, so
  // writing through it would show as a change in victim.
  write_file(dest + "/JPG/2023-07-14_18-05-09.jpg", pixelfund::testing::to_bytes("old"));
  fs::create_symlink(outside + "/victim", dest + "/JPG/2023-07-14_18-05-09_1.jpg");
  fs::create_symlink(outside, dest + "/PNG");
  ItemList items = finds();
  // The worker is called directly on the test's own thread, so its files and messages are complete
  // when it returns. No chooser and no destination check are involved.
  flow->_recover_worker({items[0], items[1]}, dest, true, medium);
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09.jpg"), pixelfund::testing::to_bytes("old"));
  EXPECT_EQ(read_file(outside + "/victim"), pixelfund::testing::to_bytes("keep me"));
  EXPECT_TRUE(fs::is_symlink(dest + "/JPG/2023-07-14_18-05-09_1.jpg"));
  // The plain name is held by the old file and "_1" by the link, so the first find gets "_2". The
  // second find has the same date, finds "_2" taken too and gets "_3".
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09_2.jpg"), placed[0].data);
  EXPECT_EQ(read_file(dest + "/JPG/2023-07-14_18-05-09_3.jpg"), placed[1].data);
  // Empties the queue, so that the count below covers the next run alone.
  take_all(*session);

  // A link in place of the PNG folder is not followed: the run ends there.
  flow->_recover_worker({items[2]}, dest, true, medium);
  std::vector<WorkerMessage> msgs = take_all(*session);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].kind, MessageKind::error);
  // rfind with position 0 tests for a prefix. Only the start of the text, up to the folder's path,
  // is fixed; what follows is shown if the test fails.
  EXPECT_EQ(msgs[0].text.rfind("Wiederherstellung fehlgeschlagen:\n" + dest + "/PNG", 0), 0u) << msgs[0].text;
  EXPECT_TRUE(fs::is_symlink(dest + "/PNG"));
  // The PNG would have turned up here had the worker written through the folder link.
  EXPECT_EQ(files_under(outside), (Strings{"victim"}));
}

TEST_F(Recovery, DestinationOnTheScannedDriveIsRefused) {
  std::vector<std::pair<std::string, std::string>> asked;
  // Stands in for the real disk check, says yes to every pair and records what it was asked.
  env.same_disk = [&](const std::string& src, const std::string& d) {
    asked.emplace_back(src, d);
    return true;
  };
  build();
  scan_medium();
  // Set beforehand as a marker: a refused folder must not reset the stop flag, which is checked at
  // the end.
  session->stop_event.set();
  file_answers.push_back(dest);
  flow->recover_all();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Gefährliches Ziel");
  EXPECT_EQ(dialogs_of("error")[0].text,
            "Der Zielordner liegt auf dem gescannten Laufwerk!\nDas würde gelöschte Daten "
            "überschreiben. Bitte ein anderes Laufwerk wählen.");
  // Asked exactly once, with the scanned source first and the chosen folder second.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{medium, dest}}));
  EXPECT_FALSE(session->busy());
  EXPECT_TRUE(session->stop_event.is_set());  // nothing changed
  EXPECT_TRUE(files_under(dest).empty());
}

// The same-drive test can take many seconds on a slow drive (the disk tool
// runs per disk): the window stays responsive and says that it checks, the
// recovery commands start nothing meanwhile, and the stop button keeps the
// recovery from starting; a test that lets the folder pass starts it.
TEST_F(Recovery, TheSameDriveTestRunsBesideTheWindow) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Counted on the thread that runs the check and read on the test's thread, hence atomic.
  std::atomic<int> asked{0};
  env.same_disk = [&](const std::string&, const std::string&) {
    ++asked;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers spurious wake-ups and the case that release was set before the wait
    // began; a plain wait could then hang.
    cv.wait(lock, [&] { return release; });
    return false;
  };
  auto let_go = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Changed under the mutex, so the waiting thread can't miss the change between testing
      // release and going to sleep.
      release = true;
    }
    cv.notify_all();
  };
  build();
  scan_medium();
  // The stopped round has to come first: it expects an empty folder, and the other round fills it
  // with four files. The second round also shows that the stop flag of the first one does not
  // carry over.
  for (bool stop : {true, false}) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The round before left release true; without this the second check would not block.
      release = false;
    }
    dialog_calls.clear();
    file_answers.push_back(dest);
    const auto t0 = std::chrono::steady_clock::now();
    flow->recover_all();
    // The fake check is still blocked here, so the command can return this fast only if it does
    // not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(session->busy());
    EXPECT_EQ(win->status, "Zielordner wird geprüft …");
    wait_ms(50);  // the window goes on drawing and polling
    flow->recover_all();  // busy: nothing is asked again
    // Set while the check is still held back, so the stop is in place before the answer arrives.
    if (stop) session->stop_event.set();
    let_go();
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 30));
    EXPECT_TRUE(dialogs_of("error").empty());
    if (stop) {
      EXPECT_TRUE(files_under(dest).empty());
    } else {
      EXPECT_EQ(files_under(dest).size(), placed.size());
    }
  }
  // One check per round. The second recover_all in each round would have raised this to 4 had it
  // got as far as the check.
  EXPECT_EQ(asked.load(), 2);
  let_go();
}

TEST_F(Recovery, AFolderOnAScannedLoopDeviceIsRefusedByTheRealTest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* t : {"losetup", "mkfs.ext4", "mount", "umount"}) {
    if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
  }
  const std::string image = tmp.file("ext4.img");
  std::string out;
  // -F makes mkfs.ext4 accept a plain file where it expects a block device.
  ASSERT_EQ(run_program({find_program("mkfs.ext4"), "-q", "-F", image, "8M"}, &out), 0) << out;
  out.clear();
  if (run_program({find_program("losetup"), "--find", "--show", image}, &out) != 0) {
    GTEST_SKIP() << "no loop device: " << out;
  }
  // losetup --show prints the device's path followed by a newline, which must not become part of
  // the path.
  const std::string dev = out.substr(0, out.find('\n'));
  const std::string mnt = tmp.file("mnt");
  fs::create_directory(mnt);
  struct Undo {
    std::string dev, mnt;
    bool mounted = false;
    // Runs on every way out of the test, also after a failed ASSERT or a skip, so no mount or loop
    // device is left behind. The unmount comes first because the mounted file system still uses
    // the device.
    ~Undo() {
      if (mounted) run_program({find_program("umount"), mnt});
      run_program({find_program("losetup"), "-d", dev});
    }
  } undo{dev, mnt};
  out.clear();
  if (run_program({find_program("mount"), dev, mnt}, &out) != 0) GTEST_SKIP() << "cannot mount: " << out;
  // Set only after mount succeeded; if mounting fails, the destructor just detaches the loop
  // device.
  undo.mounted = true;
  fs::create_directory(mnt + "/ziel");
  build();
  // Names the loop device as the scanned source without a scan. env.same_disk is left alone here,
  // so the refusal comes from the real check.
  session->set_scanned_source(dev);
  add_find(carve_find(0, 10, "jpg", true));
  win->selected = {0};
  file_answers.push_back(mnt + "/ziel");
  flow->recover_selected();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 30));
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Gefährliches Ziel");
  EXPECT_FALSE(session->busy());
  // A folder elsewhere is accepted.
  dialog_calls.clear();
  file_answers.push_back(std::nullopt);  // and a cancelled chooser changes nothing
  flow->recover_selected();
  EXPECT_TRUE(dialogs_of("error").empty());
  EXPECT_FALSE(session->busy());
}

TEST_F(Recovery, AFindWithAnUnreadableSectorIsKeptMarkedAndTheOthersAreSaved) {
  ItemList items = finds();
  // Every read of the PNG's first byte fails.
  env.open_medium = [&](const std::string& p, const std::shared_ptr<MediumState>& m) -> std::unique_ptr<MediumReader> {
    auto inner = std::make_unique<RawReader>(p, m);
    // Wraps the real reader, so only reads that include the PNG's first byte fail and everything
    // else comes from the medium.
    return std::make_unique<FailAt>(std::move(inner), placed[2].offset);
  };
  build();
  flow->_recover_worker(items, dest, false, medium);
  std::vector<WorkerMessage> msgs = take_sent();
  // Four progress messages, one per find, then done and finished. The failed read adds no error
  // message and does not end the run.
  ASSERT_EQ(msgs.size(), 6u);
  std::vector<double> percents;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(msgs[i].kind, MessageKind::progress);
    percents.push_back(msgs[i].percent);
  }
  // Progress counts finds, not bytes: the first of 4 gives 25, and the find with the bad sector
  // advances it like the others.
  EXPECT_EQ(percents, (std::vector<double>{25.0, 50.0, 75.0, 100.0}));
  EXPECT_EQ(msgs[0].text, "Wiederherstellen: 1 / 4  ·  carved_000000100000.jpg");
  // The mark goes in front of the extension, so the file keeps its type.
  EXPECT_EQ(msgs[2].text, "Wiederherstellen: 3 / 4  ·  carved_000000300000_unvollstaendig.png");
  EXPECT_EQ(msgs[4].kind, MessageKind::done);
  // Four files are written but only 3 count as saved; the incomplete one is counted in the second
  // line instead.
  EXPECT_EQ(msgs[4].text, "3 Dateien gespeichert in:\n" + dest + "\n1 Dateien konnten nicht gelesen werden." +
                              UNREADABLE_NOTE);
  EXPECT_EQ(msgs[5].kind, MessageKind::finished);
  // The last name comes from 9 MB + 8192, in hex 902000.
  EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000200000.jpg",
                                        "JPG/carved_000000902000.jpg",
                                        "PNG/carved_000000300000_unvollstaendig.png"}));
  // Its first sector is zeros, every other byte is there.
  Bytes want = placed[2].data;
  // Only one byte is bad, but the loss is a whole 512-byte sector, filled with zeros so that all
  // later bytes keep their position.
  std::fill(want.begin(), want.begin() + 512, 0);
  EXPECT_EQ(read_file(dest + "/PNG/carved_000000300000_unvollstaendig.png"), want);
}

TEST_F(Recovery, ACopyThatBreaksOffKeepsItsReadablePartUnderAnIncompleteName) {
  ItemList items = finds();
  // A find claimed longer than the medium holds: the reads end early.
  auto big = std::make_shared<FoundItem>(*items[3]);
  // From the find's offset to the end of the medium there are 3 MB - 8192 = 3137536 bytes; the
  // find claims 5 MB more than that.
  big->size = 12 * MB - big->offset + 5 * MB;
  env.open_medium = [&](const std::string& p, const std::shared_ptr<MediumState>& m) -> std::unique_ptr<MediumReader> {
    return std::make_unique<RawReader>(p, m);
  };
  build();
  // big is a copy of the find, so stretching its size leaves items[3] as it was.
  flow->_recover_worker({big}, dest, false, medium);
  std::vector<WorkerMessage> msgs = take_all(*session);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, "Wiederherstellen: 1 / 1  ·  carved_000000902000_unvollstaendig.jpg");
  EXPECT_EQ(msgs[1].text,
            "0 Dateien gespeichert in:\n" + dest + "\n1 Dateien konnten nicht gelesen werden." + UNREADABLE_NOTE);
  Bytes kept = read_file(dest + "/JPG/carved_000000902000_unvollstaendig.jpg");
  // The file ends where the medium ends, at 3137536 bytes. Unlike a bad sector, the part beyond
  // the end is not filled with zeros.
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), 12 * MB - big->offset);
  EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000902000_unvollstaendig.jpg"}));
}

TEST_F(Recovery, StopLeavesTheRestAndTheTextDoesNotMentionIt) {
  ItemList items = finds();
  build();
  // Stopped before the first find: nothing is made.
  session->stop_event.set();
  flow->_recover_worker(items, dest, true, medium);
  std::vector<WorkerMessage> msgs = take_all(*session);
  // No progress message, since no find was begun; the text still comes, with a count of 0.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "0 Dateien gespeichert in:\n" + dest);
  // Not even a type folder is made, so these are created only when a find needs them.
  EXPECT_TRUE(fs::is_empty(dest));

  // Stopped while the first find is copied: it is finished, no later one.
  session->stop_event.clear();
  env.open_medium = [&](const std::string& p, const std::shared_ptr<MediumState>& m) -> std::unique_ptr<MediumReader> {
    // With -1 no read fails; the wrapper is used only for its hook.
    auto r = std::make_unique<FailAt>(std::make_unique<RawReader>(p, m), -1);
    // The first read already sets the stop flag, in the middle of copying the first find.
    r->on_read = [this] { session->stop_event.set(); };
    return r;
  };
  // Made after the reader in env was replaced, so it starts out with the hook in place. It shares
  // the window and the session with flow, and its messages arrive in the same queue.
  Workflow w(*win, *session, env);
  w._recover_worker(items, dest, true, medium);
  msgs = take_all(*session);
  // One progress message, for the one find that was finished, then the text and the closing
  // message.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].text, "1 Dateien gespeichert in:\n" + dest);
  EXPECT_EQ(files_under(dest), (Strings{"JPG/2023-07-14_18-05-09.jpg"}));
}

TEST_F(RecoveryWindow, ChoiceOfFindsAndTheNoteAboutSkippedEntries) {
  env.start_thread = [&](std::function<void()>) {};  // the worker is not run
  build();
  add_find(fs_find("A.JPG", "/A.JPG", 10, true));
  add_find(fs_find("B.JPG", "/B.JPG", 0, true, FindStatus::fs_overwritten));
  add_find(fs_find("C.JPG", "/C.JPG", 10, false, FindStatus::fs_exists));
  add_find(fs_find("D.JPG", "/D.JPG", 0, true, FindStatus::fs_empty));
  set_busy(false);
  // Nothing selected: nothing happens.
  flow->recover_selected();
  EXPECT_TRUE(dialog_calls.empty());
  // All shown: the existing find is hidden by the filter and not counted.
  file_answers.push_back(std::nullopt);
  flow->recover_all();
  // The note comes before the folder chooser, so the user knows about skipped entries before
  // choosing.
  ASSERT_EQ(dialog_calls.size(), 2u);
  EXPECT_EQ(dialog_calls[0].kind, "info");
  EXPECT_EQ(dialog_calls[0].title, "Hinweis");
  // B.JPG is overwritten and D.JPG is empty, which makes 2. C.JPG is hidden by the filter, and
  // A.JPG is the one left to save.
  EXPECT_EQ(dialog_calls[0].text, "2 Einträge sind überschrieben oder leer und werden übersprungen.");
  EXPECT_EQ(dialog_calls[1].kind, "folder");
  EXPECT_FALSE(session->busy());  // the chooser was cancelled
  // Selected rows are taken whatever their status.
  dialog_calls.clear();
  app->select_rows({"1"});
  file_answers.push_back(dest);
  flow->recover_selected();
  EXPECT_EQ(dialogs_of("info").size(), 0u);
  // The thread function above drops its work, so nothing ends the busy state. That shows the
  // command was started, and it sets up the next check.
  EXPECT_TRUE(session->busy());
  // While busy the commands start nothing.
  dialog_calls.clear();
  flow->recover_selected();
  EXPECT_TRUE(dialog_calls.empty());
}

TEST_F(Recovery, FilesAndNewFoldersGoToTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // User and group differ on purpose, so that swapping the two would be noticed.
  state.ORIG_USER = InvokingUser{54321, 54322, std::nullopt};
  build();
  fs::create_directory(dest + "/PNG");  // there before: stays as it is
  ItemList items = finds();
  flow->_recover_worker({items[0], items[2]}, dest, true, medium);
  struct stat st;
  ASSERT_EQ(::stat((dest + "/JPG").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
  EXPECT_EQ(st.st_gid, 54322u);
  ASSERT_EQ(::stat((dest + "/JPG/2023-07-14_18-05-09.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
  ASSERT_EQ(::stat((dest + "/PNG").c_str(), &st), 0);
  // The folder was made by the test as root and still belongs to root; only the new file inside it
  // is handed over.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((dest + "/PNG/carved_000000300000.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);
}

TEST_F(Recovery, WhatStandsWhereATypeFolderWouldGoEndsTheRunAndIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::string& jpg)> plant;
    bool needs_root;
    // Regular files only: the planted file JPG is listed, while a link or an empty folder of that
    // name is not.
    Strings files;  // in the end
  };
  const std::string outside = tmp.file("outside");
  fs::create_directory(outside);
  const Case cases[] = {
      {"a file named JPG", [](const std::string& jpg) { write_file(jpg, pixelfund::testing::to_bytes("a file")); },
       false, {"JPG", "PNG/carved_000000300000.png"}},
      {"a link to a folder elsewhere", [&](const std::string& jpg) { fs::create_symlink(outside, jpg); }, false,
       {"PNG/carved_000000300000.png"}},
      {"a folder of another user, run as administrator",
       [](const std::string& jpg) {
         fs::create_directory(jpg);
         // The ASSERT returns from this lambda only. The owner is neither root nor the user
         // running the test, which is the case to be refused.
         ASSERT_EQ(::chown(jpg.c_str(), 4321, 4321), 0);
       },
       true, {"PNG/carved_000000300000.png"}},
  };
  build();
  ItemList items = finds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Skips this one case and lets the others run without root; GTEST_SKIP would end the whole
    // test.
    if (c.needs_root && geteuid() != 0) continue;
    // Each case starts from an empty folder. remove_all deletes a link itself and not its target,
    // so outside survives the second case.
    fs::remove_all(dest);
    fs::create_directory(dest);
    c.plant(dest + "/JPG");
    // The PNG is saved before the first JPEG ends the run.
    flow->_recover_worker({items[2], items[0], items[1]}, dest, true, medium);
    std::vector<WorkerMessage> msgs = take_all(*session);
    // Progress for the PNG, then error and finished. Neither JPEG gets a progress message, and the
    // second one is not tried.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].kind, MessageKind::progress);
    EXPECT_EQ(msgs[1].kind, MessageKind::error);
    EXPECT_EQ(msgs[1].title, "Fehler");
    EXPECT_EQ(msgs[1].text.rfind("Wiederherstellung fehlgeschlagen:\n" + dest + "/JPG", 0), 0u) << msgs[1].text;
    EXPECT_EQ(msgs[2].kind, MessageKind::finished);
    EXPECT_EQ(files_under(dest), c.files);
    EXPECT_EQ(read_file(dest + "/PNG/carved_000000300000.png"), placed[2].data);
    EXPECT_TRUE(fs::is_empty(outside));
    // A blocked folder name is not numbered the way a blocked file name is.
    EXPECT_FALSE(fs::exists(dest + "/JPG_1"));
  }
  // Through the window: the status line and the error box.
  fs::remove_all(dest);
  fs::create_directory(dest);
  write_file(dest + "/JPG", pixelfund::testing::to_bytes("a file"));
  scan_medium();
  recover_with([&] { flow->recover_all(); }, dest);
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Fehler");
  EXPECT_EQ(win->status, "Fehler");
  // An ended run shows just the error box, without a summary of what was saved.
  EXPECT_TRUE(dialogs_of("info").empty());
  EXPECT_EQ(read_file(dest + "/JPG"), pixelfund::testing::to_bytes("a file"));
}

TEST_F(Recovery, PartialFindsOfAnIntactImageAreSavedUnderTheirPlainNames) {
  // A JPEG without its end of image, running into the next picture: the
  // deep scan lists it "partial", yet every byte of it is read.
  const Bytes a = dated_jpeg("2021:01:02 03:04:05", 7, 30000);
  const Bytes b = dated_jpeg("2022:05:01 10:00:00", 8, 30000);
  tools::MediumSpec spec;
  spec.size = 4 * MB;
  spec.filler = tools::Filler::zeros;
  // The third field is how many bytes are written: size - 2 leaves out the two-byte end marker,
  // and -1 writes the whole picture, as the comparison with b below confirms.
  spec.files = {{1 * MB, a, static_cast<std::int64_t>(a.size()) - 2, "jpg"}, {2 * MB, b, -1, "jpg"}};
  // Replaces the medium that SetUp wrote at the same path.
  tools::write_medium(medium, spec);
  const Bytes image = read_file(medium);
  build();
  win->min_size = 0;
  scan_and_wait(medium);
  ASSERT_EQ(session->items().size(), 2u);
  EXPECT_EQ(session->items()[0]->status, FindStatus::partial);
  // Without an end marker the find runs up to the next picture: from 1 MB to 2 MB, the zeros of
  // the filler included.
  EXPECT_EQ(session->items()[0]->size, 1 * MB);
  EXPECT_EQ(session->items()[1]->status, FindStatus::ok);
  dialog_calls.clear();
  recover_with([&] { flow->recover_all(); }, dest);
  // Both count as saved. A find is marked incomplete for bytes that could not be read, not for
  // being listed as partial.
  EXPECT_EQ(dialogs_of("info").at(0).text, "2 Dateien gespeichert in:\n" + dest);
  EXPECT_EQ(win->status, "2 Dateien gespeichert in:");
  EXPECT_EQ(files_under(dest), (Strings{"JPG/2021-01-02_03-04-05.jpg", "JPG/2022-05-01_10-00-00.jpg"}));
  // Compared with the medium and not with a, because the saved file also holds the zeros between
  // the two pictures.
  EXPECT_TRUE(read_file(dest + "/JPG/2021-01-02_03-04-05.jpg") ==
              Bytes(image.begin() + 1 * MB, image.begin() + 2 * MB));
  EXPECT_TRUE(read_file(dest + "/JPG/2022-05-01_10-00-00.jpg") == b);
  // By offset: the carved_ names.
  fs::remove_all(dest);
  fs::create_directory(dest);
  win->by_date = false;
  recover_with([&] { flow->recover_all(); }, dest);
  EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000200000.jpg"}));
  // Index 1, because the dialogs were not cleared between the two runs.
  EXPECT_EQ(dialogs_of("info").at(1).text, "2 Dateien gespeichert in:\n" + dest);
}

TEST(RecoveryText, PluralForEveryNumberAndEachKindHasItsLine) {
  struct Case {
    // In order: saved, unreadable, and the list of reasons with their counts.
    RecoveryCounts counts;
    std::string dest;
    std::string text;
  };
  // The lines for saved and unreadable files say "Dateien" even for 1. The lines for files that
  // could not be saved do tell 1 Datei from 2 Dateien. A count of 0 unreadable gives no line.
  const Case cases[] = {
      {{1, 0, {}}, "/z", "1 Dateien gespeichert in:\n/z"},
      {{0, 0, {}}, "/z", "0 Dateien gespeichert in:\n/z"},
      {{11, 1, {}}, "/Volumes/Sicherung/Fotos",
       "11 Dateien gespeichert in:\n/Volumes/Sicherung/Fotos\n1 Dateien konnten nicht gelesen werden." +
           UNREADABLE_NOTE},
      {{0, 0, {{save_failure(EACCES), 1}}}, "/z",
       "0 Dateien gespeichert in:\n/z\n1 Datei konnte nicht gespeichert werden: Keine Schreibrechte im Zielordner."},
      {{0, 3, {{save_failure(ENOSPC), 1}, {save_failure(EINVAL), 2}}}, "/z",
       "0 Dateien gespeichert in:\n/z\n3 Dateien konnten nicht gelesen werden." + UNREADABLE_NOTE +
           "\n1 Datei konnte nicht gespeichert werden: Ziel voll."
           "\n2 Dateien konnten nicht gespeichert werden: Name nicht erlaubt."},
      {{2, 0, {{save_failure(ENXIO), 2}, {save_failure("Lesefehler: nicht lesbarer Sektor"), 1}}}, "/z",
       "2 Dateien gespeichert in:\n/z"
       "\n2 Dateien konnten nicht gespeichert werden: Schreibfehler (ENXIO)."
       "\n1 Datei konnte nicht gespeichert werden: Lesefehler: nicht lesbarer Sektor."},
  };
  for (const Case& c : cases) EXPECT_EQ(recovery_text(c.counts, c.dest), c.text);
  // One line per reason, in the order the reasons first came: ENOSPC and
  // EDQUOT are both "Ziel voll", two write errors differ by their errno.
  RecoveryCounts r;
  // ENOSPC opens "Ziel voll", EIO opens its own line, EDQUOT raises "Ziel voll" to 2, ENXIO opens
  // a third line, and the second EIO raises the earlier one to 2.
  for (int err : {ENOSPC, EIO, EDQUOT, ENXIO, EIO}) r.add_not_saved(save_failure(err));
  // Reasons given as text are merged when the text is the same.
  r.add_not_saved(save_failure("Fehler beim Lesen"));
  r.add_not_saved(save_failure("Fehler beim Lesen"));
  std::vector<std::pair<std::string, std::int64_t>> lines;
  for (const auto& [reason, n] : r.not_saved) lines.emplace_back(save_failure_text(reason), n);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::int64_t>>{{"Ziel voll", 2},
                                                                      {"Schreibfehler (EIO)", 2},
                                                                      {"Schreibfehler (ENXIO)", 1},
                                                                      {"Fehler beim Lesen", 2}}));
}

TEST(RecoveryNames, SplitNumberSafeNames) {
  // Only the last dot starts the extension.
  EXPECT_EQ(split_extension("IMG.0042.jpg"), (std::pair<std::string, std::string>{"IMG.0042", ".jpg"}));
  EXPECT_EQ(split_extension(".jpg"), (std::pair<std::string, std::string>{".jpg", ""}));
  // Leading dots belong to the stem, so a name with nothing else before its last dot has no
  // extension.
  EXPECT_EQ(split_extension("..jpg"), (std::pair<std::string, std::string>{"..jpg", ""}));
  // The dot is in the folder's name, so it does not count.
  EXPECT_EQ(split_extension("/d/x.y/README"), (std::pair<std::string, std::string>{"/d/x.y/README", ""}));
  std::set<std::string> taken = {"/d/a.jpg", "/d/a_1.jpg", "/d/.jpg"};
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  EXPECT_EQ(_unique_path("/d/b.jpg", exists), "/d/b.jpg");
  // a.jpg and a_1.jpg are taken, so the first free number is 2.
  EXPECT_EQ(_unique_path("/d/a.jpg", exists), "/d/a_2.jpg");
  // ".jpg" counts as a stem without an extension, so the number goes at the very end.
  EXPECT_EQ(_unique_path("/d/.jpg", exists), "/d/.jpg_1");

  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0042.JPG", "IMG_0042.JPG"},
      {"..", "unbenannt"},
      {".", "unbenannt"},
      {"", "unbenannt"},
      {"a\nb\x01.jpg", "a_b_.jpg"},
      {std::string("x\0y.jpg", 7), "x_y.jpg"},
      {"$(rm -rf ~) [x].jpg", "$(rm -rf ~) [x].jpg"},
      {"q\"uote'.jpg", "q_uote'.jpg"},
      {"colon:star*?.jpg", "colon_star__.jpg"},
      {"back\\slash.jpg", "back_slash.jpg"},
      {"<a|b>.png", "_a_b_.png"},
      {"Ende. .", "Ende___"},
      {"Leerzeichen.jpg ", "Leerzeichen.jpg_"},
      {"...", "___"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
  // Cut to the limit on a character boundary, extension kept.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "ä";  // 200 bytes
  long_name += ".jpeg";
  std::string cut = safe_file_name(long_name, 100);
  // The limit of 100 less 5 bytes for ".jpeg" leaves 95. A 48th letter would end at byte 96, so 47
  // letters are kept: 94 + 5 = 99.
  EXPECT_EQ(cut.size(), 99u);  // 47 two-byte letters and ".jpeg"
  EXPECT_EQ(cut.substr(cut.size() - 5), ".jpeg");

  FoundItem f = carve_find(1048576, 10, "jpg", true, "2023-07-14_18-05-09");
  f.name = "carved_000000100000.jpg";
  EXPECT_EQ(recovery_name(f, true), "2023-07-14_18-05-09.jpg");
  EXPECT_EQ(recovery_name(f, false), "carved_000000100000.jpg");
  FoundItem g = fs_find("IMG_0042.JPG", "/DCIM/IMG_0042.JPG", 10, true);
  g.taken = "2023-07-14_18-05-09";
  // A name from the file system wins over the date, even when naming by date is on.
  EXPECT_EQ(recovery_name(g, true), "IMG_0042.JPG");
  g.name = "evil/../../x.jpg";
  // Only the part after the last slash is used, so a name read from the medium can't lead out of
  // the destination folder.
  EXPECT_EQ(recovery_name(g, true), "x.jpg");
}

}  // namespace
}  // namespace pixelfund::app::testing
