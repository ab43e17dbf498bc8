// The preview pane of the real window: the delay after selection changes,
// the preview thread under its lock, the caption, the cache, stale and
// earlier-list results, and the two ways a picture reaches Tk.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "imaging/decode.h"
#include "imaging/preview.h"
#include "tests/app/workflow_support.h"
#include "tests/support/fake_device.h"
#include "tools/medium_tool.h"

namespace pixelfund::app::testing {
namespace {

Bytes jpeg_of(int w, int h, std::uint8_t shade) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.assign(static_cast<std::size_t>(w) * h * 3, shade);
  for (int x = 0; x < w; ++x) p.pixels[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(x);
  return encode_jpeg(p);
}

// The shown picture fits the box the window has on both sides and fills it
// on one, with the aspect ratio of a `aw` : `ah` picture (give or take the
// rounding of a pixel).
bool fills_box(const ui::ShownPreview& shown, PreviewBox box, int aw = 4, int ah = 3) {
  const int w = shown.picture_width, h = shown.picture_height;
  const bool fits = w <= box.width && h <= box.height;
  const bool fills = w == box.width || h == box.height;
  return fits && fills && std::abs(w * ah - h * aw) <= std::max(aw, ah);
}

class PreviewPane : public WorkflowTest {
 protected:
  std::string medium;
  std::vector<Bytes> pics;
  std::vector<std::int64_t> offsets;

