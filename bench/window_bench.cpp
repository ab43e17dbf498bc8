// The window under a flood of finds and the time to a preview.
//
// list_100k: 100,000 finds arrive on the queue as fast as a scan thread can
// make them; the real queue poll puts them into the list. Reported: the
// longest event the window handled (a poll tick or a redraw), and the memory per find, apart for the
// find's own record with its display values and for its row in Tk.
//
// preview_12mp: the time from selecting a row to the preview on screen for
// a 12-megapixel baseline JPEG deep-scan find (the 150 ms delay included),
// decoded as the program does it, in the decoding helper (this program in
// its helper mode, started as the program starts it). The first preview
// comes a second after the window opened (a user picks a source and scans
// before any find can be clicked) and is reported apart, with its ratio to
// the later ones.
//
// scan_200k: a deep scan through the real window, started as the user
// starts it, of an image file with 200,000 small pictures with capture
// dates (thumbnails and cache files). Reported: the scan's own time, the
// time from the scan's end to the last row, the longest event the window
// handled (a poll tick or a redraw), how far the status line lags behind the
// worker's progress, the time from a click on a row during the listing to
// its preview, the seconds the end box names, and the memory per find (the
// window's peak resident memory over the empty window, and the heap held
// after the scan, each divided by the finds).
//
// Needs an X display (bench/run.sh starts Xvfb when there is none).
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <tcl.h>

#include "app/startup.h"
#include "carving/carve.h"
#include "app/workflow.h"
#include "bench/bench_util.h"
#include "imaging/decode.h"
#include "imaging/decode_helper.h"
#include "system/disks_size_text.h"
#include "system/privileges_restart.h"
#include "media/scan_session.h"
#include "media/startup.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"
#include "ui/app.h"

using namespace pixelfund;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t heap_in_use() {
#if defined(__APPLE__)
  malloc_statistics_t st{};
  malloc_zone_statistics(nullptr, &st);  // every zone
  return st.size_in_use;
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), 0 where there is none.
std::size_t proc_status_bytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Lets the peak resident memory start again from the present one.
void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

StartupState full_state() {
  StartupState st;
  st.TSK_VERSION_STR = "bench";
  st.TK_OK = true;
  init_decoding();
  st.IMAGE_OK = true;
  st.TK_BRIDGE_OK = true;
  return st;
}

FoundItem find_at(std::int64_t i) {
  FoundItem f = FoundItem::carved(i * 3 * MB, 3355443 + i, "jpg", FindStatus::ok);
  f.deleted = (i % 7) != 0;
  if (i % 3) f.taken = "2023-07-14_18-05-09";
  return f;
}

// Handles the window's pending events one by one, calling `after_each`
// after each; returns the longest (a poll tick is one event, so is each
// redraw).
double run_events(const std::function<void()>& after_each = {}) {
  double worst = 0;
  for (;;) {
    const auto t0 = Clock::now();
    if (!Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS)) break;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (after_each) after_each();
  }
  return worst;
}

void pump(ui::tk::Interp& in, const std::function<bool()>& done) {
  while (!done()) {
    in.update();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  in.update();
}

void list_100k(benchmark::State& state) {
  constexpr std::int64_t kFinds = 100000;
  StartupOverride st(full_state());
  for (auto _ : state) {
    ui::tk::Interp in;
    ScanSession session;
    ui::PixelfundApp app(in, session, ui::WindowEnv::system(), nullptr, app::make_workflow);
    const ui::tk::Widget list(in, ".paned.list.tree");  // the result list
    in.update();

    // Memory of the records alone: finds that the filter hides get no row.
    app.set_option(ui::Option::only_deleted, true);
    std::size_t before = heap_in_use();
    for (std::int64_t i = 0; i < 1000; ++i) {
      FoundItem f = find_at(i);
      f.deleted = false;
      app._add_item(session.add_item(std::make_shared<FoundItem>(std::move(f))));
    }
    const double record_bytes = static_cast<double>(heap_in_use() - before) / 1000.0;
    std::size_t rows_before = heap_in_use();
    app.set_option(ui::Option::only_deleted, false);  // its command rebuilds the list
    const double row_bytes = static_cast<double>(heap_in_use() - rows_before) / 1000.0;
    list.call({"delete", list.call({"children", ""})});
    session.begin_scan("");

    // The flood: a thread puts the finds as fast as it can.
    auto t0 = Clock::now();
    std::thread producer([&] {
      for (std::int64_t i = 0; i < kFinds; ++i) session.q.put(WorkerMessage::make_item(find_at(i)));
    });
    double worst_event_ms = 0;
    while (static_cast<std::int64_t>(session.items().size()) != kFinds) {
      worst_event_ms = std::max(worst_event_ms, run_events());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    state.counters["finds"] = static_cast<double>(session.items().size());
    state.counters["rows"] =
        static_cast<double>(app.shown().rows.size());
    state.counters["max_event_ms"] = worst_event_ms;
    state.counters["list_s"] = seconds;
    state.counters["record_B_per_find"] = record_bytes;
    state.counters["tk_row_B_per_find"] = row_bytes;
    app.join_threads();
  }
}


Picture photo(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  // A photo-like scene: smooth gradients with a little sensor noise, which
  // compresses to about what a camera writes for 12 megapixels.
  std::uint32_t r = 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        r = r * 1103515245u + 12345u;
        const int base = (c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : ((x ^ y) >> 4) & 0xFF);
        px[c] = static_cast<std::uint8_t>(std::clamp(base + static_cast<int>((r >> 16) % 9) - 4, 0, 255));
      }
    }
  }
  return p;
}

