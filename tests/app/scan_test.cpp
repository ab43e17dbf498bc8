// Scans on the fake window: a stopped scan, sources that cannot be read, a
// drive that stays mounted, batches of finds, the end box, failing drives,
// and the scan worker's messages and texts; through the real window: a deep
// scan and a filesystem scan of image files made at test time with their
// rows, the start's checks of the controls, and a block device chosen in the
// drive list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "media/errors.h"
#include "tests/app/workflow_support.h"
#include "tests/support/fake_device.h"
#include "ui/platform_texts.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::app::testing {
namespace {

using pixelfund::testing::find_program;
using pixelfund::testing::run_program;
using Strings = std::vector<std::string>;

// The messages are reduced to short strings so that a test can compare their order in one go. A
// status keeps its text, a done or error message only its title, because its text may hold a
// running time that differs from run to run. Other kinds, such as items, are left out.
Strings kinds_and_texts(const std::vector<WorkerMessage>& msgs) {
  Strings out;
  for (const auto& m : msgs) {
    if (m.kind == MessageKind::status) out.push_back("status: " + m.text);
    if (m.kind == MessageKind::done || m.kind == MessageKind::error)
      out.push_back(kind_name(m.kind) + std::string(": ") + m.title);
    if (m.kind == MessageKind::finished) out.push_back("finished");
  }
  return out;
}

// The scans' medium, on the fake window (Scan) or the real one (ScanWindow).
template <class Window>
class ScanOn : public Window {
 protected:
  std::vector<PlacedPicture> placed;
  std::string medium;

