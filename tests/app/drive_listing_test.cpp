// The drive listing through the real window and its queue poll: the
// listing runs beside the event loop, which goes on drawing and reacting,
// and its result reaches the chooser through the queue.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/workflow_support.h"

namespace pixelfund::app::testing {
namespace {

// A listing that waits until the test lets it answer.
struct HeldListing {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int runs = 0;
  bool fail = false;
  std::vector<DeviceEntry> devices;

  std::vector<DeviceEntry> operator()() {
    std::unique_lock<std::mutex> lock(mu);
    ++runs;
    cv.wait(lock, [this] { return released; });
    released = false;
    if (fail) throw std::runtime_error("diskutil antwortet nicht");
    return devices;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  int run_count() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
};

class DriveListing : public WorkflowTest {
 protected:
  HeldListing held;
  void SetUp() override {
    list_devices = [this] { return held(); };
  }
  void TearDown() override {
    held.release();
    WorkflowTest::TearDown();
  }
  std::vector<std::string> entries() { return app->source_shown().entries; }
  std::string current() { return app->source_shown().text; }
  ui::tk::Widget detect_button() { return ui::tk::Widget(*in, ".src.detect"); }
};

TEST_F(DriveListing, TheWindowReactsWhileTheListingRunsAndShowsItsResult) {
  held.devices = {{"/dev/sdb  [14.9 GB, ganze Disk]", "/dev/sdb"},
                  {"/dev/sdb1  [14.9 GB, Partition, vfat]", "/dev/sdb1"}};
  build();
  const std::string start = app->status_text();
  detect_button().call({"invoke"});
  // The press returns at once; the event loop runs timers meanwhile.
  in->eval_fixed("set ::pf_tick 0; after 50 {set ::pf_tick 1}");
  ASSERT_TRUE(pump_until([&] { return in->get_var("::pf_tick")->str() == "1"; }, 5));
  EXPECT_TRUE(app->listing_devices());
  EXPECT_EQ(app->status_text(), "Laufwerke werden gesucht …");
  EXPECT_FALSE(detect_button().enabled());
  EXPECT_TRUE(entries().empty());
  // A second press while it runs starts no second listing.
  app->detect_devices();
  wait_ms(150);
  EXPECT_EQ(held.run_count(), 1);

  held.release();
  ASSERT_TRUE(pump_until([&] { return !app->listing_devices(); }, 10));
  EXPECT_EQ(entries(), (std::vector<std::string>{held.devices[0].label, held.devices[1].label}));
  EXPECT_EQ(current(), held.devices[0].label);
  EXPECT_EQ(app->source_shown().paths.at(held.devices[1].label), "/dev/sdb1");
  EXPECT_TRUE(app->buttons().scan);
  EXPECT_TRUE(detect_button().enabled());
  EXPECT_EQ(app->status_text().rfind("Tipp: ", 0), 0u);

  // None found: the placeholder, and the status line as before the press.
  held.devices.clear();
  app->set_status(start);
  detect_button().call({"invoke"});
  held.release();
  ASSERT_TRUE(pump_until([&] { return !app->listing_devices(); }, 10));
  EXPECT_EQ(entries(), std::vector<std::string>{"Keine Laufwerke gefunden"});
  EXPECT_FALSE(app->buttons().scan);
  EXPECT_EQ(app->status_text(), start);
  EXPECT_EQ(held.run_count(), 2);
}

TEST_F(DriveListing, AFailedListingChangesNothingAndSaysWhy) {
  build();
  held.devices = {{"/dev/sdc  [2 GB]", "/dev/sdc"}};
  detect_button().call({"invoke"});
  held.release();
  ASSERT_TRUE(pump_until([&] { return !app->listing_devices(); }, 10));
  const std::string status = app->status_text();
  held.fail = true;
  detect_button().call({"invoke"});
  held.release();
  ASSERT_TRUE(pump_until([&] { return !app->listing_devices(); }, 10));
  ASSERT_EQ(dialogs_of("error").size(), 1u);
  EXPECT_EQ(dialogs_of("error")[0].title, "Fehler");
  EXPECT_EQ(dialogs_of("error")[0].text, "diskutil antwortet nicht");
  EXPECT_EQ(entries(), std::vector<std::string>{"/dev/sdc  [2 GB]"});
  EXPECT_EQ(app->source_shown().paths.size(), 1u);
  EXPECT_EQ(app->status_text(), status);
  EXPECT_TRUE(detect_button().enabled());
}

}  // namespace
}  // namespace pixelfund::app::testing
