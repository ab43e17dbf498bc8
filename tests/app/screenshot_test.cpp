// Pictures of the window after a real deep scan, with a find selected and its
// preview shown, at the smallest size (1080 × 620), at the opening size
// (1400 × 740) and as large as the screen: scan_window_WxH.png in the build
// folder (PIXELFUND_BINARY_DIR, else the one above the test program), for a
// reviewer to look at. On the pictures the list shows at least eight finds
// in its first rows, the preview box shows the whole picture (its corners
// and its middle are on screen as Tk holds them), at least 200 pixels on its
// shorter side, and the caption's first line stands right under it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imaging/decode.h"
#include "tests/app/workflow_support.h"
#include "tests/support/programs.h"
#include "tests/ui/screen_shot.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"
#include "ui/result_texts.h"

namespace pixelfund::app::testing {
namespace {

std::string out_dir() {
  const char* d = std::getenv("PIXELFUND_BINARY_DIR");
  if (d && *d) return d;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

// A beach: sky above, sand below, a dark frame one twentieth wide (so that a
// cut edge would show).
Picture scene(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  const int rim = w / 20;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      const bool sky = y < h / 2;
      const bool frame = x < rim || y < rim || x >= w - rim || y >= h - rim;
      px[0] = static_cast<std::uint8_t>(frame ? 150 : sky ? 90 + y / 8 : 230 - y / 12);
      px[1] = static_cast<std::uint8_t>(frame ? 30 : sky ? 160 + y / 10 : 200 - y / 10);
      px[2] = static_cast<std::uint8_t>(frame ? 40 : sky ? 235 : 120 + x / 40);
    }
  }
  return p;
}

// The colour of one pixel of a Tk photo image.
std::vector<long long> pixel(ui::tk::Interp& in, const std::string& photo, long long x, long long y) {
  std::vector<long long> rgb;
  for (const auto& v : in.call({photo, "get", x, y}).elements()) rgb.push_back(v.to_int());
  return rgb;
}

// Equal colours, give or take what a neighbouring pixel of a smooth area
// differs by.
bool near(const std::vector<long long>& a, const std::vector<long long>& b) {
  if (a.size() != 3 || b.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::llabs(a[i] - b[i]) > 12) return false;
  }
  return true;
}

std::string text(const std::vector<long long>& rgb) {
  std::string out;
  for (long long v : rgb) out += std::to_string(v) + " ";
  return out;
}

TEST_F(WorkflowTest, ScreenshotsOfTheWindowAfterAScanShowTheWholePreview) {
  const std::string import = pixelfund::testing::find_program("import");
  if (import.empty()) GTEST_SKIP() << "ImageMagick's import is not installed";
  tools::MediumSpec spec;
  spec.size = 32 * MB;
  spec.filler = tools::Filler::random;
  Bytes beach = tools::insert_segments(encode_jpeg(scene(1600, 1200)),
                                       tools::exif_segment("2024:08:02 09:12:44"));
  std::int64_t off = 1 * MB;
  for (int i = 0; i < 10; ++i) {
    spec.files.push_back({off, i % 2 ? encode_png(scene(400, 300)) : beach, -1, "pic"});
    off += 2 * MB + i * 65536;
  }
  const std::string medium = tmp.file("Urlaub.img");
  tools::write_medium(medium, spec);
  build();
  in->call({"wm", "geometry", ".", "+0+0"});
  app->set_min_kb("0");
  choose(medium);
  scan_and_wait();
  ASSERT_EQ(session->items().size(), 10u);
  app->select_rows({"0"});
  app->focus_row("0");

  struct Size {
    int w, h;
  };
  const Size screen{static_cast<int>(in->call({"winfo", "screenwidth", "."}).to_int()),
                    static_cast<int>(in->call({"winfo", "screenheight", "."}).to_int())};
  for (const Size& s : {Size{1080, 620}, Size{1400, 740}, screen}) {
    const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h);
    SCOPED_TRACE(name);
    in->call({"wm", "geometry", ".", name + "+0+0"});
    in->update();
    app->_on_select();
    // The picture made for the box this size leaves: it fits the box and
    // fills it on one side.
    ASSERT_TRUE(pump_until(
        [&] {
          if (!app->preview_shown().picture || app->preview_shown().pending) return false;
          const PreviewBox box = app->preview_box();
          const int w = app->preview_shown().picture_width, h = app->preview_shown().picture_height;
          return w <= box.width && h <= box.height && (w == box.width || h == box.height);
        },
        20));
    wait_ms(200);
    ui::testing::Shot shot_of(*in, import, ".", out_dir() + "/scan_window_" + name + ".png");
    ASSERT_TRUE(shot_of.ok());
    // The list shows its first eight rows whole, each with its find.
    const long long tree_h = in->call({"winfo", "height", result_list().path()}).to_int();
    for (int r = 0; r < 8; ++r) {
      const std::string id = std::to_string(r);
      std::vector<ui::tk::Obj> row_box = result_list().call({"bbox", id}).elements();
      ASSERT_EQ(row_box.size(), 4u) << "row " << r << " is not on the screen";
      EXPECT_LE(row_box[1].to_int() + row_box[3].to_int(), tree_h) << "row " << r << " is cut";
      ui::testing::expect_row_shows(*in, shot_of, result_list().path(), id, ui::row_values(*session->items()[r], r));
    }

    // The shot's pixels at the picture's corners and middle are the
    // picture's own.
    const std::string shot = shot_of.photo();
    const std::string photo = app->preview_shown().image;
    const std::string box = ".paned.preview.box";
    const long long pw = app->preview_shown().picture_width;
    const long long ph = app->preview_shown().picture_height;
    // The picture stands in the middle of the box.
    const long long x0 = in->call({"winfo", "rootx", box}).to_int() -
                         in->call({"winfo", "rootx", "."}).to_int() +
                         (in->call({"winfo", "width", box}).to_int() - pw) / 2;
    const long long y0 = in->call({"winfo", "rooty", box}).to_int() -
                         in->call({"winfo", "rooty", "."}).to_int() +
                         (in->call({"winfo", "height", box}).to_int() - ph) / 2;
    for (auto [x, y] : std::vector<std::pair<long long, long long>>{
             {1, 1}, {pw - 2, 1}, {1, ph - 2}, {pw - 2, ph - 2}, {pw / 2, ph / 2}}) {
      const auto on_screen = pixel(*in, shot, x0 + x, y0 + y);
      const auto held = pixel(*in, photo, x, y);
      EXPECT_TRUE(near(on_screen, held)) << x << "," << y << ": " << text(on_screen) << "/ " << text(held);
    }
    // The 4:3 picture gets at least 200 pixels on its shorter side.
    EXPECT_GE(std::min(pw, ph), 200) << pw << "x" << ph;
    // The caption's first line (the find's name) is drawn right under the
    // picture: its first line of ink lies within a few pixels below it.
    const std::string info = ".paned.preview.info";
    const auto [ix, iy] = shot_of.offset_of(info);
    const int iw = static_cast<int>(in->call({"winfo", "width", info}).to_int());
    int first_ink = -1;
    for (int y = iy; y < iy + 40 && first_ink < 0; ++y) {
      if (shot_of.ink(ix, y, iw, 1)) first_ink = y;
    }
    ASSERT_GE(first_ink, 0) << "no caption under the picture";
    EXPECT_LE(first_ink - (y0 + ph), 16) << "the caption stands " << first_ink - (y0 + ph)
                                         << " px below the picture";
  }
}

}  // namespace
}  // namespace pixelfund::app::testing
