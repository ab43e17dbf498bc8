// Saving from failing media onto failing destinations: every readable byte
// at its place, a copy that is not whole kept under its incomplete name and
// counted apart from the files the destination did not take (with the
// reason), a stop or a closed window inside a large find, and destinations
// that refuse names, renames or space.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/errors.h"
#include "tests/app/workflow_support.h"
#include "tests/support/fake_device.h"
#include "tests/support/programs.h"
#include "ui/window.h"

namespace pixelfund::app::testing {
namespace {

namespace fs = std::filesystem;
using pixelfund::testing::FaultyReader;
using pixelfund::testing::find_program;
using pixelfund::testing::read_file;
using pixelfund::testing::run_program;
using pixelfund::testing::to_bytes;
using pixelfund::testing::write_file;
using Strings = std::vector<std::string>;

// A reader over another one that owns it (FaultyReader borrows its inner
// reader).
struct OwningFaulty final : public MediumReader {
  // `raw` is declared before `faulty`, so it is built first and gone last; `faulty` keeps working
  // on it for the whole life of the object. Reversing the two fields would hand FaultyReader a
  // reader that does not exist yet.
  explicit OwningFaulty(const std::string& path) : raw(path), faulty(raw) {}
  std::int64_t size() const override { return faulty.size(); }
  Bytes read(std::int64_t off, std::int64_t n) override { return faulty.read(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    return faulty.pread_view(off, n, buf);
  }
  // A copy the system makes from file to file that writes part of a failing
  // block before it fails, as copy_file_range over a bad area may.
  bool system_copy = false;
  // With `system_copy` set, a copy that fails leaves the first n / 2 bytes of the block in the
  // output before the error goes on. They come from `raw`, which knows no bad ranges, so they can
  // hold bytes that the test expects as zeros. A recovery that goes on from where the output
  // stands, instead of placing the block anew, ends with wrong bytes or a wrong length.
  std::int64_t copy_to(int out_fd, std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    if (!system_copy) return MediumReader::copy_to(out_fd, off, n, buf);
    try {
      return MediumReader::copy_to(out_fd, off, n, buf);
    } catch (const OsError&) {
      const Bytes half = raw.pread(off, n / 2);
      write_all(out_fd, half.data(), half.size());
      // The same OsError goes on to the caller, which has to learn of the failure although bytes
      // have reached the file.
      throw;
    }
  }
  RawReader raw;
  FaultyReader faulty;
};

// A medium of `size` bytes made up on the fly, each read taking `delay`;
// counts the reads and runs `on_read` before each.
class PatternReader final : public MediumReader {
 public:
  PatternReader(std::int64_t size, std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> reads)
      : size_(size), delay_(delay), reads_(std::move(reads)) {}
  // The value depends on the position alone, so a kept file can be checked without holding the
  // medium in memory. Within 4096 bytes the values repeat every 256; the second term moves each
  // following stretch by one, so at(0) is 0 and at(4096) is 1, and a copy shifted by a page is
  // noticed.
  static std::uint8_t at(std::int64_t i) { return static_cast<std::uint8_t>(i * 131 + i / 4096); }
  std::int64_t size() const override { return size_; }
  Bytes read(std::int64_t off, std::int64_t n) override {
    ReadBuffer b;
    ByteView v = pread_view(off, n, b);
    // The view points into the local buffer `b`, so its bytes are copied out before `b` ends with
    // this call.
    return Bytes(v.begin(), v.end());
  }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    // A read outside the medium gives an empty view and is not counted; one that runs over the end
    // is cut to what is there. `reads_` therefore counts just the reads that deliver bytes.
    if (off < 0 || off >= size_ || n <= 0) return {};
    n = std::min(n, size_ - off);
    // Counted before the hook runs, so inside `on_read` the counter already includes the read in
    // progress: it shows 3 during the third read.
    ++*reads_;
    if (on_read) on_read();
    std::this_thread::sleep_for(delay_);
    std::uint8_t* d = buf.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) d[i] = at(off + i);
    return ByteView(d, static_cast<std::size_t>(n));
  }
  std::function<void()> on_read;

 private:
  std::int64_t size_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// The damage tests' medium of random filler and the destination folder.
struct DamageMedium {
  std::string medium;
  std::string dest;
  Bytes medium_bytes;

