// Worker messages reach the window through its queue: the scan summary, the
// end of the busy state, the error path and the poll's pace on the fake
// window; rows and their values, the list filter and the buttons after an
// error, and finds listed over ticks while other messages pass them on
// the real one (whose rows take time to list).
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/workflow_support.h"

namespace pixelfund::app::testing {
namespace {

using Strings = std::vector<std::string>;

// The queue poll on the real window.
class QueuePollWindow : public WorkflowTest {
 protected:
  void put_item(FoundItem f) { session->q.put(WorkerMessage::make_item(std::move(f))); }
  void drain() {
    ASSERT_TRUE(pump_until([&] { return session->q.empty(); }, 10));
    wait_ms(150);  // the tick that took the last message has handled it
  }
};

// The queue poll on the fake window.
class QueuePoll : public FakeWindowTest {
 protected:
  void put_item(FoundItem f) { session->q.put(WorkerMessage::make_item(std::move(f))); }
  void drain() {
    ASSERT_TRUE(pump_until([&] { return session->q.empty(); }, 10));
    wait_ms(150);  // the tick that took the last message has handled it
  }
};

TEST_F(QueuePollWindow, FindsBecomeRowsWithTheirNineValues) {
  build();
  put_item(carve_find(1048576, 3355443, "jpg", true, "2023-07-14_18-05-09"));
  put_item(carve_find(0, 512, "cr2", std::nullopt, std::nullopt, FindStatus::partial));
  FoundItem fs = fs_find("IMG_2041.HEIC", "/DCIM/100APPLE/IMG_2041.HEIC", 1992294, true);
  fs.taken = "2024-08-02_09-12-44";
  put_item(fs);
  put_item(carve_find(1234567, 1023, "png", std::nullopt, std::nullopt, FindStatus::open));
  put_item(carve_find(1LL << 48, 2048, "tif", false));
  app->set_option(ui::Option::only_deleted, false);
  drain();

  EXPECT_EQ(row_ids(), (Strings{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(row_values("0"), (Strings{"0", "carved_000000100000.jpg", "JPG", "Ja",
                                      "2023-07-14 18:05:09", "Deep Scan", "3.2 MB",
                                      "Offset 1.048.576 Bytes", "Vollständig"}));
  EXPECT_EQ(row_values("1"), (Strings{"1", "carved_000000000000.cr2", "CR2", "?", "", "Deep Scan",
                                      "512 B", "Offset 0 Bytes", "Evtl. unvollständig"}));
  EXPECT_EQ(row_values("2"),
            (Strings{"2", "IMG_2041.HEIC", "HEIC", "Ja", "2024-08-02 09:12:44",
                     "Dateisystem (FAT32)", "1.9 MB", "/DCIM/100APPLE/IMG_2041.HEIC", "Gut"}));
  EXPECT_EQ(row_values("3")[7], "Offset 1.234.567 Bytes");
  EXPECT_EQ(row_values("3")[8], "Ende geschätzt");
  EXPECT_EQ(row_values("4")[1], "carved_1000000000000.tif");
  EXPECT_EQ(row_values("4")[3], "Nein");
  // The deep-scan finds got their names; the filesystem find kept its own.
  EXPECT_EQ(session->items()[0]->name, "carved_000000100000.jpg");
  EXPECT_EQ(session->items()[2]->name, "IMG_2041.HEIC");
}

TEST_F(QueuePollWindow, FilterHidesExistingFindsAndRebuildsInArrivalOrder) {
  build();
  put_item(carve_find(0, 100, "jpg", true));
  put_item(carve_find(512, 100, "jpg", false));  // belongs to an existing file
  put_item(carve_find(1024, 100, "jpg", std::nullopt));
  drain();
  // Hidden, but kept: the ids have a gap.
  EXPECT_EQ(row_ids(), (Strings{"0", "2"}));
  ASSERT_EQ(session->items().size(), 3u);
  EXPECT_EQ(session->items()[1]->offset, 512);

  app->select_rows({"0"});
  app->set_option(ui::Option::only_deleted, false);  // the check box's command refilters
  EXPECT_EQ(row_ids(), (Strings{"0", "1", "2"}));
  EXPECT_EQ(row_values("1")[0], "1");
  EXPECT_TRUE(app->shown().selection.empty());

  app->set_option(ui::Option::only_deleted, true);
  EXPECT_EQ(row_ids(), (Strings{"0", "2"}));
}

struct SummaryCase {
  const char* name;
  std::vector<std::optional<bool>> deleted;
  std::string note;
  const char* status_line;
  const char* box_text;
};

TEST_F(QueuePoll, ScanSummaryCountsEveryFindAndAddsTheNote) {
  const std::vector<SummaryCase> cases = {
      {"no finds", {}, "", "Scan beendet nach 3 s.  ·  0 Bilder gefunden: 0 gelöscht, 0 noch vorhanden",
       "Scan beendet nach 3 s.\n0 Bilder gefunden: 0 gelöscht, 0 noch vorhanden."},
      {"one find", {true}, "", "Scan beendet nach 3 s.  ·  1 Bilder gefunden: 1 gelöscht, 0 noch vorhanden",
       "Scan beendet nach 3 s.\n1 Bilder gefunden: 1 gelöscht, 0 noch vorhanden."},
      {"decided, hidden one counted",
       {true, true, false},
       "",
       "Scan beendet nach 3 s.  ·  3 Bilder gefunden: 2 gelöscht, 1 noch vorhanden",
       "Scan beendet nach 3 s.\n3 Bilder gefunden: 2 gelöscht, 1 noch vorhanden."},
      {"a single undecided find",
       {true, std::nullopt, false, true, false},
       "",
       "Scan beendet nach 3 s.  ·  5 Bilder gefunden: 2 gelöscht, 2 noch vorhanden, 1 unbekannt",
       "Scan beendet nach 3 s.\n5 Bilder gefunden: 2 gelöscht, 2 noch vorhanden, 1 unbekannt."},
      {"undecided and a note",
       {true, std::nullopt, false, std::nullopt},
       "Gelöscht-Erkennung über die Belegung des Dateisystems.",
       "Scan beendet nach 3 s.  ·  4 Bilder gefunden: 1 gelöscht, 1 noch vorhanden, 2 unbekannt",
       "Scan beendet nach 3 s.\n4 Bilder gefunden: 1 gelöscht, 1 noch vorhanden, 2 unbekannt.\n\n"
       "Gelöscht-Erkennung über die Belegung des Dateisystems."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_calls.clear();
    unbuild();
    build();
    set_busy(true);
    for (std::size_t i = 0; i < c.deleted.size(); ++i) {
      put_item(carve_find(static_cast<std::int64_t>(i) * 512, 100, "jpg", c.deleted[i]));
    }
    session->q.put(WorkerMessage::make_scan_done("Scan beendet", "Scan beendet nach 3 s.", c.note));
    drain();
    // The summary box alone does not end the busy state.
    EXPECT_TRUE(session->busy());
    EXPECT_EQ(win->status, c.status_line);
    ASSERT_EQ(dialogs_of("info").size(), 1u);
    EXPECT_EQ(dialogs_of("info")[0].title, "Scan beendet");
    EXPECT_EQ(dialogs_of("info")[0].text, c.box_text);
    session->q.put(WorkerMessage::make_finished());
    drain();
    EXPECT_FALSE(session->busy());
  }
}

TEST_F(QueuePoll, RecoveryEndShowsItsFirstLineAndTheWholeText) {
  build();
  session->q.put(WorkerMessage::make_progress(50.0, "Wiederherstellen: 1 / 2  ·  a.jpg"));
  drain();
  EXPECT_EQ(win->progress, 50.0);
  EXPECT_EQ(win->status, "Wiederherstellen: 1 / 2  ·  a.jpg");
  session->q.put(WorkerMessage::make_recovery_done(
      "Wiederherstellung", "2 Dateien gespeichert in:\n/media/x\n1 Dateien konnten nicht gelesen werden."));
  drain();
  EXPECT_EQ(win->status, "2 Dateien gespeichert in:");
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].text,
            "2 Dateien gespeichert in:\n/media/x\n1 Dateien konnten nicht gelesen werden.");
}

TEST_F(QueuePollWindow, ErrorShowsItsTitleAndBoxAndTheFinishedEndsTheBusyState) {
  build();
  set_busy(true);
  app->set_indeterminate();
  put_item(carve_find(0, 100, "jpg", true));
  session->q.put(WorkerMessage::make_error("Scan-Fehler", "/dev/sdz:\nkaputt"));
  drain();
  EXPECT_EQ(app->status_text(), "Scan-Fehler");
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].text, "/dev/sdz:\nkaputt");
  EXPECT_TRUE(session->busy());
  EXPECT_TRUE(dialogs_of("info").empty());  // no summary after a failure

  session->q.put(WorkerMessage::make_finished());
  drain();
  EXPECT_FALSE(session->busy());
  EXPECT_EQ(app->shown().progress_mode, "determinate");
  EXPECT_TRUE(app->buttons().scan);
  EXPECT_TRUE(app->buttons().recover_all);  // the find of the failed scan stays
  EXPECT_EQ(row_ids(), (Strings{"0"}));
}

TEST_F(QueuePoll, UnknownKindsAndFailingMessagesEndOnlyTheirTick) {
  build();
  WorkerMessage odd = WorkerMessage::make_status("nicht gezeigt");
  odd.kind = static_cast<MessageKind>(99);
  session->q.put(odd);
  // A function of a preview thread that fails: the rest of the tick waits
  // for the next one, and the poll goes on.
  session->q.put(WorkerMessage::make_call([] { throw std::runtime_error("kaputt"); }));
  session->q.put(WorkerMessage::make_status("danach"));
  drain();
  EXPECT_EQ(win->status, "danach");
  session->q.put(WorkerMessage::make_status("weiter"));
  drain();
  EXPECT_EQ(win->status, "weiter");
}

TEST_F(QueuePoll, AFailingMessageLeavesTheRestOfItsTickForTheNextTick) {
  const struct {
    const char* what;
    std::function<void()> fail;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("kaputt"); }},
      {"any other exception", [] { throw 42; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unbuild();
    build();
    wait_ms(150);  // the first ticks have run on an empty queue
    session->q.put(WorkerMessage::make_status("davor"));
    session->q.put(WorkerMessage::make_call(c.fail));
    session->q.put(WorkerMessage::make_status("danach"));
    session->q.put(WorkerMessage::make_status("zuletzt"));
    // Queue lengths seen between ticks: the tick that meets the failure
    // ends with it; the next one takes the rest.
    std::vector<std::size_t> left;
    std::vector<std::string> shown;
    ASSERT_TRUE(pump_until(
        [&] {
          std::size_t n = session->q.size();
          if (left.empty() || left.back() != n) {
            left.push_back(n);
            shown.push_back(win->status);
          }
          return n == 0;
        },
        10));
    EXPECT_EQ(left, (std::vector<std::size_t>{4, 2, 0}));
    EXPECT_EQ(shown[1], "davor");
    EXPECT_EQ(win->status, "zuletzt");
  }
}

// A batch of `n` deep-scan finds at offsets first*512, (first+1)*512, ...
WorkerMessage batch_of(std::int64_t first, std::int64_t n) {
  std::vector<std::shared_ptr<FoundItem>> finds;
  for (std::int64_t i = first; i < first + n; ++i)
    finds.push_back(std::make_shared<FoundItem>(carve_find(i * 512, 100, "jpg", true)));
  return WorkerMessage::make_items(std::move(finds));
}

TEST_F(QueuePoll, ATickBeginsNothingOnceItsTimeIsSpent) {
  // The poll's clock is the test's: each reading may cost a step, and a
  // message may cost time of its own.
  double now = 0;
  double step = 0;
  env.tick_clock = [&] { return now += step; };
  build();
  // Messages that take 10 ms each: a tick of 25 ms begins three of them.
  for (int i = 0; i < 10; ++i) session->q.put(WorkerMessage::make_call([&] { now += 0.010; }));
  std::vector<std::size_t> left;
  while (!session->q.empty() && left.size() < 20) {
    flow->poll();
    left.push_back(session->q.size());
  }
  EXPECT_EQ(left, (std::vector<std::size_t>{7, 4, 1, 0}));

  // A batch of finds is listed over several ticks, one find per reading of
  // the clock of 1 ms; what passes finds comes between, the end after them.
  step = 0.001;
  session->q.put(batch_of(0, 100));
  session->q.put(WorkerMessage::make_scan_done("Scan beendet", "Scan beendet nach 3 s.", ""));
  session->q.put(WorkerMessage::make_finished());
  set_busy(true);
  std::vector<std::size_t> rows;
  while (session->busy() && rows.size() < 40) {
    if (rows.size() == 1) session->q.put(WorkerMessage::make_status("zwischendurch"));
    const double begun = now;
    flow->poll();
    EXPECT_LE(now - begun, POLL_BUDGET_MS / 1000.0 + 3 * step);
    rows.push_back(session->items().size());
    if (rows.size() == 2) {
      EXPECT_EQ(win->status, "zwischendurch");
      EXPECT_LT(rows.back(), 100u);
    }
    if (session->items().size() < 100) {
      EXPECT_TRUE(dialogs_of("info").empty());
    }
  }
  ASSERT_GE(rows.size(), 4u);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_LE(rows[i + 1] - rows[i], 25u);
  ASSERT_EQ(session->items().size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(session->items()[i]->offset, static_cast<std::int64_t>(i) * 512);
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].text, "Scan beendet nach 3 s.\n100 Bilder gefunden: 100 gelöscht, 0 noch vorhanden.");
}

TEST_F(QueuePollWindow, ProgressAndPreviewRepliesPassQueuedFinds) {
  build();
  set_busy(true);
  // Far more finds than one tick can list, then what a scan and a preview
  // send meanwhile: three progress messages (only the last counts), a
  // preview's reply, and the scan's end.
  for (int b = 0; b < 40; ++b) session->q.put(batch_of(b * 1000, 1000));
  session->q.put(WorkerMessage::make_progress(10.0, "10 %"));
  session->q.put(WorkerMessage::make_progress(20.0, "20 %"));
  bool replied = false;
  session->q.put(WorkerMessage::make_call([&] { replied = true; }));
  session->q.put(WorkerMessage::make_progress(30.0, "30 %"));
  session->q.put(WorkerMessage::make_scan_done("Scan beendet", "Scan beendet nach 1 s.", ""));
  session->q.put(WorkerMessage::make_finished());
  EXPECT_EQ(session->q.size(), 40u + 4u);  // the progress waits once

  flow->poll();
  EXPECT_TRUE(replied);
  EXPECT_EQ(app->status_text(), "30 %");
  EXPECT_EQ(app->shown().progress_value, 30.0);
  EXPECT_LT(session->items().size(), 40000u);
  EXPECT_TRUE(dialogs_of("info").empty());

  // Every find in order, then the end.
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  ASSERT_EQ(session->items().size(), 40000u);
  for (std::size_t i = 0; i < 40000; i += 997) EXPECT_EQ(session->items()[i]->offset, static_cast<std::int64_t>(i) * 512);
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].text.rfind("Scan beendet nach 1 s.\n40000 Bilder gefunden", 0), 0u);
  EXPECT_EQ(row_ids().size(), 40000u);
}

TEST_F(QueuePoll, TicksComeEveryHundredMilliseconds) {
  build();
  // Count ticks by the messages they take: one message waits per tick.
  wait_ms(150);
  auto t0 = std::chrono::steady_clock::now();
  int ticks = 0;
  for (int i = 0; i < 10; ++i) {
    session->q.put(WorkerMessage::make_status("t"));
    ASSERT_TRUE(pump_until([&] { return session->q.empty(); }, 3));
    ++ticks;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ticks, 10);
  // Ten ticks of 100 ms; a loaded machine still makes them within 3 s,
  // while a tick every second would need 9 s.
  EXPECT_LT(s, 3.0);
  EXPECT_GT(s, 0.8);
}

}  // namespace
}  // namespace pixelfund::app::testing
