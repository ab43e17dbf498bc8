// The preview service on its own: the window's queue played by the test,
// media served by readers the test makes (a drive whose reads hang among
// them), so that what the service opens, waits for and keeps can be seen.
#include "imaging/preview_service.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/decode.h"
#include "media/startup.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using Clock = std::chrono::steady_clock;
using pixelfund::testing::FakeDevice;
using pixelfund::testing::FaultyReader;

Bytes jpeg_of(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.assign(static_cast<std::size_t>(w) * h * 3, 90);
  return encode_jpeg(p);
}

std::shared_ptr<const FoundItem> carved(std::int64_t offset, std::int64_t size) {
  return std::make_shared<FoundItem>(FoundItem::carved(offset, size, "jpg", FindStatus::ok));
}

constexpr PreviewBox kBox{360, 360};

class PreviewServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_decoding(); }

  StartupOverride state{[] {
    StartupState s;
    s.IMAGE_OK = true;
    return s;
  }()};
  WorkerQueue q;
  std::mutex fs_lock;
  struct Shown {
    std::int64_t index;
    PreviewResult result;
    PreviewBox box;
  };
  std::vector<Shown> shown;
  // The media by source path, each a drive over its bytes; the sources
  // opened, in order.
  std::map<std::string, std::shared_ptr<FakeDevice>> drives;
  std::vector<std::string> opened;
  // The scan state each reader was opened with.
  std::vector<std::shared_ptr<MediumState>> opened_with;
  std::mutex opened_mu;
  PreviewService svc{q, fs_lock,
                     [this](std::int64_t i, const PreviewResult& r, PreviewBox b) { shown.push_back({i, r, b}); },
                     [this](const std::string& path, const std::shared_ptr<MediumState>& medium) -> std::unique_ptr<MediumReader> {
                       std::lock_guard<std::mutex> g(opened_mu);
                       opened.push_back(path);
                       opened_with.push_back(medium);
                       auto it = drives.find(path);
                       if (it == drives.end()) throw OsError(ENOENT, path);
                       return std::make_unique<FaultyReader>(*it->second);
                     }};

  // A medium with a JPEG of w × h at offset 0.
  std::shared_ptr<FakeDevice> add_medium(const std::string& path, int w, int h) {
    Bytes data = jpeg_of(w, h);
    sizes[path] = static_cast<std::int64_t>(data.size());
    data.resize(65536);
    auto dev = std::make_shared<FakeDevice>(std::make_shared<const Bytes>(std::move(data)));
    drives[path] = dev;
    return dev;
  }
  std::map<std::string, std::int64_t> sizes;
  std::shared_ptr<const FoundItem> picture_on(const std::string& path) { return carved(0, sizes[path]); }

  std::size_t opens() {
    std::lock_guard<std::mutex> g(opened_mu);
    return opened.size();
  }
  // Runs the queue's functions, as the window's poll does, until `done`
  // holds or `seconds` have passed.
  bool drain_until(const std::function<bool()>& done, double seconds = 20) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      while (auto m = q.get_nowait()) m->call();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Asks for a preview and runs the queue until the service is idle again.
  PreviewService::Answer ask(std::int64_t i, std::shared_ptr<const FoundItem> item,
                             const std::string& source, PreviewBox box = kBox,
                             std::shared_ptr<MediumState> medium = nullptr) {
    const PreviewService::Answer a = svc.request(i, std::move(item), box, source, false, std::move(medium)).answer;
    EXPECT_TRUE(drain_until([&] { return !svc.loading(); }));
    return a;
  }
};