  // A medium of random filler with pictures of several formats.
  void make_medium(std::int64_t size = 24 * MB) {
    placed = {
        {1 * MB, dated_jpeg("2023:07:14 18:05:09", 1), "jpg", "2023-07-14_18-05-09"},
        {3 * MB + 4096, encode_png(gradient(300, 200)), "png", std::nullopt},
        {9 * MB - 512, dated_jpeg("2021:12:24 20:00:01", 2), "jpg", "2021-12-24_20-00-01"},
        {17 * MB, encode_jpeg(gradient(640, 480)), "jpg", std::nullopt},
    };
    std::erase_if(placed, [&](const PlacedPicture& p) {
      return p.offset + static_cast<std::int64_t>(p.data.size()) > size;
    });
    medium = this->tmp.file("card.img");
    write_picture_medium(medium, size, 7, placed);
  }
};

class Scan : public ScanOn<FakeWindowTest> {};
class ScanWindow : public ScanOn<WorkflowTest> {};

TEST_F(ScanWindow, DeepScanOfAnImageFileListsEveryFindWithItsDateAndUndecidedState) {
  make_medium();
  build();
  app->set_min_kb("0");
  choose(medium);
  scan_and_wait();

  ASSERT_EQ(session->items().size(), placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const FoundItem& f = *session->items()[i];
    EXPECT_EQ(f.method, FindMethod::carve);
    EXPECT_EQ(f.offset, placed[i].offset);
    EXPECT_EQ(f.size, static_cast<std::int64_t>(placed[i].data.size()));
    EXPECT_EQ(f.ext, placed[i].ext);
    EXPECT_EQ(f.status, FindStatus::ok);
    EXPECT_EQ(f.taken, placed[i].taken);
    EXPECT_EQ(f.deleted, std::nullopt);
  }
  EXPECT_EQ(row_ids(), (Strings{"0", "1", "2", "3"}));
  EXPECT_EQ(row_values("0"),
            (Strings{"0", "carved_000000100000.jpg", "JPG", "?", "2023-07-14 18:05:09", "Deep Scan",
                     human_size(static_cast<double>(placed[0].data.size())),
                     "Offset 1.048.576 Bytes", "Vollständig"}));
  EXPECT_EQ(row_values("1")[2], "PNG");

  // The end box: the worker's line, the summary, the detection note.
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  const DialogCall box = dialogs_of("info")[0];
  EXPECT_EQ(box.title, "Scan beendet");
  EXPECT_EQ(box.text.rfind("Scan beendet nach ", 0), 0u) << box.text;
  EXPECT_NE(box.text.find(" s.\n4 Bilder gefunden: 0 gelöscht, 0 noch vorhanden, 4 unbekannt.\n\n"
                          "Ob ein Bild gelöscht ist, konnte nicht ermittelt werden"),
            std::string::npos)
      << box.text;
  EXPECT_NE(app->status_text().find("  ·  4 Bilder gefunden: 0 gelöscht, 0 noch vorhanden, 4 unbekannt"),
            std::string::npos);
  // Idle again, the bar at the end.
  EXPECT_TRUE(app->buttons().scan);
  EXPECT_FALSE(app->buttons().stop);
  EXPECT_TRUE(app->buttons().recover_all);
  EXPECT_DOUBLE_EQ(app->shown().progress_value, 100.0);
  EXPECT_EQ(session->scanned_source(), medium);
}

TEST_F(ScanWindow, FilesystemScanOfAFatImageListsDeletedAndExistingPictures) {
  if (std::string why = fat_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string image = tmp.file("fat.img");
  make_fat_image(image, {"::/DCIM"},
                 {{dated_jpeg("2020:01:02 03:04:05", 3), "::/DCIM/Strand am Meer.jpg"},
                  {encode_png(gradient(64, 64)), "::/DCIM/KEEP.PNG"}},
                 {"::/DCIM/Strand am Meer.jpg"});
  build();
  app->set_mode(ScanMode::fs);
  app->set_min_kb("0");
  app->set_option(ui::Option::include_existing, true);
  choose(image);
  scan_and_wait();

  ASSERT_EQ(session->items().size(), 2u) << (session->items().empty() ? "" : session->items()[0]->name);
  std::map<std::string, const FoundItem*> by_name;
  for (const auto& f : session->items()) by_name[f->name] = f.get();
  ASSERT_TRUE(by_name.count("Strand am Meer.jpg"));
  ASSERT_TRUE(by_name.count("KEEP.PNG"));
  EXPECT_EQ(by_name["Strand am Meer.jpg"]->path, "/DCIM/Strand am Meer.jpg");
  EXPECT_EQ(by_name["Strand am Meer.jpg"]->deleted, true);
  EXPECT_EQ(by_name["Strand am Meer.jpg"]->taken, "2020-01-02_03-04-05");
  EXPECT_EQ(by_name["KEEP.PNG"]->deleted, false);
  EXPECT_EQ(by_name["KEEP.PNG"]->status, FindStatus::fs_exists);
  // Both shown: the existing one because "Auch vorhandene" switched the
  // filter off.
  EXPECT_EQ(row_ids().size(), 2u);
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_NE(box.text.find("\n2 Bilder gefunden: 1 gelöscht, 1 noch vorhanden."), std::string::npos)
      << box.text;
  EXPECT_EQ(box.text.find("\n\n"), std::string::npos);  // an image file: no note
  EXPECT_EQ(app->shown().progress_mode, "determinate");
}

TEST_F(Scan, StopButtonEndsTheScanWithTheFindsSoFar) {
  make_medium();
  std::atomic<bool> first{false};
  env.carve = [&](MediumReader& r, const CarveOptions& o) {
    CarveOptions opts = o;
    opts.chunk = 1 * MB;
    opts.emit_held = [&, emit = o.emit_held](FoundItem f, MediumReader& held) {
      emit(std::move(f), held);
      first = true;
      // Hold the scan until the button was pressed.
      for (int i = 0; i < 5000 && !session->stop_event.is_set(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    return carve(r, opts);
  };
  build();
  win->min_size = 0;
  win->source = medium;
  flow->start_scan();
  EXPECT_TRUE(session->busy());
  EXPECT_EQ(session->activity(), Activity::scan);  // busy with a scan, not a recovery
  EXPECT_TRUE(win->busy);
  ASSERT_TRUE(pump_until([&] { return first.load(); }, 30));
  session->stop_event.set();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  EXPECT_EQ(session->activity(), Activity::idle);
  EXPECT_EQ(session->items().size(), 1u);
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_EQ(box.title, "Scan abgebrochen");
  EXPECT_EQ(box.text.rfind("Scan abgebrochen nach ", 0), 0u);
  EXPECT_NE(box.text.find("\n1 Bilder gefunden: "), std::string::npos) << box.text;
}

TEST_F(Scan, SourcesThatCannotBeReadEndWithTheirBox) {
  build();
  const std::string empty = tmp.file("empty.img");
  pixelfund::testing::write_file(empty, {});
  struct Case {
    std::string src;
    std::function<std::unique_ptr<MediumReader>(const std::string&, const std::shared_ptr<MediumState>&)> open;
    const char* title;
    std::string text_start;
  };
  auto refuse = [](int err) {
    return [err](const std::string& p, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> { throw OsError(err, p); };
  };
  const std::vector<Case> cases = {
      {"/dev/sdz", refuse(EACCES), "Kein Zugriff", "Auf /dev/sdz ist kein Roh-Zugriff möglich.\n\n"},
      {"/dev/sdz", refuse(EPERM), "Kein Zugriff", "Auf /dev/sdz ist kein Roh-Zugriff möglich."},
      // An error caused by an operation the system did not permit (the
      // errno nested into it), not by its text.
      {"/dev/sdz",
       [](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
         try {
           throw OsError(EPERM, "ioctl");
         } catch (...) {
           std::throw_with_nested(std::runtime_error("Laufwerk nicht lesbar"));
         }
       },
       "Kein Zugriff auf das Laufwerk", "Auf /dev/sdz ist kein Roh-Zugriff möglich."},
      {"/dev/sdz",
       [](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
         try {
           try {
             throw OsError(EPERM, "ioctl");
           } catch (...) {
             std::throw_with_nested(std::runtime_error("Größe unbekannt"));
           }
         } catch (...) {
           std::throw_with_nested(std::runtime_error("Laufwerk nicht lesbar"));
         }
       },
       "Kein Zugriff auf das Laufwerk", "Auf /dev/sdz ist kein Roh-Zugriff möglich."},
      {"/dev/sdz",
       [](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
         throw std::runtime_error("ioctl: Operation not permitted");
       },
       "Scan-Fehler", "/dev/sdz:\nioctl: Operation not permitted"},
      {"/dev/sdz",
       [](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
         try {
           throw OsError(EIO, "ioctl");
         } catch (...) {
           std::throw_with_nested(std::runtime_error("Laufwerk nicht lesbar"));
         }
       },
       "Scan-Fehler", "/dev/sdz:\nLaufwerk nicht lesbar"},
      {tmp.file("missing.img"), env.open_medium, "Scan-Fehler",
       tmp.file("missing.img") + ":\n"},
      {empty, env.open_medium, "Scan-Fehler",
       empty + ":\nGröße des Laufwerks konnte nicht ermittelt werden."},
  };
  int unmounts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.title);
    WorkflowEnv e = env;
    e.open_medium = c.open;
    e.unmount = [&](const std::string&) {
      ++unmounts;
      return UnmountResult{true, ""};
    };
    Workflow w(*win, *session, e);
    ScanArgs a;
    a.src = c.src;
    a.mode = ScanMode::carve;
    a.allowed = PHOTO_EXTS;
    w._scan_worker(a);
    std::vector<WorkerMessage> msgs = take_all(*session);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].kind, MessageKind::error);
    EXPECT_EQ(msgs[0].title, c.title);
    EXPECT_EQ(msgs[0].text.rfind(c.text_start, 0), 0u) << msgs[0].text;
    EXPECT_EQ(msgs[1].kind, MessageKind::finished);
  }
  // A drive that cannot be read is left mounted.
  EXPECT_EQ(unmounts, 0);
  // The hint is this system's, for a program without administrator rights
  // started from the window's executable (wording: platform_texts_test.cpp).
  Workflow w(*win, *session, env);
  EXPECT_EQ(w._access_hint("/dev/sdz"),
            ui::access_hint(ui::AccessRefusal{"/dev/sdz", false, "/opt/pf/bin/pixelfund"}));
}

TEST_F(Scan, DriveThatStaysMountedIsReadAndTheNoteSaysSo) {
  make_medium(8 * MB);
  build();
  std::vector<std::string> unmounted;
  env.unmount = [&](const std::string& d) {
    unmounted.push_back(d);
    return UnmountResult{false, "busy"};
  };
  env.open_medium = [this](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
    return std::make_unique<RawReader>(medium);
  };
  env.fs_scan = [](const std::string&, const FsEmit&, const FsStop&, std::int64_t,
                   const FsScanOptions&) {};
  Workflow w(*win, *session, env);
  ScanArgs a;
  a.src = "/dev/sdq";
  a.mode = ScanMode::fs;
  a.allowed = PHOTO_EXTS;
  w._scan_worker(a);
  EXPECT_EQ(unmounted, (Strings{"/dev/sdq"}));
  const std::vector<WorkerMessage> fs_msgs = take_all(*session);
  EXPECT_EQ(kinds_and_texts(fs_msgs),
            (Strings{"status: Laufwerk wird vorbereitet (aushängen) …",
                     "status: Laufwerk bleibt eingehängt – Direktzugriff (nur lesen) …",
                     "status: Dateisystem wird durchsucht …", "done: Scan beendet", "finished"}));
  EXPECT_EQ(note_of_done(fs_msgs).rfind("Hinweis: Das Laufwerk konnte nicht ausgehängt werden", 0),
            0u);

  // Unmounted, deep scan: the detection note replaces the unmount note.
  env.unmount = [](const std::string&) { return UnmountResult{true, ""}; };
  env.make_checker = [](const std::string&, MediumReader&, const StopFn&, const StatusFn& status) {
    status("Ermittle …");
    return CheckerResult{[](const FoundItem&) { return std::optional<bool>(true); },
                         "über die Belegung des Dateisystems"};
  };
  Workflow w2(*win, *session, env);
  a.mode = ScanMode::carve;
  a.allowed = {"jpg"};
  w2._scan_worker(a);
  std::vector<WorkerMessage> msgs = take_all(*session);
  EXPECT_EQ(note_of_done(msgs), "Gelöscht-Erkennung über die Belegung des Dateisystems.");
  int finds = 0;
  for (const auto& f : finds_in(msgs)) {
    ++finds;
    EXPECT_EQ(f->deleted, true);
  }
  EXPECT_EQ(finds, 1);  // the JPEG inside 8 MiB; the PNG is not chosen
  EXPECT_EQ(kinds_and_texts(msgs).front(), "status: Laufwerk wird vorbereitet (aushängen) …");
  EXPECT_EQ(kinds_and_texts(msgs)[1], "status: Ermittle …");
}

// Bytes put in the medium file at `offset`.
void write_into(const std::string& path, std::int64_t offset, const Bytes& data) {
  // Mode r+b changes bytes in place; a mode that truncates would throw away the rest of the
  // medium. The ASSERTs leave only this helper, so the calling test goes on after a failure here.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits a number into four bytes with the highest first, the order the PNG and RAF fields below
// use. 300 becomes 00 00 01 2C; bits above the 32nd are lost.
Bytes be32_of(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

TEST_F(Scan, CaptureDateReadsStopAtTheFindsEnd) {
  make_medium(4 * MB);
  build();
  const Bytes& jpeg = placed[0].data;
  // Finds cut short on the medium: each find's date lies behind its end, on
  // the medium, where the find's own fields point. A find cut there must not
  // see it; the whole find gets it.
  const Bytes app1 = tools::exif_segment("2019:05:06 07:08:09", true);
  const Bytes exif(app1.begin() + 4, app1.end());  // "Exif", two zero bytes, TIFF
  const Bytes tiff(exif.begin() + 6, exif.end());  // IFD0 (to byte 26), then the EXIF IFD
  Bytes raf = pixelfund::testing::to_bytes("FUJIFILMCCD-RAW 0201FF383501");
  const Bytes raf_jpeg = dated_jpeg("2019:05:06 07:08:09", 3);
  raf.resize(84, 0);
  raf = joined({raf, be32_of(100), be32_of(raf_jpeg.size())});
  raf.resize(100, 0);
  const Bytes png_head = joined({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, be32_of(13),
                                 pixelfund::testing::to_bytes("IHDR"), Bytes(13 + 4, 1)});
  const Bytes png = joined({png_head, be32_of(exif.size()), pixelfund::testing::to_bytes("eXIf"), exif,
                            Bytes(4, 0), be32_of(0), pixelfund::testing::to_bytes("IEND"), Bytes(4, 0)});
  const struct {
    const char* what;
    Bytes whole;
    std::int64_t cut;  // size of the find cut short
    const char* ext;
    std::int64_t offset;
    const char* date;
  } cases[] = {
      // The date stands behind the first 20 bytes of the JPEG.
      {"JPEG", jpeg, 20, "jpg", placed[0].offset, "2023-07-14_18-05-09"},
      // The embedded JPEG begins inside the find, its EXIF segment behind it.
      {"RAF", joined({raf, raf_jpeg}), 102, "raf", 2 * MB, "2019-05-06_07-08-09"},
      // The eXIf chunk's header is inside the find, its data behind it.
      {"PNG", png, static_cast<std::int64_t>(png_head.size()) + 12, "png", 2 * MB + 65536,
       "2019-05-06_07-08-09"},
      // The EXIF pointer of the first directory points at the find's end.
      {"TIFF", tiff, 26, "tif", 2 * MB + 2 * 65536, "2019-05-06_07-08-09"},
  };
  for (const auto& c : cases) write_into(medium, c.offset, c.whole);

  MediumReader* carve_reader = nullptr;
  MediumReader* check_reader = nullptr;
  env.carve = [&](MediumReader& r, const CarveOptions& o) {
    carve_reader = &r;
    for (const auto& c : cases) {
      o.emit_held(carve_find(c.offset, c.cut, c.ext), r);
      o.emit_held(carve_find(c.offset, static_cast<std::int64_t>(c.whole.size()), c.ext), r);
    }
    return CarveResult{static_cast<std::int64_t>(2 * std::size(cases)), 0};
  };
  env.make_checker = [&](const std::string&, MediumReader& r, const StopFn&, const StatusFn&) {
    check_reader = &r;
    return CheckerResult{[](const FoundItem&) -> std::optional<bool> {
                           throw OsError(EIO, "read");
                         },
                         std::nullopt};
  };
  Workflow w(*win, *session, env);
  ScanArgs a;
  a.src = medium;
  a.allowed = {"jpg", "raf", "png", "tif"};
  w._scan_worker(a);
  const ItemList finds = finds_in(take_all(*session));
  ASSERT_EQ(finds.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(finds[2 * i]->taken, std::nullopt);
    EXPECT_EQ(finds[2 * i + 1]->taken, cases[i].date);
  }
  // A failing check leaves the state undecided; the find is listed.
  EXPECT_EQ(finds[1]->deleted, std::nullopt);
  // The scan may read ahead on a thread of its own: the deleted-state check
  // reads through another reader.
  ASSERT_NE(carve_reader, nullptr);
  EXPECT_NE(carve_reader, check_reader);
}

TEST_F(Scan, FindsComeInBatchesWholeAndInOrderAlsoWhenTheScanIsStoppedInsideOne) {
  make_medium(4 * MB);
  const struct {
    const char* what;
    std::int64_t finds;  // the scan's finds
    std::int64_t stop_at;  // the stop is pressed after this many (-1: never)
    bool hangs;  // after the stop the scan does not come back for a while
  } cases[] = {
      {"to its end", 2500, -1, false},
      {"stopped inside the second batch", 2500, 1700, false},
      {"stopped inside a batch, then left hanging", 2500, 1300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unbuild();
    session.reset();
    std::atomic<bool> body_done{false};
    bool early = false;
    env.carve = [&](MediumReader& r, const CarveOptions& o) {
      std::int64_t i = 0;
      for (; i < c.finds; ++i) {
        if (o.stop()) break;
        o.emit_held(carve_find(i * 512, 100, "jpg"), r);
        if (i == 2) {
          // A partial batch is not held back for long.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (finds_sent() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          early = finds_sent() == 3;
        }
        if (i + 1 == c.stop_at) session->stop_event.set();
      }
      if (c.hangs) {
        // The worker leaves the scan to it; what comes afterwards is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        o.emit_held(carve_find(i * 512, 100, "jpg"), r);
      }
      body_done = true;
      return CarveResult{i, 0};
    };
    build();
    take_sent();
    ScanArgs a;
    a.src = medium;
    a.allowed = {"jpg"};
    flow->_scan_worker(a);
    if (c.hangs) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!body_done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(body_done);
    }
    const std::vector<WorkerMessage> msgs = take_sent();
    EXPECT_TRUE(early);
    const std::int64_t expected = c.stop_at < 0 ? c.finds : c.stop_at;
    const ItemList finds = finds_in(msgs);
    ASSERT_EQ(static_cast<std::int64_t>(finds.size()), expected);
    for (std::int64_t i = 0; i < expected; ++i) ASSERT_EQ(finds[static_cast<std::size_t>(i)]->offset, i * 512);
    // No batch over the limit; none after the end message, which is last
    // but for "finished".
    std::size_t done_at = msgs.size();
    std::int64_t batches = 0;
    for (std::size_t k = 0; k < msgs.size(); ++k) {
      if (msgs[k].kind == MessageKind::item) {
        ++batches;
        EXPECT_LE(msgs[k].items.size(), FIND_BATCH_MAX);
        EXPECT_LT(k, done_at);
      }
      if (msgs[k].kind == MessageKind::done) done_at = k;
    }
    // Batches, not a message per find.
    EXPECT_LE(batches, expected / 100 + 5);
    ASSERT_EQ(done_at + 2, msgs.size());
    EXPECT_EQ(msgs.back().kind, MessageKind::finished);
    EXPECT_EQ(msgs[done_at].title, c.stop_at < 0 ? "Scan beendet" : "Scan abgebrochen");
  }
}

TEST_F(Scan, TheEndBoxNamesTheScansOwnTimeNotTheTimeTheListTook) {
  make_medium(4 * MB);
  // The worker's clock runs with the scan, which takes 2.7 s; read on the
  // window's thread the clock is an hour later.
  const auto window_thread = std::this_thread::get_id();
  std::atomic<double> scan_clock{1000.0};
  env.clock = [&] {
    return std::this_thread::get_id() == window_thread ? 4600.0 : scan_clock.load();
  };
  env.carve = [&](MediumReader& r, const CarveOptions& o) {
    for (std::int64_t i = 0; i < 3000; ++i) o.emit_held(carve_find(i * 512, 100, "jpg"), r);
    scan_clock = scan_clock.load() + 2.7;
    return CarveResult{3000, 0};
  };
  build();
  win->min_size = 0;
  scan_and_wait(medium);
  ASSERT_EQ(session->items().size(), 3000u);
  EXPECT_EQ(session->items()[2999]->offset, 2999 * 512);
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].text.rfind("Scan beendet nach 2 s.\n3000 Bilder gefunden: ", 0), 0u)
      << dialogs_of("info")[0].text;
}

TEST_F(ScanWindow, StartChecksTheChoiceAndHandsPlainValuesToTheWorker) {
  make_medium(4 * MB);
  ScanArgs got;
  env.start_thread = [&](std::function<void()>) {};  // the worker is looked at, not run
  build();
  // A chooser text that is no source (a drive listing that found none):
  // nothing happens.
  app->press(ui::Button::detect);
  ASSERT_TRUE(pump_until([&] { return !app->listing_devices(); }, 30));
  ASSERT_EQ(app->source_shown().text, "Keine Laufwerke gefunden");
  ui::tk::Widget(*in, ".scan.buttons.scan").set_enabled(true);
  flow->start_scan();
  EXPECT_FALSE(session->busy());
  EXPECT_TRUE(dialog_calls.empty());

  choose(medium);
  add_find(carve_find(0, 1, "jpg"));
  for (const auto& [label, on] : app->options_shown().types) app->set_type(label, false);
  app->set_min_kb("2,5");
  flow->start_scan();
  ASSERT_EQ(dialogs_of("warning").size(), 1u);
  EXPECT_EQ(dialogs_of("warning")[0].title, "Scan");
  EXPECT_EQ(dialogs_of("warning")[0].text,
            "Bitte mindestens einen Dateityp wählen (Reiter „Dateitypen“).");
  EXPECT_FALSE(session->busy());
  EXPECT_EQ(app->options_shown().min_kb, "2,5");
  EXPECT_EQ(session->items().size(), 1u);

  app->set_type("JPEG", true);
  std::function<void()> body;
  app.reset();
  in.reset();
  startup_state.reset();
  env.start_thread = [&](std::function<void()> b) { body = std::move(b); };
  env.carve = [&](MediumReader&, const CarveOptions& o) {
    got.min_size = o.min_size;
    got.allowed = o.allowed_exts.value_or(ExtSet{});
    return CarveResult{};
  };
  build();
  choose(medium);
  for (const auto& [label, on] : app->options_shown().types) app->set_type(label, label == "JPEG");
  app->set_min_kb("2,5");
  flow->start_scan();
  EXPECT_EQ(app->options_shown().min_kb, "25");
  EXPECT_TRUE(session->busy());
  ASSERT_TRUE(body);
  // Later changes in the window do not reach the started worker.
  app->set_min_kb("99");
  body();
  EXPECT_EQ(got.min_size, 25 * 1024);
  EXPECT_EQ(got.allowed, (ExtSet{"jpe", "jpeg", "jfif", "jpg"}));
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
}

TEST_F(ScanWindow, AWorkerThatCannotStartLeavesTheWindowIdle) {
  make_medium(4 * MB);
  env.start_thread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  build();
  choose(medium);
  flow->start_scan();
  EXPECT_FALSE(session->busy());
  EXPECT_TRUE(app->buttons().scan);
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Scan-Fehler");
}

TEST_F(ScanWindow, BlockDeviceIsScannedAfterTheUnmountStep) {
  if (geteuid() != 0 || find_program("losetup").empty()) GTEST_SKIP() << "needs root and losetup";
  make_medium(8 * MB);
  std::string out;
  if (run_program({find_program("losetup"), "--find", "--show", "--read-only", medium}, &out) != 0) {
    GTEST_SKIP() << "no loop device on this machine: " << out;
  }
  const std::string dev = out.substr(0, out.find('\n'));
  struct Detach {
    std::string dev;
    ~Detach() { run_program({find_program("losetup"), "-d", dev}); }
  } detach{dev};
  build();
  app->set_min_kb("0");
  app->choose_source(dev);
  ASSERT_EQ(app->chosen_source(), dev);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 2u);  // the JPEG and the PNG in 8 MiB
  EXPECT_EQ(session->items()[0]->offset, placed[0].offset);
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_NE(box.text.find("2 Bilder gefunden"), std::string::npos) << box.text;
}

// A drive that stops answering: its reads wait (or fail) on a device of
// the test, reached through the real deep scan.
//
// The body of a scan runs on a thread of its own, which a stop may leave
// behind, and its carve may use the test's locals: a test that uses them
// declares an EndScan after them, so that a failed assertion, which returns
// from the test, first stops the scan, lets the held reads go and waits
// until every body has ended.
// A failing drive under the scans, on the fake window (FailingDrive) or the
// real one (FailingDriveWindow).
template <class Window>
class FailingDriveOn : public ScanOn<Window> {
 protected:
  using Base = ScanOn<Window>;
  using Base::env;
  using Base::make_medium;
  using Base::medium;
  using Base::pump_until;
  using Base::session;
  using FakeDevice = pixelfund::testing::FakeDevice;
  // A reader of the "drive": every reader opened is the same device.
  struct Shared final : MediumReader {
    explicit Shared(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
    std::int64_t size() const override { return d_->size(); }
    Bytes read(std::int64_t off, std::int64_t n) override { return d_->read(off, n); }
    ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
      return d_->pread_view(off, n, buf);
    }
    SalvagedView salvage_view(std::int64_t off, std::int64_t n, ReadBuffer& buf,
                              const std::function<bool()>& stop, std::int64_t sector) override {
      return d_->salvage_view(off, n, buf, stop, sector);
    }
    std::vector<UnreadableRange> known_unreadable(std::int64_t off, std::int64_t n) const override {
      return d_->known_unreadable(off, n);
    }
    bool direct_reads_concurrent() const override { return true; }
    std::shared_ptr<MediumState> medium_state() const override { return d_->medium(); }
    std::shared_ptr<FakeDevice> d_;
  };
  using CarveFn = std::function<CarveResult(MediumReader&, const CarveOptions&)>;