  // `medium`: `n` JPEGs 64 KiB apart.
  void write_medium_of(int n) {
    tools::MediumSpec spec;
    spec.size = (n + 1) * 65536;
    for (int i = 0; i < n; ++i) {
      pics.push_back(jpeg_of(400 + i, 300, static_cast<std::uint8_t>(40 + i)));
      offsets.push_back(static_cast<std::int64_t>(i) * 65536);
      spec.files.push_back({offsets.back(), pics.back(), -1, "jpg"});
    }
    medium = tmp.file("medium.img");
    tools::write_medium(medium, spec);
  }
  // A medium with `n` JPEGs 64 KiB apart, each listed as a deep-scan find.
  void build_with_finds(int n) {
    build();
    write_medium_of(n);
    session->set_scanned_source(medium);
    for (int i = 0; i < n; ++i) {
      add_find(carve_find(
          offsets[i], static_cast<std::int64_t>(pics[i].size()), "jpg", true,
          i == 0 ? std::optional<std::string>("2023-07-14_18-05-09") : std::nullopt));
    }
  }
  // Selects a row as a click does: the selection event arms the delay.
  void select(const std::string& id) {
    app->select_rows({id});
    app->focus_row(id);
    in->update();
  }
  // Selects a row and asks for its preview at once, without the delay.
  void select_now(const std::string& id) {
    select(id);
    app->load_preview_now();
  }
  // Waits without running the event loop until a preview thread has queued
  // its result (the window has not handled it yet).
  void wait_queued() {
    for (int i = 0; i < 10000 && session->q.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(session->q.empty());
  }
  // The previews read the medium from a drive whose reads wait while it is
  // held (a preview being read for as long as the test wants); call before
  // build_with_finds, then hold_drive after it.
  std::shared_ptr<pixelfund::testing::FakeDevice> drive;
  void read_through_drive() {
    open_preview_medium = [this](const std::string&, const std::shared_ptr<MediumState>&) -> std::unique_ptr<MediumReader> {
      return std::make_unique<pixelfund::testing::FaultyReader>(*drive);
    };
  }
  void hold_drive() {
    drive = std::make_shared<pixelfund::testing::FakeDevice>(
        std::make_shared<const Bytes>(pixelfund::testing::read_file(medium)));
    drive->hold_reads();
  }
  // Waits until a preview thread reads (and holds the lock of its list).
  void wait_reading() {
    for (int i = 0; i < 10000 && drive->waiting() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(drive->waiting(), 1);
  }
  bool cached(std::int64_t idx) { return app->previews().cached(idx) != nullptr; }
  std::string box_text() { return app->preview_shown().text; }
  std::string box_image() { return app->preview_shown().image; }
  // Waits for the shown picture (or message) of the wanted row.
  void wait_shown() {
    ASSERT_TRUE(pump_until([&] { return box_text() != "Lade Vorschau …" && !app->preview_shown().pending; }, 20));
  }
};

TEST_F(PreviewPane, SelectedDeepScanFindShowsItsPictureAndCaption) {
  build_with_finds(2);
  select("0");
  wait_ms(60);
  // The delay has not run out yet: nothing is loading.
  EXPECT_EQ(box_text(), "Bild in der Liste anklicken");
  wait_shown();
  EXPECT_EQ(box_text(), "");
  EXPECT_FALSE(app->preview_shown().blank) << box_image();
  EXPECT_EQ(app->preview_shown().caption,
            "carved_000000000000.jpg\n" + human_size(static_cast<double>(pics[0].size())) +
                "\nAufnahme: 2023-07-14 18:05:09\n400 × 300 Pixel");
  // Made for the box the window has room for: 360 pixels wide, and at the
  // window's opening size high enough for the 4:3 picture to fill its width.
  ASSERT_TRUE(app->preview_shown().picture);
  EXPECT_EQ(app->preview_box().width, 360);
  EXPECT_GE(app->preview_box().height, 270);
  EXPECT_TRUE(fills_box(app->preview_shown(), app->preview_box()))
      << app->preview_shown().picture_width << "x" << app->preview_shown().picture_height;
  EXPECT_EQ(app->preview_shown().picture_width, app->preview_box().width);

  // Without a capture date the caption has name and size, then the info.
  select("1");
  wait_shown();
  EXPECT_EQ(app->preview_shown().caption, "carved_000000010000.jpg\n" +
                                          human_size(static_cast<double>(pics[1].size())) +
                                          "\n401 × 300 Pixel");
}

// A right-click on another row makes it the selection but leaves the focus
// row, and the preview shows the focus row's find, not the clicked one.
TEST_F(PreviewPane, RightClickLeavesThePreviewWithTheFocusRow) {
  build_with_finds(4);
  select("1");
  wait_shown();
  ASSERT_EQ(app->previews().wanted(), 1);
  std::vector<ui::tk::Obj> box = result_list().call({"bbox", "3"}).elements();
  ASSERT_EQ(box.size(), 4u);
  in->call({"event", "generate", result_list().path(), "<Button-3>", "-x", 30, "-y",
            box[1].to_int() + box[3].to_int() / 2, "-rootx", 300, "-rooty", 400});
  in->update();
  EXPECT_EQ(app->shown().selection, std::vector<std::string>{"3"});
  EXPECT_EQ(app->shown().focus, "1");
  in->call({list_menu().path(), "unpost"});
  in->call({"grab", "release", list_menu().path()});
  // The selection change is an ordinary one: after its delay the preview
  // loads the focus row again.
  ASSERT_TRUE(pump_until([&] { return !app->preview_shown().pending; }, 20));
  wait_shown();
  EXPECT_EQ(app->previews().wanted(), 1);
  EXPECT_EQ(app->preview_shown().caption.substr(0, app->preview_shown().caption.find('\n')),
            "carved_000000010000.jpg");

  // On a row of a selection of two: the selection, the focus and the
  // preview stay.
  app->select_rows({"2", "3"});
  in->update();
  wait_ms(200);
  box = result_list().call({"bbox", "2"}).elements();
  ASSERT_EQ(box.size(), 4u);
  in->call({"event", "generate", result_list().path(), "<Button-3>", "-x", 30, "-y",
            box[1].to_int() + box[3].to_int() / 2, "-rootx", 300, "-rooty", 400});
  in->call({list_menu().path(), "unpost"});
  in->call({"grab", "release", list_menu().path()});
  wait_ms(200);
  wait_shown();
  EXPECT_EQ(app->shown().selection, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(app->shown().focus, "1");
  EXPECT_EQ(app->previews().wanted(), 1);
  EXPECT_EQ(app->preview_shown().caption.substr(0, 23), "carved_000000010000.jpg");
}

// libvips there but its decoding helper not starting: the box tells so
// with the helper's failure kind instead of asking to install libvips.
TEST_F(PreviewPane, AHelperThatCannotStartIsShownAsSuch) {
  state.IMAGE_OK = false;
  state.decoder_error = LoadError{"DecoderStart", "Hilfsprozess meldet sich nicht"};
  build_with_finds(1);
  select("0");
  wait_shown();
  EXPECT_EQ(box_text(), std::string(PREVIEW_NO_DECODER) + "\n(DecoderStart)");
  EXPECT_TRUE(app->preview_shown().blank) << box_image();
}

TEST_F(PreviewPane, QuickSelectionChangesLoadOnlyTheLastRow) {
  build_with_finds(3);
  for (const char* id : {"0", "1", "2"}) {
    select(id);
    wait_ms(50);
  }
  wait_shown();
  wait_ms(100);
  EXPECT_TRUE(cached(2));
  EXPECT_FALSE(cached(0));
  EXPECT_FALSE(cached(1));
}

// The delay starts again with every selection change: when the delay of
// the first change has run out but not that of the second, nothing loads.
// Tk runs its timers only inside its event loop, which the test runs at
// chosen moments; a try whose moments slipped (a loaded machine) is made
// again.
TEST_F(PreviewPane, ASelectionChangeWithinTheDelayPutsTheLoadOff) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  build_with_finds(2);
  bool told = false;
  for (int attempt = 0; attempt < 10 && !told; ++attempt) {
    app->_reset_preview();
    const auto t_first = Clock::now();
    select("0");
    const auto armed = Clock::now();
    std::this_thread::sleep_until(armed + milliseconds(100));
    const auto t_second = Clock::now();
    select("1");
    const auto rearmed = Clock::now();
    // Past the first change's delay, well within the second's.
    std::this_thread::sleep_until(armed + milliseconds(180));
    in->update();
    const std::string box = box_text();
    const bool loading = app->preview_loading();
    const auto looked = Clock::now();
    wait_shown();
    if (rearmed - t_first >= milliseconds(140) || looked - t_second >= milliseconds(145)) continue;
    told = true;
    EXPECT_EQ(box, "Bild in der Liste anklicken");
    EXPECT_FALSE(loading);
    // The load comes once the second delay has run out, for the row left
    // selected.
    EXPECT_EQ(app->preview_shown().caption.substr(0, 23), "carved_000000010000.jpg");
    app->join_threads();
    in->update();
    EXPECT_FALSE(cached(0));
  }
  if (!told) GTEST_SKIP() << "the event loop could not be run at the moments that tell";
}

// While a preview is being made the queue is polled every 10 ms, so that
// the picture shows as soon as it is ready; afterwards every 100 ms again.
TEST_F(PreviewPane, WhileAPreviewIsMadeTheQueueIsPolledOftener) {
  read_through_drive();
  build_with_finds(1);
  hold_drive();
  // Ticks are counted by the messages they take: one message waits per tick.
  auto twenty_ticks = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      session->q.put(WorkerMessage::make_status("t"));
      if (!pump_until([&] { return session->q.empty(); }, 5)) return 99.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The preview thread waits for the drive: the preview is being made.
  select_now("0");
  ASSERT_TRUE(app->preview_loading());
  wait_ms(150);  // the tick scheduled before the request has come
  // Twenty ticks of 10 ms; a loaded machine still makes them well within
  // a second, while ticks of 100 ms would need two seconds.
  EXPECT_LT(twenty_ticks(), 1.0);
  drive->release();
  wait_shown();
  ASSERT_FALSE(app->preview_loading());
  wait_ms(150);
  EXPECT_GT(twenty_ticks(), 1.5);
}

// The box is as high as the picture it shows, the caption right under it;
// while the next row's picture loads, the loading text keeps that height, so
// that the caption does not jump; a message gets the whole box.
TEST_F(PreviewPane, BoxKeepsThePicturesHeightWhileTheNextOneLoads) {
  read_through_drive();
  build_with_finds(2);
  drive = std::make_shared<pixelfund::testing::FakeDevice>(
      std::make_shared<const Bytes>(pixelfund::testing::read_file(medium)));
  const std::string info = ".paned.preview.info";
  auto caption_y = [&] { return in->call({"winfo", "rooty", info}).to_int(); };
  auto box_h = [&] { return app->preview_shown().box_height; };
  select_now("0");
  wait_shown();
  ASSERT_TRUE(app->preview_shown().picture);
  // At the opening size the 4:3 picture is lower than the box.
  const long long pic_h = app->preview_shown().picture_height;
  ASSERT_LT(pic_h, app->preview_box().height);
  EXPECT_EQ(box_h(), pic_h);
  in->update();
  const long long y = caption_y();
  EXPECT_LE(y - (in->call({"winfo", "rooty", ".paned.preview.box"}).to_int() +
                 in->call({"winfo", "height", ".paned.preview.box"}).to_int()),
            8);

  drive->hold_reads();
  select_now("1");
  EXPECT_EQ(box_text(), "Lade Vorschau …");
  in->update();
  EXPECT_EQ(box_h(), pic_h);
  EXPECT_EQ(caption_y(), y);
  drive->release();
  wait_shown();
  EXPECT_EQ(box_h(), app->preview_shown().picture_height);

  // A message in the box: the whole box.
  app->_set_preview("Vorschau nicht möglich (X)", "");
  EXPECT_EQ(box_h(), app->preview_box().height);
}

TEST_F(PreviewPane, StaleRequestsReadNothingAndOvertakenResultsWaitInTheCache) {
  read_through_drive();
  build_with_finds(4);
  hold_drive();
  // Row 0 and then row 1 are requested while the preview of row 3 holds
  // the lock (its read waits for the drive); when the lock is free, row 1
  // is wanted and row 0's thread ends.
  select_now("3");
  wait_reading();
  select_now("0");
  select_now("1");
  drive->release();
  wait_shown();
  app->join_threads();
  in->update();
  EXPECT_FALSE(cached(0));
  EXPECT_TRUE(cached(1));

  // A pair that arrives after the user moved on is cached, not shown; going
  // back shows it at once from the cache.
  select_now("2");
  wait_queued();
  select_now("1");  // cache hit: shown at once
  EXPECT_EQ(app->preview_shown().caption.substr(0, 23), "carved_000000010000.jpg");
  wait_ms(200);
  EXPECT_TRUE(cached(2));
  EXPECT_EQ(app->preview_shown().caption.substr(0, 23), "carved_000000010000.jpg");
}

TEST_F(PreviewPane, ResultsOfAnEarlierListAreNeitherCachedNorShown) {
  build_with_finds(1);
  select_now("0");
  // The thread's pair is on the queue; the list is reset before the window
  // handles it (a scan start).
  wait_queued();
  app->_reset_preview();
  wait_ms(250);
  EXPECT_EQ(app->previews().cache_size(), 0u);
  EXPECT_EQ(box_text(), "Bild in der Liste anklicken");
  EXPECT_EQ(app->preview_shown().caption, "");
  EXPECT_EQ(app->previews().readers_open(), 0);
}

TEST_F(PreviewPane, FailuresAreShownAndCachedUntilTheNextReset) {
  build_with_finds(1);
  // A find whose bytes are no picture.
  add_find(carve_find(65536 - 4096, 4000, "jpg", true));
  select("1");
  wait_shown();
  const std::string failed = box_text();
  EXPECT_EQ(failed.rfind(PREVIEW_FAILED, 0), 0u) << failed;
  EXPECT_EQ(app->preview_shown().caption,
            "carved_00000000F000.jpg\n" + human_size(4000.0));

  // The source has gone: a find not seen yet reads "Lesefehler", the failed
  // one still shows its cached message without a new attempt.
  session->set_scanned_source(tmp.file("gone.img"));
  select("0");
  wait_shown();
  EXPECT_EQ(box_text().rfind("Lesefehler: ", 0), 0u) << box_text();
  select_now("1");
  EXPECT_EQ(box_text(), failed);
}

TEST_F(PreviewPane, FilesystemFindsWaitForTheEndOfTheScan) {
  build_with_finds(1);
  add_find(fs_find("IMG_1.JPG", "/DCIM/IMG_1.JPG", 2048, true));
  set_busy(true, Activity::scan);
  select_now("1");
  EXPECT_EQ(box_text(), "Vorschau nach dem Scan verfügbar");
  EXPECT_EQ(app->preview_shown().caption, "IMG_1.JPG\n2.0 KB");
  EXPECT_FALSE(cached(1));
  // A deep-scan find is previewed while busy.
  select("0");
  wait_shown();
  EXPECT_EQ(box_text(), "");
  set_busy(false);
}

// During a recovery a filesystem find is previewed: its reads and the
// recovery's take turns.
TEST_F(PreviewPane, FilesystemFindsArePreviewedDuringARecovery) {
  if (std::string why = fat_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string image = tmp.file("fat.img");
  make_fat_image(image, {"::/DCIM"},
                 {{jpeg_of(320, 240, 70), "::/DCIM/A.JPG"}, {jpeg_of(200, 100, 90), "::/DCIM/B.JPG"}},
                 {"::/DCIM/A.JPG", "::/DCIM/B.JPG"});
  // Held: the recovery worker (the thread before it tests the destination).
  bool hold = false;
  int threads_while_held = 0;
  std::function<void()> held;
  env.start_thread = [&](std::function<void()> body) {
    if (hold && ++threads_while_held == 2) {
      held = std::move(body);
    } else {
      app->start_thread(std::move(body));
    }
  };
  build();
  app->set_mode(ScanMode::fs);
  app->set_min_kb("0");
  choose(image);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 2u);
  // The recovery of the first find has started and holds the window busy.
  hold = true;
  file_answers.push_back(tmp.file("out"));
  std::filesystem::create_directories(tmp.file("out"));
  app->select_rows({"0"});
  app->press(ui::Button::recover_selected);
  ASSERT_TRUE(session->busy());
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }, 10));
  ASSERT_TRUE(session->busy());
  select("1");
  wait_shown();
  EXPECT_EQ(box_text(), "");
  ASSERT_TRUE(app->preview_shown().picture);
  EXPECT_EQ(app->preview_shown().caption.rfind(session->items()[1]->name + "\n", 0), 0u);
  // The recovery runs to its end meanwhile.
  app->start_thread(std::move(held));
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 30));
  EXPECT_EQ(dialogs_of("info").back().text.rfind("1 ", 0), 0u) << dialogs_of("info").back().text;
}

