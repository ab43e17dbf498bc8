// The scan job without a window: it runs a method of the list on an image
// file and hands its finds, progress and end to a sink, as a command-line
// entry would use it; a method added by a test runs through it end to end.
#include "app/scan_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/scan_methods.h"
#include "app/workflow.h"
#include "media/find_reader.h"
#include "tests/support/medium_file.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::app {
namespace {

using pixelfund::testing::TempDir;

// What a sink got, in order.
class CollectingSink final : public ScanJobSink {
 public:
  void finds(std::vector<std::shared_ptr<FoundItem>> batch) override {
    std::lock_guard<std::mutex> g(lock);
    for (auto& f : batch) found.push_back(std::move(f));
    log.push_back("finds");
  }
  void progress(double, const std::string& text) override {
    std::lock_guard<std::mutex> g(lock);
    progress_texts.push_back(text);
  }
  void status(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock);
    log.push_back("status: " + text);
  }
  void done(const std::string& t, const std::string& x, const std::string& n) override {
    std::lock_guard<std::mutex> g(lock);
    log.push_back("done: " + t);
    text = x;
    note = n;
  }
  void error(const std::string& t, const std::string& x) override {
    std::lock_guard<std::mutex> g(lock);
    log.push_back("error: " + t);
    text = x;
  }
  std::mutex lock;
  std::vector<std::shared_ptr<FoundItem>> found;
  std::vector<std::string> progress_texts, log;
  std::string text, note;
};

Bytes dated_jpeg(const std::string& date, std::uint64_t seed) {
  tools::SyntheticJpeg spec;
  spec.entropy_size = 30000;
  spec.seed = seed;
  return tools::insert_segments(tools::synthetic_jpeg(spec), tools::exif_segment(date));
}

struct ScanJobTest : ::testing::Test {
  TempDir dir;
  std::string image = dir.file("card.img");
  Bytes first = dated_jpeg("2021:07:01 09:30:00", 1);
  Bytes second = dated_jpeg("2022:12:24 18:05:59", 2);
  static constexpr std::int64_t AT_FIRST = 1 * MB, AT_SECOND = 3 * MB;
  // The states the job's readers were opened with.
  std::vector<std::shared_ptr<MediumState>> opened_with;
  std::mutex opened_lock;
  ScanJobEnv env;

  void SetUp() override {
    tools::MediumSpec spec;
    spec.size = 4 * MB;
    spec.filler = tools::Filler::random;
    spec.seed = 7;
    spec.files = {{AT_FIRST, first, -1, "jpg"}, {AT_SECOND, second, -1, "jpg"}};
    tools::write_medium(image, spec);
    env.open_medium = [this](const std::string& p, const std::shared_ptr<MediumState>& m) {
      std::lock_guard<std::mutex> g(opened_lock);
      opened_with.push_back(m);
      return std::unique_ptr<MediumReader>(std::make_unique<RawReader>(p, m));
    };
    env.unmount = [](const std::string&) -> UnmountResult { throw std::logic_error("an image file is not unmounted"); };
    env.make_checker = [](const std::string&, MediumReader&, const StopFn&, const StatusFn& status) {
      status("Ermittle …");
      return CheckerResult{[](const FoundItem& f) { return std::optional<bool>(f.offset == AT_FIRST); },
                           "über einen Test"};
    };
    env.clock = [] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }

  ScanJobArgs args_for(std::shared_ptr<const ScanMethod> method) {
    ScanJobArgs a;
    a.src = image;
    a.method = std::move(method);
    a.options.allowed = {"jpg"};
    a.medium = std::make_shared<MediumState>();
    return a;
  }
};

// The deep scan of the list on an image file, with nothing of the window:
// the finds come in order with their capture date and deleted state, every
// reader of the scan shares its state, and the end comes once, last.
TEST_F(ScanJobTest, RunsAMethodOfTheListOnAnImageFileWithoutAWindow) {
  const ScanMethods methods = scan_methods();
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0]->name(), "carve");
  EXPECT_EQ(methods[0]->label(), "Deep Scan");
  EXPECT_EQ(methods[0]->needs(), MethodNeeds::raw_medium);
  EXPECT_EQ(methods[1]->name(), "fs");
  EXPECT_EQ(methods[1]->needs(), MethodNeeds::filesystem);
  EXPECT_EQ(find_method(methods, "nothing"), nullptr);

  ScanJobArgs a = args_for(find_method(methods, "carve"));
  CollectingSink sink;
  ThreadEvent stop;
  run_scan_job(a, env, sink, stop);

  ASSERT_EQ(sink.found.size(), 2u);
  EXPECT_EQ(sink.found[0]->offset, AT_FIRST);
  EXPECT_EQ(sink.found[0]->taken, "2021-07-01_09-30-00");
  EXPECT_EQ(sink.found[0]->deleted, true);
  EXPECT_EQ(sink.found[1]->offset, AT_SECOND);
  EXPECT_EQ(sink.found[1]->taken, "2022-12-24_18-05-59");
  EXPECT_EQ(sink.found[1]->deleted, false);
  EXPECT_EQ(sink.log.front(), "status: Ermittle …");
  EXPECT_EQ(sink.log.back(), "done: Scan beendet");
  EXPECT_EQ(sink.note, "Gelöscht-Erkennung über einen Test.");
  ASSERT_FALSE(sink.progress_texts.empty());
  EXPECT_NE(sink.progress_texts.back().find("2 Bilder gefunden"), std::string::npos) << sink.progress_texts.back();
  // The scan's reader and the deleted-state check's, both with the state of this scan.
  EXPECT_EQ(opened_with, (std::vector<std::shared_ptr<MediumState>>{a.medium, a.medium}));
}

