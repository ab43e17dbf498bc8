// Pictures of the window as the X server shows it, written for a reviewer to
// look at and checked for what they show: window.png (the window after a
// drive listing, with three finds in the list: each row shows its find's
// values whole) and types_dialog.png (the file-type dialog: every type's
// label whole beside its check box), in the build folder
// (PIXELFUND_BINARY_DIR, else the one above the test program).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/programs.h"
#include "tests/ui/screen_shot.h"
#include "tests/ui/window_support.h"
#include "ui/fonts.h"
#include "ui/result_texts.h"

namespace pixelfund::ui::testing {
namespace {

using tk::Obj;

std::string out_dir() {
  const char* d = std::getenv("PIXELFUND_BINARY_DIR");
  if (d && *d) return d;
  // Run by hand: beside the test program, never in the source tree.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

TEST_F(WindowTest, ScreenshotOfTheWindowShowsEachFindInItsRow) {
  const std::string import = pixelfund::testing::find_program("import");
  if (import.empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  devices = {{"/dev/sdb  [14.9 GB · USB · SD-Karte · FAT32 · „Urlaub 2024“]", "/dev/sdb"},
             {"/dev/sdb1  [14.9 GB · Partition · FAT32 · /media/karte]", "/dev/sdb1"}};
  lock_font = system_font_has(LOCK_GLYPH);  // as this system draws it
  build();
  call({"wm", "geometry", ".", "+0+0"});
  detect();
  // Finds whose rows differ in every column's width, the first one a
  // filesystem find (a short name) before two deep-scan finds.
  FoundItem fs;
  fs.method = FindMethod::fs;
  fs.name = "IMG_2041.HEIC";
  fs.path = "/DCIM/100APPLE/IMG_2041.HEIC";
  fs.fsname = "FAT32";
  fs.size = 1992294;
  fs.ext = "heic";
  fs.status = FindStatus::fs_good;
  fs.deleted = true;
  fs.taken = "2024-08-02_09-12-44";
  FoundItem jpg = FoundItem::carved(1048576, 3355443, "jpg", FindStatus::ok);
  jpg.deleted = false;
  jpg.taken = "2023-07-14_18-05-09";
  FoundItem cr2 = FoundItem::carved(4857856, 25270681, "cr2", FindStatus::partial);
  app->set_option(Option::only_deleted, false);
  for (const FoundItem& f : {fs, jpg, cr2}) add_find(f);
  in->update();
  wait_ms(200);

  Shot shot(*in, import, ".", out_dir() + "/window.png");
  ASSERT_TRUE(shot.ok());
  ASSERT_EQ(app->shown().row_ids(), (std::vector<std::string>{"0", "1", "2"}));
  const ItemList& items = session->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    expect_row_shows(*in, shot, result_list().path(), std::to_string(i),
                     row_values(*items[i], static_cast<std::int64_t>(i)));
  }
  // The first row is the first find's.
  EXPECT_EQ(row_values(*items[0], 0)[1], "IMG_2041.HEIC");
}

TEST_F(WindowTest, ScreenshotOfTheTypesDialogShowsEveryLabelWhole) {
  const std::string import = pixelfund::testing::find_program("import");
  if (import.empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  build();
  app->_open_types_dialog();
  const std::string dlg = app->types_dialog().path();
  call({"wm", "geometry", dlg, "+40+40"});
  in->update();
  wait_ms(200);

  Shot shot(*in, import, dlg, out_dir() + "/types_dialog.png");
  ASSERT_TRUE(shot.ok());
  // Every check box shows its indicator and its whole label: the ink of a
  // box is its label's width and the same room for the indicator in each.
  std::vector<int> beside;
  for (const char* box : {"box0", "box1"}) {
    const std::string frame = dlg + ".f." + box;
    for (const std::string& child : call({"winfo", "children", frame}).strings()) {
      if (str({"winfo", "class", child}) != "TCheckbutton") continue;
      const std::string label = str({child, "cget", "-text"});
      SCOPED_TRACE(label);
      const auto [x, y] = shot.offset_of(child);
      const auto ink = shot.ink(x, y, static_cast<int>(num({"winfo", "width", child})),
                                static_cast<int>(num({"winfo", "height", child})));
      ASSERT_TRUE(ink.has_value()) << "nothing drawn";
      const int ink_w = ink->second - ink->first + 1;
      beside.push_back(ink_w - static_cast<int>(num({"font", "measure", "TkDefaultFont", label})));
    }
  }
  ASSERT_EQ(beside.size(), 23u);  // every photo and RAW type
  const auto [lo, hi] = std::minmax_element(beside.begin(), beside.end());
  EXPECT_GE(*lo, 8) << "no indicator beside a label";
  EXPECT_LE(*hi - *lo, 6) << "a label is cut or drawn apart from its box";
}

}  // namespace
}  // namespace pixelfund::ui::testing