  // Writes a 16 MB image from a fixed seed and keeps all its bytes in memory, so that each test
  // can compare a saved file with the medium itself. Random filler makes a block copied from the
  // wrong offset differ from the expected one. The destination folder starts empty.
  void make(pixelfund::testing::TempDir& tmp) {
    medium = tmp.file("card.img");
    tools::MediumSpec spec;
    spec.size = 16 * MB;
    spec.filler = tools::Filler::random;
    spec.seed = 25;
    tools::write_medium(medium, spec);
    medium_bytes = read_file(medium);
    dest = tmp.file("Sicherung");
    fs::create_directory(dest);
  }
  // The range must lie inside the medium: nothing here cuts it, and a range past the end would run
  // over the end of `medium_bytes`.
  Bytes bytes_of(std::int64_t off, std::int64_t n) const {
    return Bytes(medium_bytes.begin() + off, medium_bytes.begin() + off + n);
  }
  // The offset also decides the name the copy gets: in hexadecimal with twelve digits, so a find
  // at 1 * MB becomes carved_000000100000. The expected file names in the tests below follow from
  // this.
  std::shared_ptr<FoundItem> find(std::int64_t offset, std::int64_t size, const std::string& ext,
                                  FindStatus status = FindStatus::ok) {
    return std::make_shared<FoundItem>(carve_find(offset, size, ext, true, std::nullopt, status));
  }
};

// The recovery worker on the fake window.
class RecoveryDamage : public FakeWindowTest, protected DamageMedium {
 protected:
  // The base fixture is set up first; the medium and the destination are then made inside its
  // temporary folder.
  void SetUp() override {
    FakeWindowTest::SetUp();
    make(tmp);
  }
};

// A scan and a recovery through the real window's controls, and the real
// window closed during a copy.
class RecoveryDamageWindow : public WorkflowTest, protected DamageMedium {
 protected:
  void SetUp() override { make(tmp); }
};

// Runs the worker directly on the test's thread, once per kind of damage. In each case the copy
// must have the full length of the find, hold the medium's bytes wherever they can be read and
// zeros elsewhere, and count as not readable instead of saved.
TEST_F(RecoveryDamage, EveryReadableByteIsKeptAtItsPlaceUnderTheIncompleteName) {
  const std::int64_t off = 1 * MB;
  const std::int64_t size = 9 * MB + 1234;  // three blocks
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;  // on the medium
    bool system_copy;
    FindStatus status;
  };
  const Case cases[] = {
      {"a bad range inside the second block", {{off + 5 * MB + 1000, off + 5 * MB + 3000}}, false, FindStatus::ok},
      {"nothing readable after N bytes", {{off + 6 * MB + 100, 16 * MB}}, false, FindStatus::ok},
      {"two bad ranges, the system's copy breaking off in them",
       {{off + 100, off + 101}, {off + 8 * MB, off + 8 * MB + 4096}}, true, FindStatus::ok},
      {"a find the scan could not follow to its end, with a bad range", {{off + 2 * MB, off + 2 * MB + 1}}, false,
       FindStatus::partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directory(dest);
    // The reader is made when the worker opens the medium, with the faults of the current case;
    // `c` is held by reference, which holds because the worker is done before the loop moves on.
    env.open_medium = [&](const std::string& p, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
      auto r = std::make_unique<OwningFaulty>(p);
      for (auto [s, e] : c.bad) r->faulty.fail_range(s, e);
      r->system_copy = c.system_copy;
      return r;
    };
    build();
    flow->_recover_worker({find(off, size, "cr2", c.status)}, dest, false, medium);
    std::vector<WorkerMessage> msgs = take_all(*session);
    EXPECT_EQ(done_text(msgs),
              "0 Dateien gespeichert in:\n" + dest + "\n1 Dateien konnten nicht gelesen werden." + UNREADABLE_NOTE);
    // The same single name in all cases: 1 MB is 100000 in hexadecimal, and the mark stands before
    // the extension.
    ASSERT_EQ(files_under(dest), (Strings{"CR2/carved_000000100000_unvollstaendig.cr2"}));
    // Zeros exactly in the sectors that touch a bad range.
    Bytes want = bytes_of(off, size);
    for (auto [s, e] : c.bad) {
      // The bad range is widened to whole 512-byte sectors and cut to the find. In the first case
      // the range 1000 to 3000 behind 6 MB becomes 512 to 3072, so 2560 bytes are zero. In the
      // second case the range runs to the end of the medium, and `to` stops at the end of the
      // find.
      const std::int64_t from = std::max(s, off) / 512 * 512;
      const std::int64_t to = std::min((e + 511) / 512 * 512, off + size);
      std::fill(want.begin() + (from - off), want.begin() + (to - off), 0);
    }
    const Bytes kept = read_file(dest + "/CR2/carved_000000100000_unvollstaendig.cr2");
    // The length is asserted first, so that damage at the end cannot pass as a shorter file. The
    // contents are compared inside EXPECT_TRUE, which keeps gtest from printing megabytes when
    // they differ.
    ASSERT_EQ(kept.size(), want.size());
    EXPECT_TRUE(kept == want);
    unbuild();
  }
}

TEST_F(RecoveryDamageWindow, AFilesystemFindRunningPastTheEndOfACutShortImageIsKeptMarked) {
  if (std::string why = fat_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string image = tmp.file("cut.img");
  Bytes big(3000000);
  // The picture starts with the values 1, 8, 15 and so on, all different within the first 64
  // bytes, which is what the search for its start in the image relies on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 511 + 1);
  make_fat_image(image, {}, {{big, "::/BILD.JPG"}}, {"::/BILD.JPG"});
  // The picture has 3000000 bytes and the image is cut to 2 MB, so the find's recorded size
  // reaches past the end of what can be read.
  fs::resize_file(image, 2 * MB);
  // Where the picture starts in the image: the readable part ends with it.
  const Bytes img = read_file(image);
  const auto at = std::search(img.begin(), img.end(), big.begin(), big.begin() + 64);
  ASSERT_NE(at, img.end());
  // Bytes of the picture that are still in the image: everything from its start to the cut. The
  // check at the end counts on the picture lying there in one piece.
  const std::size_t readable = img.size() - static_cast<std::size_t>(at - img.begin());

  build();
  app->set_mode(ScanMode::fs);
  app->set_min_kb("0");
  choose(image);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 1u);
  ASSERT_EQ(session->items()[0]->size, 3000000);
  // Dialogs the scan may have shown are dropped, so the count of info dialogs further down is
  // about the recovery alone. The folder is queued before the button is pressed, since the press
  // asks for it.
  dialog_calls.clear();
  file_answers.push_back(dest);
  app->press(ui::Button::recover_all);
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].text,
            "0 Dateien gespeichert in:\n" + dest + "\n1 Dateien konnten nicht gelesen werden." + UNREADABLE_NOTE);
  auto [base, ext] = split_extension(session->items()[0]->name);
  const std::string kept_name = "JPG/" + base + "_unvollstaendig" + ext;
  ASSERT_EQ(files_under(dest), (Strings{kept_name}));
  // The saved file has the size the filesystem recorded, not the size of the readable part: behind
  // the cut it is filled with zeros up to 3000000 bytes.
  Bytes want = big;
  std::fill(want.begin() + static_cast<std::ptrdiff_t>(readable), want.end(), 0);
  EXPECT_TRUE(read_file(dest + "/" + kept_name) == want);
}