  std::shared_ptr<FakeDevice> dev;
  // The carve bodies under way (shared with them: a body may outlive the
  // test).
  std::shared_ptr<std::atomic<int>> bodies = std::make_shared<std::atomic<int>>(0);

  // The drive over `medium` (made here when the test has made none).
  void make_drive(FakeDevice::Options o = {}) {
    if (medium.empty()) make_medium(24 * MB);
    dev = std::make_shared<FakeDevice>(std::make_shared<const Bytes>(pixelfund::testing::read_file(medium)), o);
    env.open_medium = [d = dev](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
      return std::make_unique<Shared>(d);
    };
    env.make_checker = [](const std::string&, MediumReader&, const StopFn&, const StatusFn&) {
      return CheckerResult{};
    };
    set_carve([](MediumReader& r, const CarveOptions& o) { return carve(r, o); });
  }
  // The scan's carve, counted while it runs.
  void set_carve(CarveFn fn) {
    env.carve = [fn = std::move(fn), n = bodies](MediumReader& r, const CarveOptions& o) {
      ++*n;
      struct Ended {
        std::atomic<int>& n;
        ~Ended() { --n; }
      } ended{*n};
      return fn(r, o);
    };
  }

  // Stops the scan and waits until no body runs, letting the device's held
  // reads go meanwhile (a body left behind may hold them again).
  void end_scan() {
    if (session) session->stop_event.set();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((bodies->load() > 0 || (session && session->busy())) && std::chrono::steady_clock::now() < until) {
      if (dev) dev->release();
      if (session) pump_until([] { return true; }, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (dev) dev->release();
    if (bodies->load() > 0) ADD_FAILURE() << "a scan body did not end";
  }
  struct EndScan {
    FailingDriveOn& t;
    ~EndScan() { t.end_scan(); }
  };
};

class FailingDrive : public FailingDriveOn<FakeWindowTest> {};
class FailingDriveWindow : public FailingDriveOn<WorkflowTest> {};

TEST_F(FailingDrive, AStopDuringAReadThatHangsEndsTheScanWithinASecond) {
  make_drive();
  std::atomic<int> finds{0};
  // Whatever fails below, the scan ends and the held read comes back
  // before `finds` goes.
  EndScan end_scan{*this};
  set_carve([&](MediumReader& r, const CarveOptions& o) {
    CarveOptions opts = o;
    opts.chunk = MB;
    opts.emit_held = [&, emit = o.emit_held](FoundItem f, MediumReader& held) {
      emit(std::move(f), held);
      // After the first find the drive stops answering.
      if (++finds == 1) dev->hold_reads();
    };
    return carve(r, opts);
  });
  build();
  win->min_size = 0;
  win->source = medium;
  flow->start_scan();
  // The drive hangs; the status line says so once a read has waited.
  ASSERT_TRUE(pump_until([&] { return dev->waiting() > 0; }, 30));
  // Not before the read has waited well beyond a drive's retries.
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return win->status.rfind("Das Laufwerk antwortet nicht", 0) == 0; }, 30))
      << win->status;
  EXPECT_GE(std::chrono::steady_clock::now() - held, std::chrono::milliseconds(9500));
  EXPECT_EQ(win->status.rfind("Das Laufwerk antwortet nicht – ein Lesezugriff wartet seit 1", 0), 0u)
      << win->status;
  const auto pressed = std::chrono::steady_clock::now();
  session->stop_event.set();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::milliseconds(1000));
  EXPECT_EQ(session->items().size(), 1u);
  const DialogCall box = dialogs_of("info").at(0);
  // A stop: the box says the scan was stopped, not that the drive hangs.
  EXPECT_EQ(box.title, "Scan abgebrochen");
  EXPECT_EQ(box.text.rfind("Scan abgebrochen nach ", 0), 0u) << box.text;
  EXPECT_EQ(box.text.find("antwortet nicht"), std::string::npos) << box.text;
  // When the read comes back at last, nothing of the scan reaches the window.
  dev->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pump_until([] { return false; }, 0.3);
  EXPECT_EQ(session->items().size(), 1u);
  EXPECT_TRUE(session->q.empty());
}