// A read that hangs on a dead drive holds neither a reset (a scan start on
// the GUI thread) nor the previews of the new list; its late result is
// dropped, and its reader is closed once the read comes back.
TEST_F(PreviewServiceTest, AResetDoesNotWaitForAReadThatHangs) {
  auto dead = add_medium("/dev/dead", 400, 300);
  add_medium("/dev/next", 200, 100);
  dead->hold_reads();
  // Should the reset wait for the read after all, the drive answers after
  // a while, so that the test ends and tells.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return finished; });
    dead->release();
  });

  ASSERT_EQ(svc.request(0, picture_on("/dev/dead"), kBox, "/dev/dead", false).answer,
            PreviewService::Answer::started);
  ASSERT_TRUE(drain_until([&] { return dead->waiting() == 1; }));
  const auto t0 = Clock::now();
  svc.reset();
  const double reset_s = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT(reset_s, 0.5);
  EXPECT_EQ(svc.wanted(), std::nullopt);

  // The new list's preview comes while the old read still hangs.
  svc.request(0, picture_on("/dev/next"), kBox, "/dev/next", false);
  ASSERT_TRUE(drain_until([&] { return !shown.empty(); }));
  EXPECT_EQ(dead->waiting(), 1);
  EXPECT_EQ(shown[0].result.info, "200 × 100 Pixel");
  EXPECT_EQ(svc.readers_open(), 2);

  {
    std::lock_guard<std::mutex> l(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  svc.join_threads();
  while (auto m = q.get_nowait()) m->call();
  EXPECT_EQ(shown.size(), 1u);
  ASSERT_NE(svc.cached(0), nullptr);
  EXPECT_EQ(svc.cached(0)->pair.info, "200 × 100 Pixel");
  EXPECT_EQ(svc.readers_open(), 1);
  EXPECT_FALSE(svc.loading());
}

// One reader per list and source: opened by the first deep-scan preview,
// reused for the same source, replaced for another, closed by a reset; a
// source that cannot be opened is a cached "Lesefehler".
TEST_F(PreviewServiceTest, OneReaderPerListAndSource) {
  add_medium("/img/a", 300, 200);
  add_medium("/img/b", 320, 200);
  EXPECT_EQ(svc.readers_open(), 0);
  ask(0, picture_on("/img/a"), "/img/a");
  ask(1, carved(0, 100), "/img/a");
  EXPECT_EQ(opens(), 1u);
  EXPECT_EQ(svc.readers_open(), 1);
  ask(2, picture_on("/img/b"), "/img/b");
  EXPECT_EQ(opens(), 2u);
  EXPECT_EQ(svc.readers_open(), 1);
  svc.reset();
  EXPECT_EQ(svc.readers_open(), 0);
  EXPECT_EQ(svc.cache_size(), 0u);
  // The same source after a reset is opened anew.
  ask(0, picture_on("/img/b"), "/img/b");
  EXPECT_EQ(opens(), 3u);
  EXPECT_EQ(opened, (std::vector<std::string>{"/img/a", "/img/b", "/img/b"}));

  ask(1, picture_on("/img/a"), "/img/gone");
  ASSERT_NE(svc.cached(1), nullptr);
  EXPECT_EQ(svc.cached(1)->pair.info.rfind("Lesefehler: ", 0), 0u) << svc.cached(1)->pair.info;
  EXPECT_EQ(svc.readers_open(), 0);
  // Cached: asked again, it is answered at once without a new attempt.
  EXPECT_EQ(svc.request(1, picture_on("/img/a"), kBox, "/img/a", false).answer,
            PreviewService::Answer::cached);
  EXPECT_EQ(opens(), 4u);
}

// A deep-scan find is read with the state of the scan that found it (its
// map of unreadable places, shared with the scan's readers and the
// recovery's): the list's reader is opened with it, and opened anew for a
// new scan of the same source, which starts with a fresh map.
TEST_F(PreviewServiceTest, TheReaderSharesTheStateOfTheScanThatFoundTheFind) {
  add_medium("/img/a", 300, 200);
  const auto first = std::make_shared<MediumState>();
  ask(0, picture_on("/img/a"), "/img/a", kBox, first);
  ask(1, carved(0, 100), "/img/a", kBox, first);
  const auto again = std::make_shared<MediumState>();
  ask(2, carved(0, 200), "/img/a", kBox, again);
  std::lock_guard<std::mutex> g(opened_mu);
  EXPECT_EQ(opened_with, (std::vector<std::shared_ptr<MediumState>>{first, again}));
}

// The cache keeps CACHE_SIZE results; the one stored first goes first. A
// hit does not move an entry, and a picture made anew for another box
// keeps its entry's place.
TEST_F(PreviewServiceTest, CacheKeepsSixtyAndDropsTheFirstStored) {
  add_medium("/img/a", 400, 300);
  ask(100, picture_on("/img/a"), "/img/a");
  for (int i = 101; i < 160; ++i) ask(i, carved(0, 0), "/img/a");  // "Leere Datei"
  EXPECT_EQ(svc.cache_size(), 60u);
  // For a smaller box the 360 × 270 picture is made anew.
  EXPECT_EQ(ask(100, picture_on("/img/a"), "/img/a", {200, 200}), PreviewService::Answer::started);
  ASSERT_NE(svc.cached(100), nullptr);
  EXPECT_EQ(svc.cached(100)->pair.img->width, 200);
  EXPECT_EQ(ask(100, picture_on("/img/a"), "/img/a", {200, 200}), PreviewService::Answer::cached);
  EXPECT_EQ(svc.cache_size(), 60u);
  ask(200, carved(0, 0), "/img/a");
  EXPECT_EQ(svc.cache_size(), 60u);
  EXPECT_EQ(svc.cached(100), nullptr);
  EXPECT_NE(svc.cached(101), nullptr);
  EXPECT_NE(svc.cached(200), nullptr);
}

// A filesystem find waits while a scan reads its image; otherwise it is
// read under the lock the recovery takes too.
TEST_F(PreviewServiceTest, FilesystemFindsWaitForTheScanAndReadUnderTheSharedLock) {
  auto fs = std::make_shared<FoundItem>();
  fs->method = FindMethod::fs;
  fs->name = "IMG_1.JPG";
  fs->ext = "jpg";
  fs->size = 2048;
  EXPECT_EQ(svc.request(3, fs, kBox, "/img/a", true).answer, PreviewService::Answer::after_scan);
  EXPECT_FALSE(svc.loading());
  EXPECT_EQ(svc.wanted(), 3);
  {
    std::unique_lock<std::mutex> recovery_reads(fs_lock);
    ASSERT_EQ(svc.request(3, fs, kBox, "/img/a", false).answer, PreviewService::Answer::started);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(svc.loading());
  }
  ASSERT_TRUE(drain_until([&] { return !svc.loading(); }));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].result.info.rfind(PREVIEW_FAILED, 0), 0u) << shown[0].result.info;
  EXPECT_EQ(opens(), 0u);  // a filesystem find opens no reader
}

}  // namespace
}  // namespace pixelfund