// A stop takes effect between finds, not inside one: the find in hand is copied to its end, gets
// its plain name and counts as saved, while the next one is not even read.
TEST_F(RecoveryDamage, AStopInsideALargeFindCompletesItCountsItAndTouchesNothingLater) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  env.open_medium = [&](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
    auto r = std::make_unique<PatternReader>(80 * MB, std::chrono::milliseconds(0), reads);
    r->on_read = [this, reads] {
      // The flag is set from within the third read, on the worker's own thread, so the moment of
      // the stop does not depend on timing.
      if (reads->load() == 3) session->stop_event.set();
    };
    return r;
  };
  build();
  auto big = find(1 * MB, 64 * MB, "jpg");
  flow->_recover_worker({big, find(70 * MB, 1000, "jpg")}, dest, false, medium);
  std::vector<WorkerMessage> msgs = take_sent();
  // Progress after each of its 16 blocks, then the end: the stop came
  // during the third block.
  ASSERT_EQ(msgs.size(), 18u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(msgs[i].kind, MessageKind::progress);
    // Progress is shared out by finds and not by bytes: the first of two finds covers 0 to 50
    // percent although it is far larger than the second. After its fourth block of 16 the bar
    // stands at 12.5.
    EXPECT_DOUBLE_EQ(msgs[i].percent, 50.0 * (i + 1) / 16);
    EXPECT_EQ(msgs[i].text, "Wiederherstellen: 1 / 2  ·  carved_000000100000.jpg");
  }
  RecoveryCounts counts;
  counts.saved = 1;
  EXPECT_EQ(msgs[16].text, recovery_text(counts, dest));
  EXPECT_EQ(msgs[16].text, "1 Dateien gespeichert in:\n" + dest);
  // 64 MB in 16 reads means blocks of 4 MB.
  EXPECT_EQ(reads->load(), 16);  // nothing of the second find was read
  ASSERT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000.jpg"}));
  const Bytes kept = read_file(dest + "/JPG/carved_000000100000.jpg");
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(64 * MB));
  // A sample about every 4 KB instead of all 64 MB. The stride of 4099 is no multiple of 4096, so
  // the samples wander through the positions within a page.
  for (std::size_t i = 0; i < kept.size(); i += 4099) ASSERT_EQ(kept[i], PatternReader::at(1 * MB + i)) << i;
}