// A scan left to a read that hangs: once that read comes back, the body of
// the scan goes on to its end, yet nothing of it reaches the window (no
// find, no progress, no status) while it is idle, nor the next scan.
TEST_F(FailingDrive, AScanLeftToAHangingReadReachesNeitherTheIdleWindowNorTheNextScan) {
  make_drive();
  std::atomic<int> finds{0};
  std::atomic<bool> hold_after_first{true};
  std::atomic<int> bodies_ended{0};
  EndScan end_scan{*this};
  set_carve([&](MediumReader& r, const CarveOptions& o) {
    CarveOptions opts = o;
    opts.chunk = MB;
    opts.emit_held = [&, emit = o.emit_held](FoundItem f, MediumReader& held) {
      emit(std::move(f), held);
      if (++finds == 1 && hold_after_first) dev->hold_reads();
    };
    CarveResult res = carve(r, opts);
    ++bodies_ended;
    return res;
  });
  build();
  win->min_size = 0;
  win->source = medium;
  flow->start_scan();
  ASSERT_TRUE(pump_until([&] { return dev->waiting() > 0; }, 30));
  session->stop_event.set();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
  ASSERT_EQ(session->items().size(), 1u);
  pump_until([] { return false; }, 0.2);
  take_sent();
  const std::string status = win->status;
  const std::string progress = std::to_string(win->progress);

  // The read comes back; the left body scans on to its end.
  hold_after_first = false;
  dev->release();
  ASSERT_TRUE(pump_until([&] { return bodies_ended.load() == 1; }, 30));
  pump_until([] { return false; }, 0.3);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(session->items().size(), 1u);
  EXPECT_EQ(win->status, status);
  EXPECT_EQ(std::to_string(win->progress), progress);

  // The next scan, while a body of an earlier one is left behind again:
  // its list holds its own finds, each once.
  finds = 0;
  hold_after_first = true;
  flow->start_scan();
  ASSERT_TRUE(pump_until([&] { return dev->waiting() > 0; }, 30));
  session->stop_event.set();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 10));
  hold_after_first = false;
  finds = 1;  // the next body does not hold again
  dev->release();
  dialog_calls.clear();
  flow->start_scan();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  ASSERT_TRUE(pump_until([&] { return bodies_ended.load() == 3; }, 30));
  pump_until([] { return false; }, 0.3);
  std::set<std::int64_t> offsets;
  for (const auto& it : session->items()) EXPECT_TRUE(offsets.insert(it->offset).second) << it->offset;
  EXPECT_EQ(offsets.size(), placed.size());
  EXPECT_FALSE(session->busy());
}

