// End to end on a failing drive: the workflow over a real loop device whose
// reads go to a FUSE file that answers EIO (or hangs) in chosen ranges and
// counts how often each of their sectors was asked
// (tests/support/fuse_medium.h). Scans and recoveries on the fake window; a
// stop while a read hangs and a preview read that hangs through the real
// window, which shows them. Skipped where FUSE or loop devices are not
// allowed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <set>
#include <sstream>

#include "fsscan/fs_geometry.h"
#include "tests/app/workflow_support.h"
#include "imaging/preview.h"
#include "tests/support/fuse_medium.h"

namespace pixelfund::app::testing {
namespace {

using pixelfund::testing::FuseMedium;
using pixelfund::testing::read_file;
using pixelfund::testing::TempDir;

constexpr std::int64_t K = 1024;

// A JPEG of about `entropy` bytes whose length plus `pad` is a whole number
// of sectors (so that it can end exactly `pad` bytes before a sector).
Bytes jpeg_ending(std::int64_t pad, std::uint64_t seed, std::size_t entropy) {
  for (;; ++entropy) {
    Bytes j = dated_jpeg("2022:05:06 07:08:09", seed, entropy);
    if ((static_cast<std::int64_t>(j.size()) + pad) % 512 == 0) return j;
  }
}

// The served drive, on the fake window (FailingDriveE2E) or the real one
// (FailingDriveE2EWindow).
template <class Window>
class FailingDriveE2EOn : public Window {
 protected:
  std::unique_ptr<FuseMedium> fuse;
  std::string why;
  void SetUp() override {
    Window::SetUp();
    // A drive is unmounted before its scan: here there is nothing to unmount.
    this->env.unmount = [](const std::string&) { return UnmountResult{true, ""}; };
  }
  bool serve(const std::string& image) {
    fuse = FuseMedium::start(image, &why);
    return fuse != nullptr;
  }
};

class FailingDriveE2E : public FailingDriveE2EOn<FakeWindowTest> {
 protected:
  // Scans the served drive as it was chosen in the drive list.
  void scan_drive() { scan_and_wait(fuse->device()); }
};

class FailingDriveE2EWindow : public FailingDriveE2EOn<WorkflowTest> {
 protected:
  void choose_drive() {
    app->choose_source(fuse->device());
    ui::tk::Widget(*in, ".scan.buttons.scan").set_enabled(true);
  }
};

TEST_F(FailingDriveE2E, PicturesBesideBadSectorsComeBackWholeAndEachBadSectorIsAskedAtMostTwice) {
  // 64 MiB: single bad sectors between and inside pictures, one bad 8 MiB
  // stretch between two pictures.
  const std::int64_t size = 64 * MB;
  const std::int64_t b1 = 3 * MB + 300 * K;      // between pictures
  const Bytes p2 = jpeg_ending(813, 2, 30000);    // ends 813 bytes before b1
  const std::int64_t p4_at = 12 * MB;             // holds b2
  const std::int64_t b2 = p4_at + 4096;
  const std::int64_t b3 = 20 * MB + 123 * 512;    // in the filler
  const std::int64_t s0 = 40 * MB + 300 * K, s1 = s0 + 8 * MB;  // the stretch
  std::vector<PlacedPicture> placed = {
      {1 * MB, dated_jpeg("2021:01:01 10:00:00", 1, 60000), "jpg", std::nullopt},
      {b1 - 813 - static_cast<std::int64_t>(p2.size()), p2, "jpg", std::nullopt},
      {b1 + 8 * K, dated_jpeg("2021:01:03 10:00:00", 3, 40000), "jpg", std::nullopt},
      {p4_at, dated_jpeg("2021:01:04 10:00:00", 4, 50000), "jpg", std::nullopt},
      {s0 - 64 * K, dated_jpeg("2021:01:05 10:00:00", 5, 30000), "jpg", std::nullopt},
      {s1 + 8 * K, dated_jpeg("2021:01:06 10:00:00", 6, 30000), "jpg", std::nullopt},
      {60 * MB, dated_jpeg("2021:01:07 10:00:00", 7, 80000), "jpg", std::nullopt},
  };
  TempDir dir;
  const std::string image = dir.file("drive.img");
  write_picture_medium(image, size, 11, placed);
  if (!serve(image)) GTEST_SKIP() << why;
  for (auto [s, e] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {b1, b1 + 512}, {b2, b2 + 512}, {b3, b3 + 512}, {s0, s1}})
    fuse->fail(s, e);