// Closing the window differs from a stop: the copy in hand is broken off and keeps its mark. The
// find needs 128 reads of at least 40 ms, more than five seconds, so a recovery that ran to its
// end could not meet the limit of one second.
TEST_F(RecoveryDamageWindow, ClosingTheWindowDuringACopyStopsItWithinASecondAndLeavesItMarked) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  env.open_medium = [&](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
    return std::make_unique<PatternReader>(600 * MB, std::chrono::milliseconds(40), reads);
  };
  startup_state.emplace(state);
  in.emplace();
  ui::WindowEnv wenv;
  // The window gets its answers about user, devices and home from the test, so the run does not
  // depend on the machine or on who starts it.
  wenv.has_euid = true;
  wenv.is_root = [] { return false; };
  wenv.list_devices = [] { return std::vector<DeviceEntry>{}; };
  wenv.user_home = [this] { return home; };
  wenv.exe_path = "/opt/pf/bin/pixelfund";
  ui::PixelfundApp* window = nullptr;
  ScanSession* shown = nullptr;
  std::string status_during;
  double bar_during = 0;
  std::chrono::steady_clock::time_point closed;
  file_answers.push_back(dest);
  // Both timed steps run inside the window's event loop, after the factory passed to run_window_in
  // has filled `window` and `shown`. The copy starts at about 100 ms and the close comes at 900
  // ms, with some twenty reads done at most.
  in->after(100, [&] {
    shown->set_scanned_source(medium);
    window->_add_item(shown->add_item(find(0, 512 * MB, "bmp")));
    window->select_rows({"0"});
    window->workflow()->recover_selected();
  });
  in->after(900, [&] {
    status_during = window->status_text();
    bar_during = window->shown().progress_value;
    closed = std::chrono::steady_clock::now();
    // The window's close box, as the user closes it.
    in->call({"eval", in->call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
  });
  int rc = ui::run_window_in(*in, {"--no-elevate"}, wenv,
                             std::make_unique<FakeDialogs>(&dialog_calls, &file_answers),
                             [&](ui::WorkflowWindow& w, ScanSession& s) {
                               // The cast to a reference throws if the window is of another type,
                               // instead of leaving a null pointer for the timed steps.
                               window = &dynamic_cast<ui::PixelfundApp&>(w);
                               shown = &s;
                               return std::make_unique<Workflow>(w, s, env);
                             });
  // Measured after run_window_in has returned, so the time covers the whole way from the close to
  // the end of the window's run.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(status_during.rfind("Wiederherstellen: 1 / 1  ·  carved_000000000000.bmp", 0), 0u) << status_during;
  EXPECT_GT(bar_during, 0.0);
  // The worker has ended: no read after the window was gone.
  const int after = reads->load();
  // 200 ms is five times the delay of a read: a worker still copying would raise the counter in
  // that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reads->load(), after);
  // Fewer than the 128 reads of the whole find, so the copy was really broken off.
  EXPECT_LT(after, 128);
  EXPECT_EQ(files_under(dest), (Strings{"BMP/carved_000000000000_unvollstaendig.bmp"}));
}

// The destination's system calls fail for the files of one find.
TEST_F(RecoveryDamage, FilesTheDestinationDoesNotTakeAreCountedWithTheirReason) {
  struct Case {
    const char* what;
    const char* fails;  // "open", "flush" or "close"
    int err;
    std::string reason;
    Strings files;
  };
  // A file that cannot be opened leaves nothing behind, whereas one whose flush or close fails has
  // been written and stays under its marked name. The two lists differ in just that entry.
  const Strings saved = {"JPG/carved_000000100000.jpg", "JPG/carved_000000300000.jpg"};
  const Strings marked = {"JPG/carved_000000100000.jpg", "JPG/carved_000000200000_unvollstaendig.jpg",
                          "JPG/carved_000000300000.jpg"};
  const Case cases[] = {
      {"no write rights in the folder", "open", EACCES, "Keine Schreibrechte im Zielordner", saved},
      {"its data cannot be flushed", "flush", EIO, "Schreibfehler (EIO)", marked},
      {"it cannot be closed", "close", EDQUOT, "Ziel voll", marked},
      {"the file is too large for the destination", "flush", EFBIG,
       "Datei zu groß für das Ziel (FAT32: höchstens 4 GB je Datei)", marked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directory(dest);
    // The set is held by a shared pointer because the lambdas below capture by value: opening,
    // flushing and closing must all see the same set.
    auto doomed = std::make_shared<std::set<int>>();  // descriptors of the failing find
    SaveCalls calls = SaveCalls::system();
    // Each file's own flush and close can fail for it alone.
    calls.flush_way = FlushWay::each_file;
    const std::string which = c.fails;
    const int err = c.err;
    // The system's own call is kept aside before the field is replaced, since the replacement
    // still needs it for the other files.
    auto real_open = calls.open_at;
    calls.open_at = [=](int dir, const char* name, int flags, mode_t mode) {
      // The prefix fits the marked name as well as the plain one, so the second find is hit under
      // whichever name it is opened.
      const bool hit = std::string(name).rfind("carved_000000200000", 0) == 0;
      if (hit && which == "open") {
        errno = err;
        return -1;
      }
      const int fd = real_open(dir, name, flags, mode);
      if (hit && fd >= 0) doomed->insert(fd);
      return fd;
    };
    calls.flush = [=](int fd) {
      if (which == "flush" && doomed->count(fd)) {
        errno = err;
        return -1;
      }
      return ::fsync(fd);
    };
    calls.close = [=](int fd) {
      // The descriptor leaves the set when it is closed. Its number may be given to the next file
      // opened, which would otherwise fail in place of the second find.
      const bool hit = doomed->erase(fd) > 0;
      // The file is really closed even when the test reports a failure, so no descriptor is left
      // open.
      const int r = ::close(fd);
      if (hit && which == "close") {
        errno = err;
        return -1;
      }
      return r;
    };
    env.save_calls = calls;
    build();
    // The failing find stands in the middle: the third must still be saved, so one file the
    // destination refuses does not end the recovery.
    flow->_recover_worker({find(1 * MB, 5000, "jpg"), find(2 * MB, 5000, "jpg"), find(3 * MB, 5000, "jpg")},
                          dest, false, medium);
    std::vector<WorkerMessage> msgs = take_all(*session);
    EXPECT_EQ(done_text(msgs),
              "2 Dateien gespeichert in:\n" + dest + "\n1 Datei konnte nicht gespeichert werden: " + c.reason + ".");
    EXPECT_EQ(files_under(dest), c.files);
    EXPECT_EQ(read_file(dest + "/JPG/carved_000000300000.jpg"), bytes_of(3 * MB, 5000));
    unbuild();
  }
}

// The recovery's flush of the destination comes before any plain name: at
// each flush every file in the destination still carries its mark, and
// when the flush fails every file of its batch keeps it.
TEST_F(RecoveryDamage, NoPlainNameAppearsBeforeTheFlushAndAFailedFlushKeepsEveryMark) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the flush fails" : "the flush succeeds");
    fs::remove_all(dest);
    fs::create_directory(dest);
    SaveCalls calls = SaveCalls::system();
    calls.flush_way = FlushWay::filesystem;
    auto flushes = std::make_shared<int>(0);
    auto plain_at_flush = std::make_shared<Strings>();
    const std::string d = dest;
    calls.flush_filesystem = [=](int) {
      ++*flushes;
      // Looks at the destination from inside the flush, the one moment at which the order of flush
      // and rename can be seen.
      for (const std::string& f : files_under(d)) {
        if (f.find(INCOMPLETE_SUFFIX) == std::string::npos) plain_at_flush->push_back(f);
      }
      if (fail) {
        errno = EIO;
        return -1;
      }
      return 0;
    };
    env.save_calls = calls;
    build();
    flow->_recover_worker({find(1 * MB, 5000, "jpg"), find(2 * MB, 5000, "png"), find(3 * MB, 5000, "jpg")}, dest,
                          false, medium);
    const std::string text = done_text(take_all(*session));
    EXPECT_GE(*flushes, 1);
    if (fail) {
      // The name behind << is evaluated only when the check fails, that is when the list has an
      // entry, so front() is never asked of an empty list.
      EXPECT_TRUE(plain_at_flush->empty()) << plain_at_flush->front();
      RecoveryCounts counts;
      counts.add_not_saved(save_failure(EIO));
      // The reason is added once and its count then set to three: all three finds share one entry
      // in the text instead of being listed one by one.
      counts.not_saved[0].second = 3;
      EXPECT_EQ(text, recovery_text(counts, dest));
      EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000_unvollstaendig.jpg",
                                            "JPG/carved_000000300000_unvollstaendig.jpg",
                                            "PNG/carved_000000200000_unvollstaendig.png"}));
    } else {
      // The flush after the renames (which brings the names onto the
      // drive) is the only one that may see plain names.
      EXPECT_EQ(*flushes, 2);
      // The list grows over both flushes. Three names in total mean that the first flush saw none
      // and the second all three; a single early rename would make it more.
      EXPECT_EQ(plain_at_flush->size(), 3u);
      RecoveryCounts counts;
      counts.saved = 3;
      EXPECT_EQ(text, recovery_text(counts, dest));
      EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000300000.jpg",
                                            "PNG/carved_000000200000.png"}));
    }
    unbuild();
  }
}