// A card reader at one device path: the card in it is swapped between two
// scans. Every reader of the path takes the state the scan hands it (the
// scan session's map of the medium): the second card is read sector by
// sector as a card of its own, none of the first card's unreadable ranges
// held against it.
TEST_F(FailingDriveWindow, ASecondCardInTheSameReaderIsReadWhereTheFirstOneFailed) {
  make_drive();
  const std::int64_t bad = 17 * MB + 8192;  // inside the last picture
  struct Slot {
    std::mutex lock;
    std::shared_ptr<const Bytes> data;
    std::shared_ptr<FakeDevice> card;
    std::int64_t bad = 0;  // the sector that fails on the card, or none
  };
  auto slot = std::make_shared<Slot>();
  slot->data = std::make_shared<const Bytes>(pixelfund::testing::read_file(medium));
  slot->bad = bad;
  env.open_medium = [slot](const std::string&, const std::shared_ptr<MediumState>& state) -> std::unique_ptr<MediumReader> {
    std::lock_guard<std::mutex> g(slot->lock);
    if (!slot->card) {
      slot->card = std::make_shared<FakeDevice>(slot->data, FakeDevice::Options{}, state);
      if (slot->bad > 0) slot->card->fail_range(slot->bad, slot->bad + 512);
    }
    return std::make_unique<Shared>(slot->card);
  };
  build();
  app->set_min_kb("0");
  choose(medium);
  auto find_at = [&](std::int64_t off) -> std::shared_ptr<FoundItem> {
    for (const auto& it : session->items())
      if (it->offset == off) return it;
    return nullptr;
  };

  scan_and_wait();
  const std::shared_ptr<FakeDevice> first = slot->card;
  ASSERT_TRUE(first);
  ASSERT_GT(first->asks(bad), 0);
  ASSERT_TRUE(find_at(17 * MB));
  EXPECT_EQ(find_at(17 * MB)->status, FindStatus::partial);
  EXPECT_NE(dialogs_of("info").at(0).text.find("1 nicht lesbare Bereiche übersprungen."), std::string::npos)
      << dialogs_of("info").at(0).text;

  // Another card, readable throughout, in the same reader.
  {
    std::lock_guard<std::mutex> g(slot->lock);
    slot->card = nullptr;
    slot->bad = 0;
  }
  dialog_calls.clear();
  scan_and_wait();
  ASSERT_TRUE(slot->card);
  ASSERT_NE(slot->card, first);
  EXPECT_TRUE(slot->card->medium()->bad.empty());
  EXPECT_TRUE(slot->card->medium() != first->medium());
  ASSERT_EQ(session->items().size(), placed.size());
  for (const auto& p : placed) {
    const std::shared_ptr<FoundItem> it = find_at(p.offset);
    ASSERT_TRUE(it) << p.offset;
    EXPECT_EQ(it->status, FindStatus::ok) << p.offset;
    EXPECT_EQ(it->size, static_cast<std::int64_t>(p.data.size())) << p.offset;
  }
  EXPECT_EQ(dialogs_of("info").at(0).text.find("nicht lesbare Bereiche"), std::string::npos) << dialogs_of("info").at(0).text;
}