// The medium of scan_200k: 200,000 small JPEGs (thumbnails of 96 × 72 to
// 156 × 117 pixels, each with a capture date) one behind the other with a few random sectors between them,
// over random filler.
struct ThumbnailLayout {
  static constexpr std::int64_t kPictures = 200000;
  std::vector<Bytes> pool;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint8_t> pic_of;
  std::int64_t size = 0;

  ThumbnailLayout() {
    for (int k = 0; k < 16; ++k) {
      char date[32];
      std::snprintf(date, sizeof date, "2019:03:%02d 10:%02d:07", k + 1, k * 3);
      pool.push_back(tools::insert_segments(encode_jpeg(photo(96 + 4 * k, 72 + 3 * k), 70),
                                            tools::exif_segment(date)));
    }
    std::uint64_t r = 777;
    std::int64_t at = 0;
    for (std::int64_t i = 0; i < kPictures; ++i) {
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      at += static_cast<std::int64_t>((r >> 33) % 3) * 512;
      const auto pic = static_cast<std::uint8_t>((r >> 20) % pool.size());
      offsets.push_back(at);
      pic_of.push_back(pic);
      at = tools::align_up(at + static_cast<std::int64_t>(pool[pic].size()), 512);
    }
    size = tools::align_up(at + MB, MB);
  }

  void fill(std::int64_t off, std::uint8_t* dst, std::size_t n) const {
    tools::fill_bytes(tools::Filler::random, 11, off, dst, n);
    const std::int64_t end = off + static_cast<std::int64_t>(n);
    auto it = std::upper_bound(offsets.begin(), offsets.end(), off);
    if (it != offsets.begin()) --it;
    for (; it != offsets.end() && *it < end; ++it) {
      const Bytes& p = pool[pic_of[static_cast<std::size_t>(it - offsets.begin())]];
      const std::int64_t s = std::max(off, *it);
      const std::int64_t e = std::min(end, *it + static_cast<std::int64_t>(p.size()));
      if (s < e) std::memcpy(dst + (s - off), p.data() + (s - *it), static_cast<std::size_t>(e - s));
    }
  }
};

