// Pictures of a window as the X server shows it, taken with ImageMagick's
// `import`, and what they show: where text has been drawn, and whether the
// result list's rows show their values whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/programs.h"
#include "ui/tk.h"

namespace pixelfund::ui::testing {

// A picture of the window `window` (with everything drawn in it), written to
// `file` and read back as a Tk photo image. ok() is false when `import`
// failed; the failure is reported.
class Shot {
 public:
  Shot(tk::Interp& in, const std::string& import, const std::string& window,
       const std::string& file)
      : in_(in), window_(window) {
    std::string log;
    const std::string id = in.call({"winfo", "id", window}).str();
    const int rc = pixelfund::testing::run_program({import, "-window", id, file}, &log);
    EXPECT_EQ(rc, 0) << log;
    if (rc != 0) return;
    photo_ = in.call({"image", "create", "photo", "-file", file}).str();
  }
  ~Shot() {
    if (!photo_.empty()) in_.call({"image", "delete", photo_});
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  bool ok() const { return !photo_.empty(); }
  const std::string& photo() const { return photo_; }

  // Where the widget `path` stands within the window.
  std::pair<int, int> offset_of(const std::string& path) const {
    auto root_pos = [&](const std::string& p, const char* which) {
      return static_cast<int>(in_.call({"winfo", which, p}).to_int());
    };
    return {root_pos(path, "rootx") - root_pos(window_, "rootx"),
            root_pos(path, "rooty") - root_pos(window_, "rooty")};
  }

  // The first and the last column of the rectangle (x, y, w, h, within the
  // window) that hold ink: a pixel whose colour differs from the
  // rectangle's most common colour by more than kInk in a channel. None
  // when there is no ink, or the rectangle is empty or off the picture.
  std::optional<std::pair<int, int>> ink(int x, int y, int w, int h) const {
    const int pw = static_cast<int>(in_.call({"image", "width", photo_}).to_int());
    const int ph = static_cast<int>(in_.call({"image", "height", photo_}).to_int());
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > pw || y + h > ph) return std::nullopt;
    std::vector<std::vector<std::string>> rows;
    for (const tk::Obj& row :
         in_.call({photo_, "data", "-from", x, y, x + w, y + h}).elements()) {
      rows.push_back(row.strings());
    }
    std::map<std::string, int> count;
    for (const auto& row : rows) {
      for (const auto& px : row) ++count[px];
    }
    std::string ground;
    int most = 0;
    for (const auto& [colour, n] : count) {
      if (n > most) {
        most = n;
        ground = colour;
      }
    }
    const Rgb bg = rgb(ground);
    std::optional<std::pair<int, int>> out;
    for (const auto& row : rows) {
      for (int c = 0; c < static_cast<int>(row.size()); ++c) {
        const Rgb p = rgb(row[static_cast<std::size_t>(c)]);
        const bool inked = std::abs(p.r - bg.r) > kInk || std::abs(p.g - bg.g) > kInk ||
                           std::abs(p.b - bg.b) > kInk;
        if (!inked) continue;
        if (!out) out = std::make_pair(c, c);
        out->first = std::min(out->first, c);
        out->second = std::max(out->second, c);
      }
    }
    return out;
  }

 private:
  static constexpr int kInk = 96;
  struct Rgb {
    int r = 0, g = 0, b = 0;
  };
  // "#rrggbb".
  static Rgb rgb(const std::string& s) {
    if (s.size() != 7 || s[0] != '#') return {};
    auto part = [&](int i) { return static_cast<int>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16)); };
    return {part(1), part(3), part(5)};
  }

  tk::Interp& in_;
  std::string window_;
  std::string photo_;
};

// The width in pixels of the ink of `text` drawn in `font`, give or take
// the room beside its first and last glyph.
inline bool ink_fits_text(tk::Interp& in, const tk::Obj& font, const std::string& text, int ink_w) {
  const int m = static_cast<int>(in.call({"font", "measure", font, text}).to_int());
  return ink_w >= m - 5 && ink_w <= m + 2;
}

// Expects row `id` of the tree view `tree` to show `values` on `shot`, one
// per column as far as the list shows it: the ink in each cell is as wide
// as its value drawn in the list's font, or, for a value wider than its
// column, runs to the column's edge; an empty value leaves its cell blank.
inline void expect_row_shows(tk::Interp& in, const Shot& shot, const std::string& tree,
                             const std::string& id, const std::vector<std::string>& values) {
  tk::Obj font = in.call({"ttk::style", "lookup", "Treeview", "-font"});
  if (font.str().empty()) font = tk::Obj("TkDefaultFont");
  const std::vector<std::string> cols = in.call({tree, "cget", "-columns"}).strings();
  ASSERT_EQ(cols.size(), values.size());
  const auto [tx, ty] = shot.offset_of(tree);
  // The list shows its cells up to its right edge (inside its border); a
  // list narrower than its columns scrolls sideways.
  const int shown_w = static_cast<int>(in.call({"winfo", "width", tree}).to_int()) - 2;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    SCOPED_TRACE("row " + id + ", column " + cols[c] + ": \"" + values[c] + "\"");
    const std::vector<tk::Obj> box = in.call({tree, "bbox", id, cols[c]}).elements();
    ASSERT_EQ(box.size(), 4u) << "the row is not on the screen";
    // Two pixels in from every side: a focus ring may run along the row's
    // edges.
    const int left = static_cast<int>(box[0].to_int()) + 2;
    const int right = std::min(static_cast<int>(box[0].to_int() + box[2].to_int()), shown_w) - 2;
    if (right - left < 12) continue;  // scrolled out of sight
    const int x = tx + left;
    const int y = ty + static_cast<int>(box[1].to_int()) + 2;
    const int w = right - left;
    const int h = static_cast<int>(box[3].to_int()) - 4;
    const auto ink = shot.ink(x, y, w, h);
    if (values[c].empty()) {
      EXPECT_FALSE(ink.has_value());
      continue;
    }
    ASSERT_TRUE(ink.has_value()) << "nothing drawn in the cell";
    const int ink_w = ink->second - ink->first + 1;
    if (ink_fits_text(in, font, values[c], ink_w)) continue;
    // A value wider than its column is cut at the column's edge (inside the
    // cell's padding), or at the list's edge.
    const int m = static_cast<int>(in.call({"font", "measure", font, values[c]}).to_int());
    EXPECT_TRUE(ink_w < m && ink->second >= w - 8)
        << "ink " << ink_w << " px wide up to " << ink->second << " of " << w << ", the text " << m
        << " px";
  }
}

}  // namespace pixelfund::ui::testing