  build();
  win->min_size = 0;
  const auto t0 = std::chrono::steady_clock::now();
  scan_drive();
  const double scan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::map<std::int64_t, const FoundItem*> by_offset;
  for (const auto& it : session->items()) by_offset[it->offset] = it.get();
  for (std::size_t k = 0; k < placed.size(); ++k) {
    SCOPED_TRACE(k);
    if (placed[k].offset == p4_at) {
      // It holds a bad sector: never listed as whole.
      if (by_offset.count(p4_at)) {
        EXPECT_NE(by_offset[p4_at]->status, FindStatus::ok);
      }
      continue;
    }
    ASSERT_TRUE(by_offset.count(placed[k].offset));
    EXPECT_EQ(by_offset[placed[k].offset]->size, static_cast<std::int64_t>(placed[k].data.size()));
    EXPECT_EQ(by_offset[placed[k].offset]->status, FindStatus::ok);
  }
  const DialogCall box = dialogs_of("info").at(0);
  // Three single sectors and the stretch: four areas.
  EXPECT_NE(box.text.find("\n4 nicht lesbare Bereiche übersprungen."), std::string::npos) << box.text;

  // The recovery of every find.
  TempDir dest;
  ItemList all = session->items();
  flow->_recover_worker(all, dest.path(), false, fuse->device());
  take_all(*session);
  const std::map<std::string, Bytes> saved = saved_files(dest.path());
  for (const auto& p : placed) {
    if (p.offset == p4_at) continue;
    const std::string name = "JPG/" + by_offset[p.offset]->name;
    ASSERT_TRUE(saved.count(name)) << name;
    EXPECT_TRUE(saved.at(name) == p.data) << name;
  }

  // Scan and recovery together asked no bad sector more than twice.
  const FuseMedium::Stats st = fuse->stats();
  ASSERT_EQ(st.ranges.size(), 4u);
  for (const auto& r : st.ranges) {
    EXPECT_LE(r.max_per_sector, 2) << r.start;
    std::printf("bad range [%lld, %lld): %lld requests touched it, its sectors asked at most %lld times\n",
                static_cast<long long>(r.start), static_cast<long long>(r.end),
                static_cast<long long>(r.requests), static_cast<long long>(r.max_per_sector));
  }
  // The stretch: a handful of failing reads of the program; the device sees
  // each of them split into its requests.
  EXPECT_LE(st.ranges[3].requests, 40);
  std::printf("scan of the 64 MiB drive: %.2f s, %lld reads of the drive\n", scan_s,
              static_cast<long long>(st.reads));