// A picture that ends exactly where an unreadable area begins holds no
// unreadable byte: it is listed whole, and its preview shows.
TEST_F(FailingDriveWindow, APictureThatEndsWhereAnUnreadableAreaBeginsIsWholeAndShown) {
  // A JPEG of whole sectors (a comment fills it up), starting on a sector
  // as the deep scan looks for it.
  const Bytes plain = encode_jpeg(gradient(320, 240));
  const std::size_t fill = 512 - (plain.size() + 4) % 512;
  const Bytes pic = tools::insert_segments(plain, tools::jpeg_segment(0xFE, Bytes(fill, 'x')));
  ASSERT_EQ(pic.size() % 512, 0u);
  const std::int64_t end = 5 * MB;
  const std::int64_t at = end - static_cast<std::int64_t>(pic.size());
  placed = {{at, pic, "jpg", std::nullopt}};
  medium = tmp.file("card.img");
  write_picture_medium(medium, 8 * MB, 7, placed);
  make_drive();
  dev->fail_range(end, end + 4096);
  open_preview_medium = env.open_medium;
  build();
  app->set_min_kb("0");
  choose(medium);
  scan_and_wait();
  EXPECT_NE(dialogs_of("info").at(0).text.find("1 nicht lesbare Bereiche übersprungen."), std::string::npos)
      << dialogs_of("info").at(0).text;
  ASSERT_EQ(session->items().size(), 1u);
  const std::shared_ptr<FoundItem> it = session->items().at(0);
  EXPECT_EQ(it->offset, at);
  EXPECT_EQ(it->size, static_cast<std::int64_t>(pic.size()));
  EXPECT_EQ(it->status, FindStatus::ok);
  EXPECT_EQ(row_values("0").back(), "Vollständig");
  app->select_rows({"0"});
  app->focus_row("0");
  app->_load_preview();
  EXPECT_TRUE(pump_until([&] { return app->preview_shown().picture; }, 20))
      << app->preview_shown().text;
}

