// Writes pictures of the window for a reviewer to look at (an artefact, not
// an assertion): window.png (the window after a drive listing with a few
// rows in the list) and types_dialog.png (the file-type dialog), in the build
// folder (PIXELFUND_BINARY_DIR, else the one above the test program).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/programs.h"
#include "tests/ui/window_support.h"
#include "ui/fonts.h"

namespace pixelfund::ui::testing {
namespace {

using tk::Obj;

std::string out_dir() {
  const char* d = std::getenv("PIXELFUND_BINARY_DIR");
  if (d && *d) return d;
  // Run by hand: beside the test program, never in the source tree.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

void shoot(const std::string& file) {
  std::string import = pixelfund::testing::find_program("import");
  if (import.empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  std::string out;
  int rc = pixelfund::testing::run_program({import, "-window", "root", file}, &out);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(WindowTest, ScreenshotOfTheWindow) {
  devices = {{"/dev/sdb  [14.9 GB · USB · SD-Karte · FAT32 · „Urlaub 2024“]", "/dev/sdb"},
             {"/dev/sdb1  [14.9 GB · Partition · FAT32 · /media/karte]", "/dev/sdb1"}};
  lock_font = system_font_has(LOCK_GLYPH);  // as this system draws it
  build();
  call({"wm", "geometry", ".", "+0+0"});
  detect();
  const std::vector<std::vector<std::string>> rows = {
      {"0", "carved_000000100000.jpg", "JPG", "Ja", "2023-07-14 18:05:09", "Deep Scan",
       "3.2 MB", "Offset 1.048.576 Bytes", "Vollständig"},
      {"1", "carved_0000004A2000.cr2", "CR2", "?", "", "Deep Scan", "24.1 MB",
       "Offset 4.857.856 Bytes", "Evtl. unvollständig"},
      {"2", "IMG_2041.HEIC", "HEIC", "Ja", "2024-08-02 09:12:44", "Dateisystem (FAT32)",
       "1.9 MB", "/DCIM/100APPLE/IMG_2041.HEIC", "Gut"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    app->tree.call({"insert", "", "end", "-id", std::to_string(i), "-values", Obj::list(rows[i])});
  }
  in->update();
  wait_ms(200);
  shoot(out_dir() + "/window.png");
}

TEST_F(WindowTest, ScreenshotOfTheTypesDialog) {
  build();
  app->_open_types_dialog();
  call({"wm", "geometry", app->types_dialog().path(), "+40+40"});
  in->update();
  wait_ms(200);
  shoot(out_dir() + "/types_dialog.png");
}

}  // namespace
}  // namespace pixelfund::ui::testing
