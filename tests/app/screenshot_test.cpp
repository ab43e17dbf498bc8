// Writes a picture of the window after a real deep scan, with a find
// selected and its preview shown, for a reviewer to look at (an artefact,
// not an assertion): scan_window.png in the build folder
// (PIXELFUND_BINARY_DIR, else the one above the test program).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imaging/decode.h"
#include "tests/app/workflow_support.h"
#include "tests/support/programs.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"

namespace pixelfund::app::testing {
namespace {

std::string out_dir() {
  const char* d = std::getenv("PIXELFUND_BINARY_DIR");
  if (d && *d) return d;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

Picture scene(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      const bool sky = y < h / 2;
      px[0] = static_cast<std::uint8_t>(sky ? 90 + y / 8 : 230 - y / 12);
      px[1] = static_cast<std::uint8_t>(sky ? 160 + y / 10 : 200 - y / 10);
      px[2] = static_cast<std::uint8_t>(sky ? 235 : 120 + x / 40);
    }
  }
  return p;
}

TEST_F(WorkflowTest, ScreenshotOfTheWindowAfterAScan) {
  const std::string import = pixelfund::testing::find_program("import");
  if (import.empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  tools::MediumSpec spec;
  spec.size = 32 * MB;
  spec.filler = tools::Filler::random;
  Bytes beach = tools::insert_segments(encode_jpeg(scene(1600, 1200)),
                                       tools::exif_segment("2024:08:02 09:12:44"));
  std::int64_t off = 1 * MB;
  for (int i = 0; i < 6; ++i) {
    spec.files.push_back({off, i % 2 ? encode_png(scene(400, 300)) : beach, -1, "pic"});
    off += 4 * MB + i * 65536;
  }
  const std::string medium = tmp.file("Urlaub.img");
  tools::write_medium(medium, spec);
  build();
  in->call({"wm", "geometry", ".", "+0+0"});
  app->min_kb->set("0");
  choose(medium);
  scan_and_wait();
  ASSERT_FALSE(app->items.empty());
  app->tree.call({"selection", "set", "0"});
  app->tree.call({"focus", "0"});
  ASSERT_TRUE(pump_until([&] { return app->_preview_photo.has_value(); }, 20));
  wait_ms(200);
  std::string log;
  EXPECT_EQ(pixelfund::testing::run_program({import, "-window", "root", out_dir() + "/scan_window.png"}, &log), 0)
      << log;
}

}  // namespace
}  // namespace pixelfund::app::testing