// Dialogs that answer at once: the image file for the file chooser; the
// end box is recorded with the time it was shown.
class BenchDialogs final : public ui::Dialogs {
 public:
  BenchDialogs(std::string path, std::string* box, Clock::time_point* box_at)
      : path_(std::move(path)), box_(box), box_at_(box_at) {}
  void show_info(const std::string&, const std::string& text) override {
    *box_ = text;
    *box_at_ = Clock::now();
  }
  void show_warning(const std::string&, const std::string& text) override { *box_ = text; }
  void show_error(const std::string&, const std::string& text) override { *box_ = text; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> open_file(const std::string&, const std::string&) override {
    return path_;
  }
  std::optional<std::string> choose_folder(const std::string&, const std::string&) override {
    return std::nullopt;
  }

 private:
  std::string path_;
  std::string* box_;
  Clock::time_point* box_at_;
};

// The worker's progress texts with the time each was made, and the end of
// the scan itself.
struct ScanWatch {
  std::mutex lock;
  struct Call {
    Clock::time_point at;
    std::string begins, counts;
  };
  std::vector<Call> progress;
  std::optional<Clock::time_point> carve_begin, carve_end;
};

std::string scan_200k_path() { return bench::bench_dir() + "/pixelfund-bench-200k-thumbnails.img"; }

void scan_200k(benchmark::State& state) {
  StartupOverride st(full_state());  // the thumbnails are encoded by the image library
  const ThumbnailLayout layout;
  bench::ensure_file(scan_200k_path(), layout.size, [&](std::int64_t off, std::uint8_t* dst, std::size_t n) {
    layout.fill(off, dst, n);
  });
  use_decode_helper(std::make_shared<DecodeHelper>(app::decode_helper_launch()));
  for (auto _ : state) {
    ScanWatch watch;
    app::WorkflowEnv env = app::WorkflowEnv::system();
    env.carve = [&watch](MediumReader& reader, const CarveOptions& opts) {
      CarveOptions o = opts;
      o.progress = [&watch, inner = opts.progress](std::int64_t done, std::int64_t total,
                                                   std::int64_t found) {
        inner(done, total, found);
        // How the status line begins and what it counts for this call.
        std::lock_guard<std::mutex> g(watch.lock);
        watch.progress.push_back({Clock::now(), human_size(static_cast<double>(done)) + " / ",
                                  "  ·  " + app::pictures_found(found)});
      };
      {
        std::lock_guard<std::mutex> g(watch.lock);
        watch.carve_begin = Clock::now();
      }
      CarveResult r = pixelfund::carve(reader, o);
      std::lock_guard<std::mutex> g(watch.lock);
      watch.carve_end = Clock::now();
      return r;
    };
    std::string box;
    Clock::time_point box_at{};
    ui::tk::Interp in;
    app::Workflow* flow = nullptr;
    ScanSession session;
    ui::PixelfundApp app(in, session, ui::WindowEnv::system(),
                         std::make_unique<BenchDialogs>(scan_200k_path(), &box, &box_at),
                         [&](ui::WorkflowWindow& w, ScanSession& s) {
                           auto f = std::make_unique<app::Workflow>(w, s, env);
                           flow = f.get();
                           return f;
                         });
    const auto opened = Clock::now();
    pump(in, [&] { return Clock::now() - opened >= std::chrono::milliseconds(500); });
    app.set_min_kb("0");
    app.set_option(ui::Option::only_deleted, false);
    app.choose_image();
    in.update();
    const std::size_t empty_rss = proc_status_bytes("VmRSS");
    const std::size_t empty_heap = heap_in_use();
    reset_peak_rss();

    std::string click_name;
    // The preview of the clicked find is shown (its picture, or why there is none).
    auto preview_shown = [&] {
      return app.preview_shown().caption.find(click_name) != std::string::npos &&
             ui::tk::Widget(in, ".paned.preview.box").cget("-text").str() != "Lade Vorschau …";
    };
    flow->start_scan();
    double worst_event_ms = 0, worst_lag_s = 0, click_ms = -1;
    std::optional<Clock::time_point> clicked, last_row;
    std::size_t shown_progress = 0;  // progress calls the status line has caught up with
    std::size_t rows = 0;
    // Looks at the window after each event it handled.
    auto look = [&] {
      const auto now = Clock::now();
      const std::size_t n = session.items().size();
      // Status lag: every progress call the worker made up to the one whose
      // count of finds and bytes the status line now shows.
      const std::string status = app.status_text();
      {
        std::lock_guard<std::mutex> g(watch.lock);
        for (std::size_t i = watch.progress.size(); i > shown_progress; --i) {
          const ScanWatch::Call& c = watch.progress[i - 1];
          const bool shows = status.rfind(c.begins, 0) == 0 && status.find(c.counts) != std::string::npos;
          if (shows || !box.empty()) {
            for (std::size_t j = shown_progress; j < i; ++j) {
              const double lag = std::chrono::duration<double>(now - watch.progress[j].at).count();
              if (std::getenv("PIXELFUND_BENCH_DEBUG"))
                std::fprintf(stderr, "progress %zu lag %.3f s (%s)\n", j, lag, status.c_str());
              worst_lag_s = std::max(worst_lag_s, lag);
            }
            shown_progress = i;
            break;
          }
        }
      }
      if (!clicked && n >= 20000) {
        app.select_rows({"10"});
        app.focus_row("10");
        click_name = session.item(10)->name;
        clicked = now;
      }
      if (clicked && click_ms < 0 && preview_shown())
        click_ms = std::chrono::duration<double, std::milli>(now - *clicked).count();
      if (n != rows) {
        rows = n;
        last_row = now;
      }
    };
    while (session.busy()) {
      worst_event_ms = std::max(worst_event_ms, run_events(look));
      look();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The preview may come after the last row.
    while (clicked && click_ms < 0 && Clock::now() - *clicked < std::chrono::seconds(30)) {
      in.update();
      if (preview_shown())
        click_ms = std::chrono::duration<double, std::milli>(Clock::now() - *clicked).count();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double finds = static_cast<double>(session.items().size());
    const std::size_t peak_rss = proc_status_bytes("VmHWM");
    const std::size_t heap = heap_in_use();
    const double scan_s = std::chrono::duration<double>(*watch.carve_end - *watch.carve_begin).count();
    state.counters["finds"] = finds;
    state.counters["scan_s"] = scan_s;
    state.counters["last_row_after_end_s"] = std::chrono::duration<double>(*last_row - *watch.carve_end).count();
    state.counters["box_after_end_s"] = std::chrono::duration<double>(box_at - *watch.carve_end).count();
    const auto secs_at = box.find(" nach ");
    state.counters["box_says_s"] = secs_at == std::string::npos ? -1 : std::atof(box.c_str() + secs_at + 6);
    state.counters["max_event_ms"] = worst_event_ms;
    state.counters["status_lag_s"] = worst_lag_s;
    state.counters["click_to_preview_ms"] = click_ms;
    state.counters["peak_B_per_find"] = finds > 0 ? static_cast<double>(peak_rss - empty_rss) / finds : 0;
    state.counters["heap_B_per_find"] = finds > 0 ? (static_cast<double>(heap) - static_cast<double>(empty_heap)) / finds : 0;
    app.join_threads();
  }
  use_decode_helper(nullptr);
}
// bench/run.sh runs each in a process of its own: the memory one leaves to
// Tcl's and the system's allocators would count as the next one's empty
// window.
BENCHMARK(scan_200k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(list_100k)->Iterations(1)->Unit(benchmark::kSecond);

void preview_12mp(benchmark::State& state) {
  StartupOverride st(full_state());
  const std::string path = bench::bench_dir() + "/pixelfund-bench-12mp.img";
  const Bytes jpeg = encode_jpeg(photo(4000, 3000), 90);
  tools::MediumSpec spec;
  spec.size = 32 * MB;
  spec.files.push_back({MB, jpeg, -1, "jpg"});
  tools::write_medium(path, spec);
  use_decode_helper(std::make_shared<DecodeHelper>(app::decode_helper_launch()));
  ui::tk::Interp in;
  ScanSession session;
  ui::PixelfundApp app(in, session, ui::WindowEnv::system(), nullptr, app::make_workflow);
  const ui::tk::Widget list(in, ".paned.list.tree");  // the result list
  session.set_scanned_source(path);
  const auto opened = Clock::now();
  pump(in, [&] { return Clock::now() - opened >= std::chrono::seconds(1); });
  double worst = 0, sum = 0;
  int n = -1;  // the first round is reported apart
  for (auto _ : state) {
    session.begin_scan(path);
    list.call({"delete", list.call({"children", ""})});
    app._reset_preview();
    FoundItem f = FoundItem::carved(MB, static_cast<std::int64_t>(jpeg.size()), "jpg", FindStatus::ok);
    f.deleted = true;
    app._add_item(session.add_item(std::make_shared<FoundItem>(std::move(f))));
    in.update();
    auto t0 = Clock::now();
    app.select_rows({"0"});
    app.focus_row("0");
    pump(in, [&] { return app.preview_shown().picture; });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (n >= 0) {
      worst = std::max(worst, ms);
      sum += ms;
    } else {
      state.counters["first_ms"] = ms;
    }
    ++n;
  }
  state.counters["click_to_picture_ms"] = n ? sum / n : 0;
  state.counters["worst_ms"] = worst;
  state.counters["first_to_later"] = n && sum > 0 ? state.counters["first_ms"] / (sum / n) : 0;
  state.counters["jpeg_MB"] = static_cast<double>(jpeg.size()) / MB;
  app.join_threads();
  use_decode_helper(nullptr);
  std::remove(path.c_str());
}
BENCHMARK(preview_12mp)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], DECODE_HELPER_SWITCH) == 0)
    std::_Exit(decode_helper_main(argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