TEST_F(FailingDrive, TheProgressMovesDuringALongSearchOfASlowDrive) {
  // Each request of the drive takes 4 ms; a bad sector in the middle of a
  // 512 KiB request costs a search of about a thousand single sectors (some
  // four seconds) between two chunks. The status line still changes at
  // least every two seconds, and the scan ends as it would without the
  // wait.
  pixelfund::testing::FakeDevice::Options o;
  o.request_us = 4000;
  make_drive(o);
  dev->fail_range(9 * MB + 256 * 1024, 9 * MB + 256 * 1024 + 512);
  build();
  win->min_size = 0;
  win->source = medium;
  flow->start_scan();
  using clock = std::chrono::steady_clock;
  std::string last = win->status;
  auto changed = clock::now();
  clock::duration longest{};
  ASSERT_TRUE(pump_until(
      [&] {
        const std::string now = win->status;
        if (now != last) {
          longest = std::max(longest, clock::now() - changed);
          changed = clock::now();
          last = now;
        }
        return !session->busy();
      },
      60));
  EXPECT_GE(dev->sector_reads(), 500);
  EXPECT_LE(longest, std::chrono::milliseconds(2000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_EQ(box.title, "Scan beendet");
  EXPECT_NE(box.text.find("1 nicht lesbare Bereiche übersprungen."), std::string::npos) << box.text;
}

TEST_F(FailingDrive, ADriveWhoseReadsAllFailEndsTheScanWithItsText) {
  make_drive();
  EndScan end_scan{*this};
  set_carve([&](MediumReader& r, const CarveOptions& o) {
    CarveOptions opts = o;
    opts.chunk = MB;
    opts.emit_held = [&, emit = o.emit_held](FoundItem f, MediumReader& held) {
      emit(std::move(f), held);
      dev->go_away();
    };
    return carve(r, opts);
  });
  build();
  win->min_size = 0;
  scan_and_wait(medium);
  EXPECT_EQ(session->items().size(), 1u);
  const DialogCall box = dialogs_of("info").at(0);
  EXPECT_EQ(box.title, "Scan abgebrochen");
  EXPECT_NE(box.text.find("Das Laufwerk antwortet nicht mehr"), std::string::npos) << box.text;
  EXPECT_LE(dev->failed_reads(), 2 * SEARCH_GONE_AFTER + 4);

  // The filesystem scan ends the same way, and tells the folders it could
  // not read.
  env.fs_scan = [](const std::string&, const FsEmit&, const FsStop&, std::int64_t, const FsScanOptions& o) {
    o.report->unreadable_folders = 2;
    o.report->medium_gone = true;
  };
  Workflow w(*win, *session, env);
  ScanArgs a;
  a.src = medium;
  a.mode = ScanMode::fs;
  a.allowed = PHOTO_EXTS;
  w._scan_worker(a);
  const std::vector<WorkerMessage> msgs = take_all(*session);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2].title, "Scan abgebrochen");
  EXPECT_NE(msgs[msgs.size() - 2].text.find("Das Laufwerk antwortet nicht mehr"), std::string::npos);
  EXPECT_NE(msgs[msgs.size() - 2].text.find("2 Ordner konnten nicht gelesen werden."), std::string::npos);
}