  // The same drive answering each failing read after 200 ms, as a drive
  // that retries does: a new scan (its own, fresh map) stays short.
  fuse->command("reset");
  fuse->command("delay 200");
  const auto t1 = std::chrono::steady_clock::now();
  scan_drive();
  const double slow_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("the same scan with failing reads of 200 ms: %.2f s, %lld failing reads\n", slow_s,
              static_cast<long long>(fuse->stats().failed));
  EXPECT_LT(slow_s, 20.0);
  EXPECT_EQ(session->items().size(), by_offset.size());
}

TEST_F(FailingDriveE2EWindow, AStopWhileAReadOfTheDriveHangsEndsTheScanWithinASecond) {
  TempDir dir;
  const std::string image = dir.file("drive.img");
  std::vector<PlacedPicture> placed = {{1 * MB, dated_jpeg("2021:01:01 10:00:00", 1, 40000), "jpg", std::nullopt}};
  write_picture_medium(image, 32 * MB, 12, placed);
  if (!serve(image)) GTEST_SKIP() << why;
  fuse->command("hang " + std::to_string(20 * MB) + " " + std::to_string(20 * MB + 512));
  build();
  app->set_min_kb("0");
  choose_drive();
  app->press(ui::Button::scan);
  ASSERT_TRUE(pump_until([&] { return app->status_text().rfind("Das Laufwerk antwortet nicht", 0) == 0; }, 60))
      << app->status_text();
  const auto pressed = std::chrono::steady_clock::now();
  app->press(ui::Button::stop);
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  std::printf("stop during a hanging read: the scan ended after %.2f s\n", took);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(session->items().size(), 1u);
  // A stop, not a drive that hangs.
  EXPECT_EQ(dialogs_of("info").at(0).title, "Scan abgebrochen");
  EXPECT_EQ(dialogs_of("info").at(0).text.find("antwortet nicht"), std::string::npos)
      << dialogs_of("info").at(0).text;
  fuse->command("release");
}

// A preview whose read hangs on the drive holds up neither the window nor
// the next scan: the scan start lets go of it rather than waiting, and the
// new list's previews come while the old read still hangs.
TEST_F(FailingDriveE2EWindow, AScanStartDoesNotWaitForAPreviewReadThatHangs) {
  TempDir dir;
  const std::string image = dir.file("drive.img");
  const Bytes pic = dated_jpeg("2021:01:01 10:00:00", 1, 40000);
  write_picture_medium(image, 16 * MB, 12, {{1 * MB, pic, "jpg", std::nullopt}});
  const std::string other = dir.file("other.img");
  write_picture_medium(other, 4 * MB, 13, {{1 * MB, encode_jpeg(gradient(320, 240)), "jpg", std::nullopt}});
  if (!serve(image)) GTEST_SKIP() << why;
  fuse->command("hang " + std::to_string(1 * MB) + " " + std::to_string(1 * MB + 512));
  build();
  app->set_min_kb("0");
  session->set_scanned_source(fuse->device());
  add_find(carve_find(1 * MB, static_cast<std::int64_t>(pic.size()), "jpg", true));
  app->select_rows({"0"});
  app->focus_row("0");
  app->_load_preview();
  ASSERT_TRUE(pump_until([&] { return fuse->stats().reads > 0; }, 10));
  wait_ms(300);
  ASSERT_EQ(app->preview_shown().text, "Lade Vorschau …");

  // Should the scan start wait for the read after all, the drive answers
  // after ten seconds, so that the test ends and tells.
  std::atomic<bool> done{false}, let_go{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done) return;
    let_go = true;
    fuse->command("release");
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join_watchdog{done, watchdog};
  choose(other);
  const auto t0 = std::chrono::steady_clock::now();
  app->press(ui::Button::scan);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 1.0);
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  ASSERT_EQ(session->items().size(), 1u);
  app->select_rows({"0"});
  app->focus_row("0");
  app->_load_preview();
  EXPECT_TRUE(pump_until([&] { return app->preview_shown().picture; }, 20))
      << app->preview_shown().text;
  ASSERT_FALSE(let_go.load()) << "the hanging read had to be let go";
  EXPECT_EQ(app->previews().readers_open(), 2);  // the hanging one and the new list's
  done = true;
  fuse->command("release");
  app->join_threads();
  EXPECT_EQ(app->previews().readers_open(), 1);
}