// A third method: one class, and one line that puts it in the list. It
// reports a JPEG wherever one starts on a 64 KiB boundary, finds tagged to
// be read at their offset; the job gives them what it gives every find.
class BoundaryMethod final : public ScanMethod {
 public:
  std::string_view name() const override { return "boundary"; }
  std::string_view label() const override { return "Testsuche"; }
  FindMethod finds() const override { return FindMethod::carve; }
  ScanOutcome run(const ScanSource& src, const ScanOptions& opts, ScanSink& sink) const override {
    constexpr std::int64_t STEP = 64 * 1024, SIZE = 40000;
    const std::int64_t total = src.medium->size();
    std::int64_t found = 0;
    for (std::int64_t at = 0; at < total && !opts.stop(); at += STEP) {
      const Bytes head = src.medium->pread(at, 3);
      if (head == Bytes{0xFF, 0xD8, 0xFF}) {
        sink.find(FoundItem::carved(at, SIZE, "jpg", FindStatus::ok), nullptr);
        ++found;
      }
      sink.progress(at + STEP, total, found);
    }
    return {};
  }
};

TEST_F(ScanJobTest, AMethodAddedToTheListRunsThroughTheJobEndToEnd) {
  ScanMethods methods = scan_methods();
  methods.push_back(std::make_shared<BoundaryMethod>());
  const std::shared_ptr<const ScanMethod> method = find_method(methods, "boundary");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->needs(), MethodNeeds::raw_medium);

  ScanJobArgs a = args_for(method);
  CollectingSink sink;
  ThreadEvent stop;
  run_scan_job(a, env, sink, stop);

  ASSERT_EQ(sink.found.size(), 2u) << sink.text;
  // A find its method gave no row gets the one its first bytes give.
  EXPECT_EQ(sink.found[0]->format, SigGroup::jpg);
  EXPECT_EQ(sink.found[0]->taken, "2021-07-01_09-30-00");
  EXPECT_EQ(sink.found[0]->deleted, true);
  EXPECT_EQ(sink.found[1]->taken, "2022-12-24_18-05-59");
  EXPECT_EQ(sink.log.back(), "done: Scan beendet");
  EXPECT_NE(sink.progress_texts.back().find("2 Bilder gefunden"), std::string::npos);
  // Its finds are read as every find is, through the one find reader.
  RawReader r(image, a.medium);
  ReadBuffer buf;
  const SalvagedView v = read_find(*sink.found[1], 0, 16, buf, FindSource{&r, nullptr});
  EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), Bytes(second.begin(), second.begin() + 16));
}

// A method whose read does not return is left after a stop, whatever the
// method: the job ends within a second with what was found, and nothing of
// the method reaches the sink afterwards.
class StuckMethod final : public ScanMethod {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
  };
  explicit StuckMethod(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string_view name() const override { return "stuck"; }
  FindMethod finds() const override { return FindMethod::carve; }
  ScanOutcome run(const ScanSource&, const ScanOptions&, ScanSink& sink) const override {
    sink.find(FoundItem::carved(0, 100, "jpg", FindStatus::ok), nullptr);
    std::unique_lock<std::mutex> lk(gate_->lock);
    gate_->cv.wait(lk, [this] { return gate_->open; });
    lk.unlock();
    sink.find(FoundItem::carved(512, 100, "jpg", FindStatus::ok), nullptr);
    sink.status("too late");
    return {};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST_F(ScanJobTest, AStopLeavesAMethodWhoseReadDoesNotReturn) {
  auto gate = std::make_shared<StuckMethod::Gate>();
  ScanJobArgs a = args_for(std::make_shared<StuckMethod>(gate));
  CollectingSink sink;
  ThreadEvent stop;
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  run_scan_job(a, env, sink, stop);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  presser.join();
  EXPECT_LT(took, 1.5);
  {
    std::lock_guard<std::mutex> g(gate->lock);
    gate->open = true;
  }
  gate->cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(sink.lock);
  ASSERT_EQ(sink.found.size(), 1u);
  EXPECT_EQ(sink.log.back(), "done: Scan abgebrochen");
  for (const auto& line : sink.log) EXPECT_NE(line, "status: too late");
}

// Each scan of the session starts with a fresh map of the medium, which
// the scan hands to all its readers.
TEST(ScanSessionMedium, EachScanGetsAFreshMap) {
  ScanSession s;
  ASSERT_NE(s.medium(), nullptr);
  s.begin_scan("/img/a");
  const std::shared_ptr<MediumState> first = s.medium();
  first->bad.add(0, 512, 5);
  EXPECT_EQ(s.medium(), first);
  s.begin_scan("/img/a");
  EXPECT_NE(s.medium(), first);
  EXPECT_TRUE(s.medium()->bad.empty());
  EXPECT_FALSE(first->bad.empty());
}

}  // namespace
}  // namespace pixelfund::app