TEST(ScanTexts, ProgressEndAndEntryCount) {
  // 2 GiB of 29.8 GB in 20 s with 57 finds.
  auto [pct, text] = scan_progress(2147483648LL, 32017047552LL, 57, 20.0);
  EXPECT_NEAR(pct, 6.7073, 0.0001);
  EXPECT_EQ(text, "2.0 GB / 29.8 GB  ·  102.4 MB/s  ·  noch ca. 4 min 38 s  ·  57 Bilder gefunden");
  auto [p0, t0] = scan_progress(0, 1000, 0, 0.0);
  EXPECT_EQ(p0, 0.0);
  EXPECT_EQ(t0, "0 B / 1000 B  ·  0 B/s  ·  noch ca. 0 min 0 s  ·  0 Bilder gefunden");
  auto [p1, t1] = scan_progress(1000, 1000, 3, 2.0);
  EXPECT_EQ(p1, 100.0);
  EXPECT_EQ(t1, "1000 B / 1000 B  ·  500 B/s  ·  noch ca. 0 min 0 s  ·  3 Bilder gefunden");
  // "Bilder" for every number, 1 included.
  EXPECT_EQ(scan_progress(1000, 1000, 1, 2.0).second,
            "1000 B / 1000 B  ·  500 B/s  ·  noch ca. 0 min 0 s  ·  1 Bilder gefunden");

  EXPECT_EQ(scan_end_message(false, 0.4, 0),
            (std::pair<std::string, std::string>{"Scan beendet", "Scan beendet nach 0 s."}));
  EXPECT_EQ(scan_end_message(true, 59.9, 3).second,
            "Scan abgebrochen nach 59 s.\n3 nicht lesbare Bereiche übersprungen.");
  EXPECT_EQ(scan_end_message(false, 7, 1).second,
            "Scan beendet nach 7 s.\n1 nicht lesbare Bereiche übersprungen.");

  // How the scan ended beyond a stop: a drive that stopped answering, a read
  // that did not come back, unreadable areas (merged) and folders.
  struct End {
    ScanEnd e;
    const char* text;
  } ends[] = {
      {{false, true, false, 2, 0}, "Scan abgebrochen nach 7 s.\nDas Laufwerk antwortet nicht mehr: Alle "
                                   "Lesezugriffe schlagen fehl, der Scan wurde beendet.\n2 nicht lesbare "
                                   "Bereiche übersprungen."},
      {{true, false, true, 0, 0}, "Scan abgebrochen nach 7 s.\nDas Laufwerk antwortet nicht: Ein "
                                  "Lesezugriff kam nicht zurück, der Scan wurde beendet."},
      {{false, false, false, 0, 3}, "Scan beendet nach 7 s.\n3 Ordner konnten nicht gelesen werden."},
      {{false, true, false, 0, 1}, "Scan abgebrochen nach 7 s.\nDas Laufwerk antwortet nicht mehr: Alle "
                                   "Lesezugriffe schlagen fehl, der Scan wurde beendet.\n1 Ordner konnte "
                                   "nicht gelesen werden."},
  };
  for (const auto& c : ends) {
    EXPECT_EQ(scan_end_message(c.e, 7.5).second, c.text);
    EXPECT_EQ(scan_end_message(c.e, 7.5).first, c.e.stopped || c.e.drive_gone || c.e.drive_hangs
                                                    ? "Scan abgebrochen"
                                                    : "Scan beendet");
  }

  EXPECT_EQ(fs_progress_text(400), "Dateisystem wird durchsucht … 400 Einträge geprüft");
  EXPECT_EQ(fs_progress_text(1234567), "Dateisystem wird durchsucht … 1.234.567 Einträge geprüft");
  EXPECT_EQ(detection_note(std::string("teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)")),
            "Gelöscht-Erkennung teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS).");
}

}  // namespace
}  // namespace pixelfund::app::testing