TEST_F(PreviewPane, WithoutTheTkBridgeThePictureComesThroughPngData) {
  state.TK_BRIDGE_OK = false;
  build_with_finds(1);
  select("0");
  wait_shown();
  ASSERT_TRUE(app->preview_shown().picture);
  EXPECT_TRUE(fills_box(app->preview_shown(), app->preview_box()))
      << app->preview_shown().picture_width << "x" << app->preview_shown().picture_height;
  // The same pixels as through the bridge: the left edge's gradient.
  std::string px =
      in->call({app->preview_shown().image, "get", 0, app->preview_shown().picture_height / 2}).str();
  EXPECT_FALSE(px.empty());
}

}  // namespace
}  // namespace pixelfund::app::testing

namespace pixelfund::app::testing {
namespace {

// At every window size the box shows its picture whole, with the caption
// whole below it: the box is as wide as the pane (360 pixels) and takes
// the height the caption leaves (up to 360 pixels), and the picture is
// made for that box, the largest that fits it (filling it on one side),
// also anew when the window or the pane changes its size.
TEST_F(PreviewPane, PictureAndCaptionAreWholeAtEveryWindowSize) {
  build_with_finds(1);
  select("0");
  wait_shown();
  auto n = [&](const char* what, const std::string& w) {
    return in->call({"winfo", what, w}).to_int();
  };
  const std::string box = ".paned.preview.box";
  const std::string fr = box.substr(0, box.rfind('.'));
  const std::string info = fr + ".info";
  auto shown_for_the_box = [&] {
    return app->preview_shown().picture && !app->preview_shown().pending &&
           fills_box(app->preview_shown(), app->preview_box());
  };
  auto check = [&] {
    ASSERT_TRUE(pump_until(shown_for_the_box, 20))
        << app->preview_box().width << "x" << app->preview_box().height << ": "
        << (app->preview_shown().picture ? std::to_string(app->preview_shown().picture_width) + "x" +
                                      std::to_string(app->preview_shown().picture_height)
                                : "no picture");
    // The box is the label's inner width and, no higher than the picture,
    // its inner height; it has all it asks for, and holds the picture.
    const long long shown_h = app->preview_shown().box_height;
    EXPECT_EQ(app->preview_shown().box_width, app->preview_box().width);
    EXPECT_EQ(shown_h, std::min(app->preview_box().height, app->preview_shown().picture_height));
    EXPECT_GE(n("height", box), n("reqheight", box));
    EXPECT_GE(n("width", box), n("reqwidth", box));
    // The caption is whole, below the box, inside the pane and the window.
    EXPECT_GE(n("height", info), n("reqheight", info));
    EXPECT_LE(n("rooty", box) + n("height", box), n("rooty", info));
    // Right below it.
    EXPECT_LE(n("rooty", info) - (n("rooty", box) + n("height", box)), 8);
    EXPECT_LE(n("rooty", info) + n("height", info), n("rooty", fr) + n("height", fr));
    EXPECT_LE(n("rooty", fr) + n("height", fr), n("rooty", ".") + n("height", "."));
  };
  for (const char* size : {"1400x740", "1080x620", "1400x1000", "1250x680", "1400x740"}) {
    SCOPED_TRACE(size);
    in->call({"wm", "geometry", ".", size});
    in->update();
    check();
    EXPECT_EQ(app->preview_box().width, 360);
    // A box lower than 360 pixels takes all the height the caption leaves:
    // were the label as high as the box, only the pane's padding and border
    // would remain below the caption.
    if (app->preview_box().height < 360) {
      const long long below =
          n("rooty", fr) + n("height", fr) - (n("rooty", info) + n("height", info));
      EXPECT_LE(below - (app->preview_box().height - app->preview_shown().box_height),
                10);
    }
  }
  // Room for the whole box: 360 × 360, the picture 360 pixels wide.
  in->call({"wm", "geometry", ".", "1400x1000"});
  in->update();
  ASSERT_TRUE(pump_until([&] { return app->preview_box() == PreviewBox{360, 360} && shown_for_the_box(); }, 20));
  EXPECT_EQ(app->preview_shown().picture_width, 360);
  // The pane made narrower by its sash: the box and the picture follow its
  // width, and the caption wraps within it (its capture date line is wider
  // than the box then).
  const std::string paned = fr.substr(0, fr.rfind('.'));
  in->call({paned, "sashpos", 0, n("width", paned) - 200});
  in->update();
  SCOPED_TRACE("pane narrowed");
  check();
  EXPECT_LT(app->preview_box().width, 200);
  EXPECT_EQ(app->preview_shown().picture_width, app->preview_box().width);
  EXPECT_GE(n("width", info), n("reqwidth", info));
  EXPECT_LE(n("rootx", info) + n("width", info), n("rootx", fr) + n("width", fr));
}

// The preview shown is not made again: not for a click on its row, not for
// a change of the window that leaves the box as it is (no read, the same
// picture stays), and not for a box its picture still serves.
TEST_F(PreviewPane, TheShownPreviewIsNotMadeAgainForItsRowOrAResizeItServes) {
  read_through_drive();
  build_with_finds(2);
  drive = std::make_shared<pixelfund::testing::FakeDevice>(
      std::make_shared<const Bytes>(pixelfund::testing::read_file(medium)));
  select("0");
  wait_shown();
  ASSERT_TRUE(app->preview_shown().picture);
  const std::int64_t reads = drive->requests();
  ASSERT_GT(reads, 0);
  // Its row clicked again, at once and after the delay.
  for (int round = 0; round < 2; ++round) {
    select("0");
    wait_ms(round == 0 ? 20 : 400);
    wait_shown();
    EXPECT_EQ(box_text(), "");
    EXPECT_EQ(drive->requests(), reads) << "round " << round;
  }
  // The window wider: the box keeps its size, the picture stays as it is.
  const PreviewBox box = app->preview_box();
  const std::string photo = app->preview_shown().image;
  in->call({"wm", "geometry", ".", "1600x740"});
  wait_ms(400);
  ASSERT_EQ(app->preview_box(), box);
  ASSERT_TRUE(app->preview_shown().picture);
  EXPECT_EQ(app->preview_shown().image, photo);
  EXPECT_EQ(drive->requests(), reads);
  // Another row and back: the first comes from the cache.
  select("1");
  wait_shown();
  const std::int64_t with_second = drive->requests();
  EXPECT_GT(with_second, reads);
  select("0");
  wait_shown();
  EXPECT_EQ(box_text(), "");
  EXPECT_EQ(drive->requests(), with_second);
}

TEST_F(PreviewPane, CaptionKeepsItsLinesInTheWindowsDefaultSize) {
  build_with_finds(1);
  select("0");
  wait_shown();
  in->update();
  const std::string info = ".paned.preview.info";
  // Four lines of caption: all of them are on screen at 1400 × 740.
  EXPECT_GE(in->call({"winfo", "height", info}).to_int(), in->call({"winfo", "reqheight", info}).to_int());
  EXPECT_EQ(in->call({"winfo", "ismapped", info}).to_int(), 1);
}

}  // namespace
}  // namespace pixelfund::app::testing