// When the destination offers neither a rename that refuses to replace nor hard links, the worker
// still has to keep an existing file. The earlier file stays as it was, and the new copy moves to
// the name with _1.
TEST_F(RecoveryDamage, WithoutNoReplaceRenameAndHardLinksNothingIsReplaced) {
  SaveCalls calls = SaveCalls::system();
  calls.rename_noreplace = [](int, const char*, const char*) {
    errno = EINVAL;  // exFAT and FAT through FUSE, or a Mac volume without it
    return -1;
  };
  calls.link_at = [](int, const char*, const char*) {
    errno = EPERM;
    return -1;
  };
  env.save_calls = calls;
  build();
  fs::create_directory(dest + "/JPG");
  write_file(dest + "/JPG/carved_000000100000.jpg", to_bytes("there before"));
  // The third find runs past the end of the medium: its copy breaks off.
  flow->_recover_worker({find(1 * MB, 7000, "jpg"), find(2 * MB, 7000, "jpg"), find(16 * MB - 5000, 7000, "jpg")},
                        dest, false, medium);
  EXPECT_EQ(done_text(take_all(*session)),
            "2 Dateien gespeichert in:\n" + dest + "\n1 Dateien konnten nicht gelesen werden." + UNREADABLE_NOTE);
  EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000100000_1.jpg",
                                        "JPG/carved_000000200000.jpg", "JPG/carved_000000FFEC78_unvollstaendig.jpg"}));
  EXPECT_EQ(read_file(dest + "/JPG/carved_000000FFEC78_unvollstaendig.jpg"), bytes_of(16 * MB - 5000, 5000));
  EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000.jpg"), to_bytes("there before"));
  EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000_1.jpg"), bytes_of(1 * MB, 7000));
}

TEST_F(RecoveryDamage, AFindLargerThanAFat32DestinationHoldsIsRefusedBeforeItsFirstByte) {
  // A medium of 6 GiB made up on the fly: nothing of the large find is read.
  auto reads = std::make_shared<std::atomic<int>>(0);
  env.open_medium = [&](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
    return std::make_unique<PatternReader>(6 * 1024 * MB, std::chrono::milliseconds(0), reads);
  };
  SaveCalls calls = SaveCalls::system();
  calls.file_size_limit = [](int) { return FAT_MAX_FILE; };  // the destination is FAT32
  auto opened = std::make_shared<Strings>();
  auto real_open = calls.open_at;
  // Records every name opened through this call, which shows whether a file was even begun for the
  // find that is too large.
  calls.open_at = [=](int dir, const char* name, int flags, mode_t mode) {
    opened->push_back(name);
    return real_open(dir, name, flags, mode);
  };
  env.save_calls = calls;
  build();
  flow->_recover_worker({find(1 * MB, FAT_MAX_FILE + 2, "jpg"), find(5 * 1024 * MB, 3000, "jpg")}, dest, false,
                        medium);
  std::vector<WorkerMessage> msgs = take_sent();
  // One progress message for each of the two finds, then the result and the end: the refused find
  // moves the bar on as well.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].text, "Wiederherstellen: 1 / 2  ·  carved_000000100000.jpg");
  EXPECT_EQ(msgs[2].text, "1 Dateien gespeichert in:\n" + dest +
                              "\n1 Datei konnte nicht gespeichert werden: Datei zu groß für das Ziel (FAT32: "
                              "höchstens 4 GB je Datei).");
  // A single name, and a marked one: nothing was created for the refused find, and the second
  // reached its plain name without another open. Its 3000 bytes fit in one block, hence the single
  // read below.
  EXPECT_EQ(*opened, (Strings{"carved_000140000000_unvollstaendig.jpg"}));
  EXPECT_EQ(reads->load(), 1);
  EXPECT_EQ(files_under(dest), (Strings{"JPG/carved_000140000000.jpg"}));
}