TEST_F(FailingDriveE2E, AnUnreadableFolderIsReportedAndItsPicturesKeepNoDeletedState) {
  if (std::string missing = fat_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string image = dir.file("card.img");
  const Bytes keep = dated_jpeg("2020:02:02 02:02:02", 21, 30000);
  const Bytes sub_a = dated_jpeg("2020:03:03 03:03:03", 22, 30000);
  const Bytes sub_b = dated_jpeg("2020:04:04 04:04:04", 23, 30000);
  const Bytes gone = dated_jpeg("2020:05:05 05:05:05", 24, 60000);
  make_fat_image(image, {"::/DCIM", "::/SUB"},
                 {{keep, "::/DCIM/KEEP.JPG"}, {sub_a, "::/SUB/A.JPG"}, {sub_b, "::/SUB/B.JPG"},
                  {gone, "::/DCIM/Verloren am Strand.jpg"}},
                 {"::/DCIM/Verloren am Strand.jpg"});
  const Bytes img = read_file(image);
  auto at = [&](const Bytes& b) {
    return static_cast<std::int64_t>(std::search(img.begin(), img.end(), b.begin(), b.end()) - img.begin());
  };
  const std::string a83 = "A       JPG";
  const std::int64_t sub_dir =
      static_cast<std::int64_t>(std::search(img.begin(), img.end(), a83.begin(), a83.end()) - img.begin()) / 512 * 512;
  const std::int64_t gone_bad = at(gone) + 8192;  // a sector inside the deleted picture
  if (!serve(image)) GTEST_SKIP() << why;
  fuse->fail(sub_dir, sub_dir + 512);
  fuse->fail(gone_bad, gone_bad + 512);

  // The filesystem scan: the folder is reported, the walk goes on.
  build();
  win->choice.mode = ScanMode::fs;
  win->min_size = 0;
  win->choice.include_existing = true;
  scan_drive();
  const DialogCall fs_box = dialogs_of("info").at(0);
  EXPECT_NE(fs_box.text.find("\n1 Ordner konnte nicht gelesen werden."), std::string::npos) << fs_box.text;
  std::map<std::string, const FoundItem*> by_path;
  for (const auto& it : session->items()) by_path[it->path] = it.get();
  EXPECT_EQ(by_path.count("/DCIM/KEEP.JPG"), 1u);
  ASSERT_EQ(by_path.count("/DCIM/Verloren am Strand.jpg"), 1u);
  // Saving the deleted picture over a bad sector: every other byte of it
  // comes back, and the file is marked as incomplete, never saved as whole
  // with zeros in place of the sector.
  {
    TempDir dest;
    flow->_recover_worker(session->items(), dest.path(), false, fuse->device());
    take_all(*session);
    const std::int64_t in_file = gone_bad - at(gone);
    int copies = 0;
    for (const auto& [name, bytes] : saved_files(dest.path())) {
      if (name.find("Verloren am Strand") == std::string::npos) continue;
      ++copies;
      EXPECT_NE(name.find("_unvollstaendig"), std::string::npos) << name;
      ASSERT_EQ(bytes.size(), gone.size()) << name;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + in_file, gone.begin())) << name;
      EXPECT_TRUE(std::equal(bytes.begin() + in_file + 512, bytes.end(), gone.begin() + in_file + 512)) << name;
    }
    EXPECT_EQ(copies, 1);
  }

  // The scan and the recovery asked no bad sector more than twice.
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;

  // The deep scan of the same card: the pictures of the unreadable folder
  // keep no deleted state, the others do; the note says the detection is
  // partial. (A new scan starts with a fresh map of the drive: it may be
  // another card in the same reader.)
  fuse->command("reset");
  win->choice.mode = ScanMode::carve;
  dialog_calls.clear();
  scan_drive();
  std::map<std::int64_t, const FoundItem*> by_offset;
  for (const auto& it : session->items()) by_offset[it->offset] = it.get();
  ASSERT_TRUE(by_offset.count(at(sub_a)));
  ASSERT_TRUE(by_offset.count(at(sub_b)));
  ASSERT_TRUE(by_offset.count(at(keep)));
  EXPECT_EQ(by_offset[at(sub_a)]->deleted, std::nullopt);
  EXPECT_EQ(by_offset[at(sub_b)]->deleted, std::nullopt);
  EXPECT_EQ(by_offset[at(keep)]->deleted, false);
  EXPECT_NE(dialogs_of("info").at(0).text.find("Gelöscht-Erkennung teilweise (einige Ordner sind nicht lesbar)."),
            std::string::npos)
      << dialogs_of("info").at(0).text;
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;
}

