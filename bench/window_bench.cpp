// The window under a flood of finds and the time to a preview.
//
// list_100k: 100,000 finds arrive on the queue as fast as a scan thread can
// make them; the real queue poll puts them into the list. Reported: the
// longest and the mean poll tick, and the memory per find, apart for the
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
// Needs an X display (bench/run.sh starts Xvfb when there is none).
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/startup.h"
#include "app/workflow.h"
#include "bench/bench_util.h"
#include "imaging/decode.h"
#include "imaging/decode_helper.h"
#include "system/privileges_restart.h"
#include "media/scan_session.h"
#include "media/startup.h"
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

StartupState full_state() {
  StartupState st;
  st.TSK_VERSION_STR = "bench";
  st.TK_OK = true;
  init_decoding();
  st.IMAGE_OK = true;
  st.TK_BRIDGE_OK = true;
  return st;
}

// The real workflow with its poll ticks timed.
class TimedWorkflow final : public ui::Workflow {
 public:
  TimedWorkflow(ui::WorkflowWindow& w, ScanSession& s) : inner_(w, s) {}
  void poll() override {
    auto t0 = Clock::now();
    inner_.poll();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (counting) {
      max_ms = std::max(max_ms, ms);
      sum_ms += ms;
      ++ticks;
    }
  }
  void start_scan() override {}
  void recover_selected() override {}
  void recover_all() override {}
  void elevate() override {}
  void ask_elevate() override {}

  bool counting = false;
  double max_ms = 0, sum_ms = 0;
  long ticks = 0;

 private:
  app::Workflow inner_;
};

FoundItem find_at(std::int64_t i) {
  FoundItem f = FoundItem::carved(i * 3 * MB, 3355443 + i, "jpg", "ok");
  f.deleted = (i % 7) != 0;
  if (i % 3) f.taken = "2023-07-14_18-05-09";
  return f;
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
    TimedWorkflow* flow = nullptr;
    ScanSession session;
    ui::PixelfundApp app(in, session, ui::WindowEnv::system(), nullptr,
                         [&](ui::WorkflowWindow& w, ScanSession& s) {
      auto f = std::make_unique<TimedWorkflow>(w, s);
      flow = f.get();
      return f;
    });
    in.update();

    // Memory of the records alone: finds that the filter hides get no row.
    app.only_deleted->set(true);
    std::size_t before = heap_in_use();
    for (std::int64_t i = 0; i < 1000; ++i) {
      FoundItem f = find_at(i);
      f.deleted = false;
      app._add_item(session.add_item(std::make_shared<FoundItem>(std::move(f))));
    }
    const double record_bytes = static_cast<double>(heap_in_use() - before) / 1000.0;
    std::size_t rows_before = heap_in_use();
    app.only_deleted->set(false);
    app._refilter();
    const double row_bytes = static_cast<double>(heap_in_use() - rows_before) / 1000.0;
    app.tree.call({"delete", app.tree.call({"children", ""})});
    session.begin_scan("");

    // The flood: a thread puts the finds as fast as it can.
    flow->counting = true;
    auto t0 = Clock::now();
    std::thread producer([&] {
      for (std::int64_t i = 0; i < kFinds; ++i) session.q.put(WorkerMessage::make_item(find_at(i)));
    });
    pump(in, [&] { return static_cast<std::int64_t>(session.items().size()) == kFinds; });
    producer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    flow->counting = false;

    state.counters["finds"] = static_cast<double>(session.items().size());
    state.counters["rows"] =
        static_cast<double>(app.tree.call({"children", ""}).elements(in.raw()).size());
    state.counters["max_tick_ms"] = flow->max_ms;
    state.counters["mean_tick_ms"] = flow->ticks ? flow->sum_ms / static_cast<double>(flow->ticks) : 0;
    state.counters["list_s"] = seconds;
    state.counters["record_B_per_find"] = record_bytes;
    state.counters["tk_row_B_per_find"] = row_bytes;
    app.join_threads();
  }
}
BENCHMARK(list_100k)->Iterations(1)->Unit(benchmark::kSecond);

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
  session.set_scanned_source(path);
  const auto opened = Clock::now();
  pump(in, [&] { return Clock::now() - opened >= std::chrono::seconds(1); });
  double worst = 0, sum = 0;
  int n = -1;  // the first round is reported apart
  for (auto _ : state) {
    session.begin_scan(path);
    app.tree.call({"delete", app.tree.call({"children", ""})});
    app._reset_preview();
    FoundItem f = FoundItem::carved(MB, static_cast<std::int64_t>(jpeg.size()), "jpg", "ok");
    f.deleted = true;
    app._add_item(session.add_item(std::make_shared<FoundItem>(std::move(f))));
    in.update();
    auto t0 = Clock::now();
    app.tree.call({"selection", "set", "0"});
    app.tree.call({"focus", "0"});
    pump(in, [&] { return app._preview_photo.has_value(); });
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