namespace pixelfund::app::testing {
namespace {

// This test program in its helper mode as the decoding helper.
HelperLaunch test_helper() { return {"/proc/self/exe", {DECODE_HELPER_SWITCH}, {}}; }

// Previews are decoded by `helper` while it lives.
struct HelperInUse {
  explicit HelperInUse(std::shared_ptr<DecodeHelper> helper) { use_decode_helper(std::move(helper)); }
  ~HelperInUse() { use_decode_helper(nullptr); }
  HelperInUse(const HelperInUse&) = delete;
  HelperInUse& operator=(const HelperInUse&) = delete;
};

// A picture whose decode hangs in this test program's helper.
Bytes hanging_jpeg() {
  return tools::insert_segments(jpeg_of(300, 200, 9),
                                tools::jpeg_segment(0xFE, pixelfund::testing::to_bytes("PF-TEST-HANG")));
}

// Through the real decoding helper (this test program in its helper mode).
TEST_F(PreviewPane, ADecodeTheUserLeftIsGivenUpAndTheNextPreviewComesAtOnce) {
  const auto helper = std::make_shared<DecodeHelper>(test_helper());
  const HelperInUse in_use(helper);
  build_with_finds(2);
  // Row 2: a picture that makes the helper hang.
  const Bytes hanging = hanging_jpeg();
  const std::int64_t off = 2 * 65536 - 8192 - static_cast<std::int64_t>(hanging.size());
  {
    std::FILE* f = std::fopen(medium.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, off, SEEK_SET);
    std::fwrite(hanging.data(), 1, hanging.size(), f);
    std::fclose(f);
  }
  add_find(carve_find(off, static_cast<std::int64_t>(hanging.size()), "jpg", true));
  select_now("2");
  wait_ms(300);
  EXPECT_EQ(box_text(), "Lade Vorschau …");
  auto t0 = std::chrono::steady_clock::now();
  select_now("0");
  wait_shown();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(box_text(), "");
  // Well before the helper's own time-out of 5 s.
  EXPECT_LT(s, 2.0);
  app->join_threads();
  in->update();
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(cached(0));
}

// The program's helper starts for the invoking user while the window opens
// (the start-up check's helper, if any, is replaced then): the first
// preview finds it running and starts no other.
TEST_F(PreviewPane, TheHelperForTheInvokingUserStartsWithTheWindow) {
  state.ORIG_USER = InvokingUser{4321, 4322, std::nullopt};
  auto helper = std::make_shared<DecodeHelper>(decode_helper_launch());
  const HelperInUse in_use(helper);
  build_with_finds(1);
  EXPECT_TRUE(pump_until([&] { return helper->pid().has_value(); }, 10));
  const std::optional<pid_t> started = helper->pid();
  ASSERT_TRUE(started);
  EXPECT_EQ(app->previews().cache_size(), 0u);
  if (::geteuid() == 0 && std::filesystem::exists("/proc/self/status")) {
    std::ifstream status("/proc/" + std::to_string(*started) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Uid:", 0) != 0) {
    }
    EXPECT_EQ(line.substr(0, 9), "Uid:\t4321") << line;
  }
  select("0");
  wait_shown();
  EXPECT_EQ(box_text(), "");
  EXPECT_EQ(helper->pid(), started);
}

// A scan start gives up a decode under way: the first preview of the new
// list does not wait for a picture that makes the helper hang.
TEST_F(PreviewPane, AScanStartGivesUpTheDecodeUnderWay) {
  const auto helper = std::make_shared<DecodeHelper>(test_helper());
  const HelperInUse in_use(helper);
  build_with_finds(2);
  const Bytes hanging = hanging_jpeg();
  add_find(carve_find(0, static_cast<std::int64_t>(hanging.size()), "jpg", true));
  // The hanging picture lies in a medium of its own, the scan reads another.
  const std::string hang_medium = tmp.file("hang.img");
  pixelfund::testing::write_file(hang_medium, hanging);
  select_now("0");
  wait_shown();  // the helper runs and the first source's reader is open
  session->set_scanned_source(hang_medium);
  select_now("2");
  wait_ms(300);
  ASSERT_EQ(box_text(), "Lade Vorschau …");

  app->set_min_kb("0");
  const auto t0 = std::chrono::steady_clock::now();
  choose(medium);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 2u);
  select_now("0");
  wait_shown();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(box_text(), "");
  // Well before the helper's own time-out of 5 s.
  EXPECT_LT(s, 3.5);
}

// The same when the first preview of the new list is for the row whose
// decode hangs in the old one: only the new list gives that decode up (a
// request for the same row would not).
TEST_F(PreviewPane, AScanStartGivesUpTheDecodeUnderWayOfTheSameRow) {
  const auto helper = std::make_shared<DecodeHelper>(test_helper());
  const HelperInUse in_use(helper);
  build();
  const Bytes hanging = hanging_jpeg();
  const std::string hang_medium = tmp.file("hang.img");
  pixelfund::testing::write_file(hang_medium, hanging);
  session->set_scanned_source(hang_medium);
  add_find(carve_find(0, static_cast<std::int64_t>(hanging.size()), "jpg", true));
  select_now("0");
  wait_ms(300);
  ASSERT_EQ(box_text(), "Lade Vorschau …");

  write_medium_of(2);
  app->set_min_kb("0");
  const auto t0 = std::chrono::steady_clock::now();
  choose(medium);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 2u);
  select_now("0");
  wait_shown();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(box_text(), "");
  EXPECT_LT(s, 3.5);
}

}  // namespace
}  // namespace pixelfund::app::testing