// `fls -rp` of an image (with `deleted`, -rdp): path -> metadata address,
// pictures only, without the library's folder of orphans.
std::map<std::string, std::int64_t> fls_pictures(const std::string& image, bool deleted) {
  std::string out;
  pixelfund::testing::run_program({pixelfund::testing::find_program("fls"), deleted ? "-rdp" : "-rp", image}, &out);
  std::map<std::string, std::int64_t> got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const auto colon = line.rfind(':', tab);
    if (tab == std::string::npos || colon == std::string::npos) continue;
    const std::string path = "/" + line.substr(tab + 1);
    if (path.size() < 4 || path.substr(path.size() - 4) != ".jpg" || path.rfind("/$OrphanFiles/", 0) == 0) continue;
    std::size_t k = colon;
    while (k > 0 && line[k - 1] != ' ' && line[k - 1] != '*') --k;
    got[path] = std::atoll(line.substr(k, colon - k).c_str());
  }
  return got;
}

TEST_F(FailingDriveE2E, AFat32CardWithBadRootFolderAndFatSectorsListsEveryReadableDeletedPicture) {
  if (std::string missing = fat_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (pixelfund::testing::find_program("fls").empty()) GTEST_SKIP() << "fls is not installed";
  TempDir dir;
  const std::string image = dir.file("card.img");
  // FAT32 with 512-byte clusters: the folders reach over several clusters
  // chained through the FAT.
  std::string log;
  ASSERT_EQ(pixelfund::testing::run_program({pixelfund::testing::find_program("mkfs.fat"), "-F", "32", "-s", "1", "-S",
                                             "512", "-C", image, "40960"},
                                            &log),
            0)
      << log;
  std::vector<std::pair<Bytes, std::string>> files;
  std::vector<std::string> gone;
  std::map<std::string, Bytes> pictures;
  std::uint64_t seed = 40;
  auto add = [&](const std::string& path, std::size_t entropy, bool deleted) {
    ++seed;
    pictures[path] = dated_jpeg("2023:07:0" + std::to_string(seed % 9 + 1) + " 10:00:00", seed, entropy);
    files.emplace_back(pictures[path], "::" + path);
    if (deleted) gone.push_back("::" + path);
  };
  for (int i = 0; i < 10; ++i) add("/Urlaub am Meer " + std::to_string(i) + ".jpg", 6000 + 500 * i, i % 2 == 0);
  for (int i = 0; i < 4; ++i) add("/KEEP/Behalten " + std::to_string(i) + ".jpg", 60000, false);
  for (int i = 0; i < 16; ++i) add("/DCIM/100TEST/Strand Bild " + std::to_string(i) + ".jpg", 5000 + 300 * i, i % 4 != 0);
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::vector<std::string> mmd = {pixelfund::testing::find_program("mmd"), "-i", image, "::/DCIM", "::/DCIM/100TEST",
                                  "::/KEEP"};
  ASSERT_EQ(pixelfund::testing::run_program(mmd, &log), 0) << log;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string src = image + ".in" + std::to_string(i);
    pixelfund::testing::write_file(src, files[i].first);
    ASSERT_EQ(pixelfund::testing::run_program({pixelfund::testing::find_program("mcopy"), "-i", image, src,
                                               files[i].second},
                                              &log),
              0)
        << log;
  }
  std::vector<std::string> mdel = {pixelfund::testing::find_program("mdel"), "-i", image};
  mdel.insert(mdel.end(), gone.begin(), gone.end());
  ASSERT_EQ(pixelfund::testing::run_program(mdel, &log), 0) << log;

  const Bytes img = read_file(image);
  const auto g = parse_boot_sector(ByteView(img).subspan(0, 512), 0, static_cast<std::int64_t>(img.size()));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->kind, FsKind::fat32);
  auto at = [&](const std::string& path) {
    const Bytes& b = pictures.at(path);
    return static_cast<std::int64_t>(std::search(img.begin(), img.end(), b.begin(), b.end()) - img.begin());
  };
  const auto all = fls_pictures(image, false);
  // A directory entry's sector: the library numbers them from 3, 16 to a
  // sector of the cluster heap on.
  auto entry_sector = [&](const std::string& path) { return g->heap_start + (all.at(path) - 3) / 16 * 512; };
  const std::int64_t root_bad = entry_sector("/Urlaub am Meer 6.jpg");  // the root's second sector
  const std::int64_t folder_bad = entry_sector("/DCIM/100TEST/Strand Bild 9.jpg");
  // A FAT sector (in both FATs) of an existing picture's chain, away from
  // the folders' clusters.
  const std::string keep = "/KEEP/Behalten 2.jpg";
  const auto c = cluster_at(*g, at(keep) + 30000);
  ASSERT_TRUE(c);
  const std::int64_t fat1 = fat_bytes_of_clusters(*g, *c, *c + 1).first / 512 * 512, fat2 = fat1 + g->fat_bytes;
  const auto undecided = clusters_of_fat_bytes(*g, fat1, fat1 + 512);
  ASSERT_TRUE(undecided);
  EXPECT_GT(*cluster_at(*g, at(keep)), undecided->second - 128);
  const std::vector<std::pair<std::int64_t, std::int64_t>> bad = {
      {root_bad, root_bad + 512}, {folder_bad, folder_bad + 512}, {fat1, fat1 + 512}, {fat2, fat2 + 512}};
  // What The Sleuth Kit lists on a copy with these sectors zero-filled.
  std::set<std::string> want;
  {
    Bytes z = img;
    for (auto [s, e] : bad) std::fill(z.begin() + s, z.begin() + e, 0);
    const std::string zf = dir.file("zero-filled.img");
    pixelfund::testing::write_file(zf, z);
    for (const auto& [p, addr] : fls_pictures(zf, true)) want.insert(p);
  }
  EXPECT_LT(want.size(), fls_pictures(image, true).size());
  EXPECT_GE(want.size(), 10u);

  if (!serve(image)) GTEST_SKIP() << why;
  for (auto [s, e] : bad) fuse->fail(s, e);

  // The filesystem scan lists them all, counts the two folders and ends
  // without an error.
  build();
  win->choice.mode = ScanMode::fs;
  win->min_size = 0;
  win->choice.include_existing = true;
  scan_drive();
  EXPECT_TRUE(dialogs_of("error").empty());
  const DialogCall fs_box = dialogs_of("info").at(0);
  EXPECT_NE(fs_box.text.find("\n2 Ordner konnten nicht gelesen werden."), std::string::npos) << fs_box.text;
  std::set<std::string> listed;
  for (const auto& it : session->items())
    if (it->deleted == true) listed.insert(it->path);
  EXPECT_EQ(listed, want);
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;

  // The deep scan: an existing picture is never "deleted" (where its
  // folder or its chain cannot be read, its state is unknown), a deleted
  // one never "existing"; the note says the detection is partial.
  fuse->command("reset");
  win->choice.mode = ScanMode::carve;
  dialog_calls.clear();
  scan_drive();
  std::map<std::int64_t, const FoundItem*> by_offset;
  for (const auto& it : session->items()) by_offset[it->offset] = it.get();
  for (const auto& [path, bytes] : pictures) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_offset.count(at(path)));
    const std::optional<bool> state = by_offset[at(path)]->deleted;
    const bool deleted = std::count(gone.begin(), gone.end(), "::" + path) != 0;
    EXPECT_NE(state, !deleted);
  }
  EXPECT_NE(dialogs_of("info").at(0).text.find("Gelöscht-Erkennung teilweise"), std::string::npos)
      << dialogs_of("info").at(0).text;
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;
}