// A folder mounted for the test; unmounted at the end.
class Mount {
 public:
  explicit Mount(std::string dir) : dir_(std::move(dir)) {}
  // Does nothing unless the mount succeeded, so a skipped test unmounts nothing. As a local of the
  // test body the object ends before the fixture is torn down, and the temporary folder is free of
  // the mount by then. A failed umount is tried again through fusermount3 where that exists.
  ~Mount() {
    if (!mounted_) return;
    if (run_program({find_program("umount"), dir_}) != 0 && !find_program("fusermount3").empty()) {
      run_program({find_program("fusermount3"), "-u", dir_});
    }
  }
  // Empty when mounted, else why not.
  std::string mount(const std::vector<std::string>& argv) {
    if (geteuid() != 0) return "needs root";
    if (find_program(argv[0]).empty()) return argv[0] + " is not installed";
    std::vector<std::string> a = argv;
    a[0] = find_program(argv[0]);
    std::string log;
    if (run_program(a, &log) != 0) return "cannot mount: " + log;
    mounted_ = true;
    return "";
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(RecoveryDamage, AFullOrReadOnlyDestinationIsNamedAsTheReason) {
  const std::string mnt = tmp.file("stick");
  fs::create_directory(mnt);
  Mount m(mnt);
  if (std::string why = m.mount({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  build();
  ItemList items;
  // Five finds of 400 KB for a volume of 1 MB: two take 800 KB, and the third finds 224 KB left.
  // It and the two after it stay marked, and all three are counted under the same reason.
  for (int i = 1; i <= 5; ++i) items.push_back(find(i * MB, 400 * 1024, "jpg"));
  flow->_recover_worker(items, mnt, false, medium);
  EXPECT_EQ(done_text(take_all(*session)),
            "2 Dateien gespeichert in:\n" + mnt + "\n3 Dateien konnten nicht gespeichert werden: Ziel voll.");
  EXPECT_EQ(files_under(mnt), (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000200000.jpg",
                                       "JPG/carved_000000300000_unvollstaendig.jpg",
                                       "JPG/carved_000000400000_unvollstaendig.jpg",
                                       "JPG/carved_000000500000_unvollstaendig.jpg"}));
  EXPECT_EQ(read_file(mnt + "/JPG/carved_000000200000.jpg"), bytes_of(2 * MB, 400 * 1024));

  std::string log;
  // Linux refuses to turn a mounted volume read-only while a file on it is open for writing, so
  // this also needs the first recovery to have closed its files. The second run then meets a
  // destination that is full and write-protected, and the latter must be the reason given.
  ASSERT_EQ(run_program({find_program("mount"), "-o", "remount,ro", mnt}, &log), 0) << log;
  flow->_recover_worker({items[0], items[1]}, mnt, false, medium);
  EXPECT_EQ(done_text(take_all(*session)),
            "0 Dateien gespeichert in:\n" + mnt + "\n2 Dateien konnten nicht gespeichert werden: Ziel schreibgeschützt.");
}

TEST_F(RecoveryDamage, NamesAnNtfsDestinationRefusesAreSavedUnderNamesItTakes) {
  // ntfs-3g with windows_names refuses what Windows refuses (as exFAT and
  // FAT do), and has no no-replace rename.
  const std::string image = tmp.file("ntfs.img");
  const std::string mnt = tmp.file("ntfs");
  fs::create_directory(mnt);
  if (find_program("mkntfs").empty()) GTEST_SKIP() << "mkntfs is not installed";
  pixelfund::testing::MediumBuilder(16 * MB).write(image);
  std::string log;
  // -F is needed because the target is an ordinary file and not a block device; -Q leaves out the
  // slow filling of the volume.
  ASSERT_EQ(run_program({find_program("mkntfs"), "-F", "-q", "-Q", image}, &log), 0) << log;
  Mount m(mnt);
  if (std::string why = m.mount({"ntfs-3g", "-o", "windows_names", image, mnt}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Each pair is a find's name and the one it is saved under. Forbidden characters and a dot at
  // the end become underscores, the reserved device name CON gives way to another base name, and a
  // harmless name stays as it is.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"q\"uote'.jpg", "q_uote'.jpg"},      {"colon:star*?.jpg", "colon_star__.jpg"},
      {"back\\slash.jpg", "back_slash.jpg"}, {"Punkt am Ende.jpg.", "Punkt am Ende.jpg_"},
      {"CON.jpg", "datei.jpg"},               {"Aufnahme 1.jpg", "Aufnahme 1.jpg"},
  };
  ItemList items;
  Strings want;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto f = find(static_cast<std::int64_t>(i + 1) * MB, 3000, "jpg");
    f->name = names[i].first;
    items.push_back(f);
    want.push_back("JPG/" + names[i].second);
  }
  build();
  flow->_recover_worker(items, mnt, false, medium);
  EXPECT_EQ(done_text(take_all(*session)), "6 Dateien gespeichert in:\n" + mnt);
  // The finds stand in the order of their offsets, the folder's listing in the order of names, so
  // the expected list is sorted before the comparison.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_under(mnt), want);
  // CON.jpg is the fifth entry and so lies at 5 MB; the bytes show that the replaced name belongs
  // to the right find.
  EXPECT_EQ(read_file(mnt + "/JPG/datei.jpg"), bytes_of(5 * MB, 3000));
}

// A drive behind a FakeDevice that, on the first read reaching `from`,
// stops answering (hold) or goes away (vanish) before that read.
class TurningDrive final : public MediumReader {
 public:
  enum class Turn { hold, vanish };
  TurningDrive(std::shared_ptr<pixelfund::testing::FakeDevice> dev, std::int64_t from, Turn turn)
      : dev_(std::move(dev)), from_(from), turn_(turn) {}
  std::int64_t size() const override { return dev_->size(); }
  Bytes read(std::int64_t off, std::int64_t n) override {
    turn(off, n);
    return dev_->read(off, n);
  }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    turn(off, n);
    return dev_->pread_view(off, n, buf);
  }
  // Salvaging is a way of reading too and has to pass the turning point like the others; otherwise
  // a drive could be salvaged past the place where it should have stopped.
  SalvagedView salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                            const std::function<bool()>& stop, std::int64_t sector) override {
    turn(off, n);
    return dev_->salvage_view(off, n, buf, stop, sector);
  }
  std::shared_ptr<MediumState> medium_state() const override { return dev_->medium_state(); }

 private:
  // A read that ends exactly at `from_` still goes through; the first one that reaches a byte
  // further turns the drive, before it is passed on. This happens once per reader, so a later
  // release() is not undone by the next read.
  void turn(std::int64_t off, std::int64_t n) {
    if (turned_ || off + n <= from_) return;
    turned_ = true;
    if (turn_ == Turn::hold) {
      dev_->hold_reads();
    } else {
      dev_->go_away();
    }
  }
  std::shared_ptr<pixelfund::testing::FakeDevice> dev_;
  std::int64_t from_;
  Turn turn_;
  bool turned_ = false;
};

class RecoveryFromTurningDrive : public RecoveryDamage {
 protected:
  std::shared_ptr<pixelfund::testing::FakeDevice> dev;
  void use_drive(std::int64_t from, TurningDrive::Turn turn) {
    // The fixture holds the device together with the readers, so the test can ask how many reads
    // wait and let them go while the worker is stuck.
    dev = std::make_shared<pixelfund::testing::FakeDevice>(std::make_shared<const Bytes>(medium_bytes));
    env.open_medium = [this, from, turn](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
      return std::make_unique<TurningDrive>(dev, from, turn);
    };
  }
  void TearDown() override {
    // A read still held is let go before the base fixture is torn down, so that no thread stays
    // waiting in the device.
    if (dev) dev->release();
    RecoveryDamage::TearDown();
  }
  // Takes the worker's messages until "finished" or `seconds`.
  std::vector<WorkerMessage> messages_until_finished(double seconds) {
    std::vector<WorkerMessage> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (auto m = session->q.get_nowait()) {
        out.push_back(std::move(*m));
        if (out.back().kind == MessageKind::finished) break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return out;
  }
};

// A drive that stops answering in the middle of the second of three finds:
// the status line says so; "Abbrechen", or closing the window, ends the
// recovery within a second with the first copy named, the one in hand kept
// marked and the third not touched; the read let go of later changes
// nothing.
TEST_F(RecoveryFromTurningDrive, AStopOrACloseWhileAReadHangsEndsTheRecoveryWithinASecond) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the window closes" : "Abbrechen");
    fs::remove_all(dest);
    fs::create_directory(dest);
    // The first block of the second find ends at 4 MB + RECOVER_BLOCK, one short of the turning
    // point, and is read; the second block hangs. That leaves one full block in the marked file.
    use_drive(4 * MB + RECOVER_BLOCK + 1, TurningDrive::Turn::hold);  // its second block
    build();
    // The worker gets its own thread here because its read does not return until the device is
    // released; the test's thread plays the window meanwhile.
    std::thread worker([&] {
      flow->_recover_worker({find(1 * MB, 100000, "jpg"), find(4 * MB, 10 * MB, "jpg"), find(14 * MB, 1000, "jpg")},
                            dest, false, medium);
    });
    std::vector<WorkerMessage> msgs;
    auto saw_status = [&] {
      return std::any_of(msgs.begin(), msgs.end(), [](const WorkerMessage& m) {
        return m.kind == MessageKind::status &&
               m.text.rfind("Das Laufwerk antwortet nicht – ein Lesezugriff wartet seit ", 0) == 0;
      });
    };
    const auto t0 = std::chrono::steady_clock::now();
    // For the stop, the test waits until the status line has told of the hanging read; for the
    // close, a waiting read is enough. Messages taken meanwhile are kept, because the checks below
    // look at the whole run.
    while (!(close ? dev->waiting() > 0 : saw_status()) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
      if (auto m = session->q.get_nowait()) {
        msgs.push_back(std::move(*m));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_GT(dev->waiting(), 0) << "no read waits";
    if (!close) {
      EXPECT_TRUE(saw_status());
    }
    const auto stopped = std::chrono::steady_clock::now();
    // `closing` is set before `stop_event`, so whoever notices the stop already finds out that the
    // window is closing.
    if (close) session->closing.set();
    session->stop_event.set();
    for (auto& m : messages_until_finished(5)) msgs.push_back(std::move(m));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(took, 1.0);
    std::printf("%s while a read hangs: the recovery ended after %.2f s\n", close ? "close" : "stop", took);
    ASSERT_FALSE(msgs.empty());
    ASSERT_EQ(msgs.back().kind, MessageKind::finished);
    // The copy in hand, left marked, counts among those that could not be
    // read completely.
    RecoveryCounts counts;
    counts.saved = 1;
    counts.unreadable = 1;
    // The hint about the hanging drive belongs to the text after a stop; when the window closes it
    // is left out.
    counts.drive_hangs = !close;
    EXPECT_EQ(done_text(msgs), recovery_text(counts, dest));
    // Checked while the read still hangs: the names are settled before the worker's thread is free
    // again.
    EXPECT_EQ(files_under(dest),
              (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000400000_unvollstaendig.jpg"}));
    EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000.jpg"), bytes_of(1 * MB, 100000));
    // The read comes back: the loop ends without another word or file.
    dev->release();
    worker.join();
    // After the join nothing can be sent any more, so an empty queue here proves that the late
    // read brought no second result.
    EXPECT_FALSE(session->q.get_nowait().has_value());
    EXPECT_EQ(files_under(dest),
              (Strings{"JPG/carved_000000100000.jpg", "JPG/carved_000000400000_unvollstaendig.jpg"}));
    const Bytes kept = read_file(dest + "/JPG/carved_000000400000_unvollstaendig.jpg");
    // The length is left open between one block and the whole find; whatever was kept must match
    // the medium from the find's start.
    ASSERT_GE(kept.size(), static_cast<std::size_t>(RECOVER_BLOCK));
    EXPECT_LT(kept.size(), static_cast<std::size_t>(10 * MB));
    EXPECT_TRUE(kept == bytes_of(4 * MB, static_cast<std::int64_t>(kept.size())));
    unbuild();
    // Both flags are set back for the next round, which needs a recovery that has not been told to
    // stop.
    session->stop_event.clear();
    session->closing.clear();
  }
}

// A drive that goes away during the recovery is told as the source: the
// copies saved before keep their names, a copy it broke off keeps its
// readable part marked, and a find of which nothing could be read gets no
// file.
TEST_F(RecoveryFromTurningDrive, ADriveThatVanishesIsToldAsTheSourceAndLeavesNoEmptyFiles) {
  struct Case {
    const char* what;
    std::int64_t from;  // where the drive goes
    RecoveryCounts counts;
    Strings files;
  };
  const Case cases[] = {
      {"in the middle of the second find", 4 * MB + 4 * MB, {1, 1, {}, 2},
       {"JPG/carved_000000100000.jpg", "JPG/carved_000000400000_unvollstaendig.jpg"}},
      {"before the second find", 4 * MB, {1, 0, {}, 3}, {"JPG/carved_000000100000.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directory(dest);
    use_drive(c.from, TurningDrive::Turn::vanish);
    build();
    flow->_recover_worker({find(1 * MB, 100000, "jpg"), find(4 * MB, 6 * MB, "jpg"), find(11 * MB, 1000, "jpg"),
                           find(12 * MB, 1000, "png")},
                          dest, false, medium);
    const std::string text = done_text(take_all(*session));
    EXPECT_EQ(text, recovery_text(c.counts, dest));
    EXPECT_NE(text.find("\nDas Laufwerk antwortet nicht mehr: " + std::to_string(c.counts.drive_unread) +
                        " Dateien wurden nicht gelesen."),
              std::string::npos)
        << text;
    // These words appear when the destination refuses a file; a lost source must not be reported
    // that way.
    EXPECT_EQ(text.find("gespeichert werden"), std::string::npos) << text;
    EXPECT_EQ(files_under(dest), c.files);
    EXPECT_EQ(read_file(dest + "/JPG/carved_000000100000.jpg"), bytes_of(1 * MB, 100000));
    if (c.files.size() > 1) {
      const Bytes kept = read_file(dest + "/" + c.files[1]);
      // One block of 4 MB was read before the drive went, so at least that much must be there and
      // be right. What may follow it is not laid down here.
      ASSERT_GE(kept.size(), static_cast<std::size_t>(4 * MB));
      EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 4 * MB, medium_bytes.begin() + 4 * MB));
    }
    unbuild();
  }
}

}  // namespace
}  // namespace pixelfund::app::testing
