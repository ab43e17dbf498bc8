// The workflow without Tk: this test program links the workflow's library
// and not the window's, and runs a scan and a recovery on the fake window.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/fake_window.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::app::testing {
namespace {

namespace fs = std::filesystem;

class WorkflowWithoutTk : public FakeWindowTest {};

TEST_F(WorkflowWithoutTk, ScansAMediumAndSavesItsFindsOnTheFakeWindow) {
  // Two pictures between random filler.
  std::vector<Bytes> pics;
  // Different seeds give two different pictures, so the byte comparisons at the end also notice
  // finds saved under each other's names.
  for (std::uint64_t seed : {3u, 4u}) {
    tools::SyntheticJpeg spec;
    spec.entropy_size = 20000;
    spec.seed = seed;
    pics.push_back(tools::synthetic_jpeg(spec));
  }
  const std::string medium = tmp.file("card.img");
  tools::MediumSpec spec;
  spec.size = 4 * MB;
  spec.filler = tools::Filler::random;
  spec.seed = 9;
  spec.files.push_back({1 * MB, pics[0], -1, "jpg"});
  // The extra 512 bytes put this picture off the round megabyte; its saved name below must carry
  // that offset.
  spec.files.push_back({2 * MB + 512, pics[1], -1, "jpg"});
  tools::write_medium(medium, spec);
  const std::string dest = tmp.file("Sicherung");
  fs::create_directory(dest);

  build();
  // Set after build(), which makes the window, and before the scan, so that no size limit hides
  // these small pictures of about 20 kB.
  win->min_size = 0;
  scan_and_wait(medium);
  ASSERT_EQ(session->items().size(), 2u);
  EXPECT_EQ(win->rows, (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(win->busy);
  EXPECT_DOUBLE_EQ(win->progress, 100.0);
  ASSERT_EQ(dialogs_of("info").size(), 1u);
  EXPECT_EQ(dialogs_of("info")[0].title, "Scan beendet");

  dialog_calls.clear();
  // Queued before recover_all(), because the fake dialogs take the destination folder from here
  // when asked.
  file_answers.push_back(dest);
  flow->recover_all();
  ASSERT_TRUE(pump_until([&] { return !session->busy(); }, 60));
  EXPECT_EQ(win->status, "2 Dateien gespeichert in:");
  // The name holds the find's offset as twelve hex digits: 1 MB is 0x100000, and 2 MB + 512 is
  // 0x200200.
  EXPECT_EQ(pixelfund::testing::read_file(dest + "/JPG/carved_000000100000.jpg"), pics[0]);
  EXPECT_EQ(pixelfund::testing::read_file(dest + "/JPG/carved_000000200200.jpg"), pics[1]);
}

}  // namespace
}  // namespace pixelfund::app::testing