// A FAT32 card whose FAT sector that tells a deleted picture's clusters is
// unreadable, and one sector of the picture too: the picture is listed, its
// capture date and its preview bytes come through the same reader as its
// recovery, and the saved copy holds every readable byte at its place,
// zeros in the bad sector, under the incomplete name.
TEST_F(FailingDriveE2E, ADeletedPictureWhoseFatSectorIsUnreadableComesBackByItsClusters) {
  if (std::string missing = fat_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string image = dir.file("card32.img");
  const Bytes fill = dated_jpeg("2019:01:01 01:01:01", 30, 700000);  // the root's FAT entries lie apart
  const Bytes keep = dated_jpeg("2020:02:02 02:02:02", 31, 30000);
  const Bytes gone = dated_jpeg("2021:07:14 18:05:09", 32, 236000);
  {
    auto run = [](std::vector<std::string> argv) {
      std::string log;
      argv[0] = pixelfund::testing::find_program(argv[0]);
      ASSERT_EQ(pixelfund::testing::run_program(argv, &log), 0) << log;
    };
    run({"mkfs.fat", "-F", "32", "-s", "1", "-C", image, "65536"});
    const std::vector<std::pair<const Bytes*, std::string>> files = {
        {&fill, "::/FILL.JPG"}, {&keep, "::/KEEP.JPG"}, {&gone, "::/Urlaub am Meer.JPG"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string src = image + ".in" + std::to_string(i);
      pixelfund::testing::write_file(src, *files[i].first);
      run({"mcopy", "-i", image, src, files[i].second});
    }
    run({"mdel", "-i", image, "::/Urlaub am Meer.JPG"});
  }
  const Bytes img = read_file(image);
  auto le = [&](std::size_t at, int n) {
    std::int64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | img[at + static_cast<std::size_t>(i)];
    return v;
  };
  const std::int64_t gone_at =
      static_cast<std::int64_t>(std::search(img.begin(), img.end(), gone.begin(), gone.end()) - img.begin());
  ASSERT_LT(gone_at, static_cast<std::int64_t>(img.size()));
  const std::int64_t reserved = le(14, 2), data = (reserved + le(16, 1) * le(36, 4)) * 512;
  const std::int64_t fat_bad = (reserved * 512 + 4 * (2 + (gone_at - data) / 512)) / 512 * 512;
  const std::int64_t in_file = 100000 / 512 * 512;  // a sector of the picture
  if (!serve(image)) GTEST_SKIP() << why;
  fuse->fail(fat_bad, fat_bad + 512);
  fuse->fail(gone_at + in_file, gone_at + in_file + 512);

  build();
  win->choice.mode = ScanMode::fs;
  win->min_size = 0;
  scan_drive();
  std::shared_ptr<FoundItem> found;
  for (const auto& it : session->items())
    if (it->path == "/Urlaub am Meer.JPG") found = it;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, static_cast<std::int64_t>(gone.size()));
  EXPECT_EQ(found->status, FindStatus::partial);
  EXPECT_EQ(found->taken, std::optional<std::string>("2021-07-14_18-05-09"));
  Bytes want = gone;
  std::fill(want.begin() + in_file, want.begin() + in_file + 512, 0);
  EXPECT_TRUE(read_item_bytes(*found, nullptr, PREVIEW_MAX_FILE, &session->fs_read_lock) == want);

  TempDir dest;
  flow->_recover_worker({found}, dest.path(), false, fuse->device());
  take_all(*session);
  const std::map<std::string, Bytes> saved = saved_files(dest.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved.begin()->first.find("_unvollstaendig"), std::string::npos) << saved.begin()->first;
  EXPECT_TRUE(saved.begin()->second == want);
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;
}

}  // namespace
}  // namespace pixelfund::app::testing
