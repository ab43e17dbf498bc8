// The main window as the constructor leaves it: title, size, header, the
// options, the result list's columns, the preview box, start states and the
// commands wired to each control.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/ui/window_support.h"
#include "ui/fonts.h"
#include "ui/tk_dialogs.h"

namespace pixelfund::ui::testing {
namespace {

using tk::Obj;

std::vector<std::string> strings(const Obj& o) { return o.strings(); }

TEST_F(WindowTest, TitleGeometryAndMinimumSize) {
  build();
  EXPECT_EQ(str({"wm", "title", "."}), "Pixelfund (Dateisystem-Scan & Deep Scan)");
  EXPECT_EQ(num({"winfo", "width", "."}), 1400);
  EXPECT_EQ(num({"winfo", "height", "."}), 740);
  EXPECT_EQ(str({"wm", "minsize", "."}), "1080 620");
  call({"wm", "geometry", ".", "700x400"});
  in->update();
  EXPECT_EQ(num({"winfo", "width", "."}), 1080);
  EXPECT_EQ(num({"winfo", "height", "."}), 620);
}

TEST_F(WindowTest, ResultListColumnsHeadingsAndAnchors) {
  build();
  struct Col {
    const char* id;
    bool stretch;
    const char* anchor;
  };
  const std::vector<Col> cols = {
      {"#", false, "center"},      {"Name", true, "w"},     {"Typ", false, "center"},
      {"Gelöscht", false, "center"}, {"Aufnahme", false, "w"}, {"Methode", false, "w"},
      {"Größe", false, "w"},       {"Info", true, "w"},     {"Zustand", false, "w"}};
  std::vector<std::string> ids;
  for (const auto& c : cols) ids.push_back(c.id);
  EXPECT_EQ(strings(result_list().cget("-columns")), ids);
  EXPECT_EQ(result_list().cget("-show").str(), "headings");
  EXPECT_EQ(result_list().cget("-selectmode").str(), "extended");
  EXPECT_EQ(result_list().cget("-height").to_int(), 12);
  for (const auto& c : cols) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(result_list().call({"heading", c.id, "-text"}).str(), c.id);
    // A column the user or a narrow window narrows keeps 40 pixels.
    EXPECT_EQ(result_list().call({"column", c.id, "-minwidth"}).to_int(), 40);
    EXPECT_EQ(result_list().call({"column", c.id, "-anchor"}).str(), c.anchor);
  }
  // Name and Info stretch where the list has room for every column; in a
  // list narrower than its columns none does (it scrolls sideways, each
  // column at its own width).
  auto stretch_of = [&](const char* id) { return result_list().call({"column", id, "-stretch"}).to_bool(); };
  for (const char* size : {"1900x1000", "1080x620"}) {
    SCOPED_TRACE(size);
    call({"wm", "geometry", ".", size});
    in->update();
    const bool room = std::string(size) == "1900x1000";
    for (const auto& c : cols) EXPECT_EQ(stretch_of(c.id), room && c.stretch) << c.id;
  }
  call({"wm", "geometry", ".", "1400x740"});
  in->update();
  // Widening the window widens only "Name" and "Info"; the preview keeps
  // its width.
  std::vector<long long> before;
  for (const auto& c : cols) before.push_back(result_list().call({"column", c.id, "-width"}).to_int());
  long long prev_w = num({"winfo", "width", ".paned.preview"});
  call({"wm", "geometry", ".", "1700x740"});
  in->update();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    long long now = result_list().call({"column", cols[i].id, "-width"}).to_int();
    if (cols[i].stretch) {
      EXPECT_GT(now, before[i]) << cols[i].id;
    } else {
      EXPECT_EQ(now, before[i]) << cols[i].id;
    }
  }
  EXPECT_EQ(num({"winfo", "width", ".paned.preview"}), prev_w);
  EXPECT_GT(num({"winfo", "width", ".paned.list"}), 600);
}

// At the opening size every column has its own width, 50/210/55/70/140/
// 110/80/220/115 pixels, except a column of values of fixed form (date,
// size, state, type, deleted) whose widest value measures wider in the
// list's font: that one is as wide as the value needs, and no wider. The two
// stretching columns start at their own widths, which show a deep-scan
// find's name and offset whole. At the minimum width the list scrolls sideways and, scrolled to the right, shows
// its last column whole.
TEST_F(WindowTest, ColumnsKeepTheirWidthsUnlessAValueOfFixedFormNeedsMore) {
  build();
  std::vector<std::string> states;
  for (const StatusRow& row : STATUS_TEXT) states.emplace_back(row.label);
  struct Col {
    std::string id;
    long long width;
    std::vector<std::string> fixed;  // values of fixed form
  };
  const std::vector<Col> cols = {
      {"#", 50, {}},
      {"Name", 210, {}},
      {"Typ", 55, {"JPEG", "HEIC", "TIFF", "AVIF", "JFIF", "HEIF"}},
      {"Gelöscht", 70, {"Ja", "Nein", "?"}},
      {"Aufnahme", 140, {"2023-07-14 18:05:09", "2000-08-08 08:08:08"}},
      {"Methode", 110, {}},
      {"Größe", 80, {"1023.9 MB", "1000.0 KB", "1023 B", "1024.0 GB"}},
      {"Info", 220, {}},
      {"Zustand", 115, states},
  };
  // Tk draws a cell's text 4 pixels in from either edge.
  constexpr long long kPad = 8;
  auto measure = [&](const std::string& t) {
    return num({"font", "measure", call({"ttk::style", "lookup", "Treeview", "-font"}), t});
  };
  auto width_of = [&](const std::string& id) {
    return result_list().call({"column", id, "-width"}).to_int();
  };
  ASSERT_EQ(strings(result_list().cget("-columns")).size(), cols.size());
  std::vector<std::string> longest;
  bool widened = false;
  long long sum = 0;
  for (const Col& c : cols) {
    SCOPED_TRACE(c.id);
    sum += width_of(c.id);
    longest.push_back(c.fixed.empty() ? c.id : c.fixed.front());
    long long need = 0;
    for (const auto& v : c.fixed) {
      if (measure(v) + kPad > need) {
        need = measure(v) + kPad;
        longest.back() = v;
      }
    }
    if (c.id == "Name" || c.id == "Info") continue;
    if (need <= c.width) {
      EXPECT_EQ(width_of(c.id), c.width);
    } else {
      widened = true;
      EXPECT_GE(width_of(c.id), need);
      EXPECT_LE(width_of(c.id), need + 6);
    }
  }
  // A method such as "Dateisystem (FAT32)" measures wider than its column
  // here, and the column keeps its width all the same.
  EXPECT_GT(measure("Dateisystem (FAT32)") + kPad, 110);
  EXPECT_EQ(width_of("Methode"), 110);
  // In this font the capture date needs more than its column's width.
  EXPECT_TRUE(widened);
  // The stretching columns keep their own widths too: the list, narrower
  // than its columns here, scrolls sideways for the rest.
  EXPECT_EQ(width_of("Name"), 210);
  EXPECT_EQ(width_of("Info"), 220);
  EXPECT_GE(width_of("Name"), measure("carved_000000100000.jpg") + kPad);
  EXPECT_GE(width_of("Info"), measure("Offset 369.664.000 Bytes") + kPad);
  if (sum > num({"winfo", "width", result_list().path()})) {
    EXPECT_LT(result_list().call({"xview"}).elements().at(1).to_double(), 1.0);
  }
  result_list().call({"insert", "", "end", "-id", "0", "-values", Obj::list(longest)});
  // Narrow, wide and narrow again: the stretching columns grow with a wide
  // list and come back to their own widths in a narrow one, which scrolls
  // sideways (Tk alone would narrow them to their minimum of 40 pixels).
  for (const char* size : {"1080x620", "1900x1000", "1080x620"}) {
    SCOPED_TRACE(size);
    call({"wm", "geometry", ".", size});
    in->update();
    const bool narrow = std::string(size) == "1080x620";
    if (narrow) {
      EXPECT_LT(result_list().call({"xview"}).elements().at(1).to_double(), 1.0);
      EXPECT_EQ(width_of("Name"), 210);
      EXPECT_EQ(width_of("Info"), 220);
    } else {
      EXPECT_GE(width_of("Name"), 210);
      EXPECT_GE(width_of("Info"), 220);
    }
    EXPECT_EQ(width_of("Methode"), 110);
  }
  result_list().call({"xview", "moveto", 1.0});
  in->update();
  std::vector<Obj> cell = result_list().call({"bbox", "0", "Zustand"}).elements();
  ASSERT_EQ(cell.size(), 4u);
  EXPECT_LE(cell[0].to_int() + cell[2].to_int(), num({"winfo", "width", result_list().path()}));
  EXPECT_GE(cell[2].to_int(), measure(longest.back()) + kPad);
}

// Every button, field, check box and radio button of the window lies inside
// the window and inside each frame that holds it, and has the room it asks
// for, at the smallest size and larger ones: nothing is cut off.
TEST_F(WindowTest, EveryControlIsWholeAtTheMinimumSizeAndLarger) {
  struct Case {
    bool tsk;  // without The Sleuth Kit the filesystem option's text is longest
    const char* size;
  };
  // One window made smaller and larger again, then one without The Sleuth
  // Kit.
  for (const Case& c : std::vector<Case>{{true, "1080x620"}, {true, "1400x740"},
                                         {true, "1230x700"}, {true, "1080x620"},
                                         {false, "1080x620"}}) {
    SCOPED_TRACE(std::string(c.size) + (c.tsk ? "" : " without The Sleuth Kit"));
    if (!app || tsk_loaded != c.tsk) {
      app.reset();
      in.reset();
      tsk_loaded = c.tsk;
      build();
    }
    call({"wm", "geometry", ".", c.size});
    in->update();
    struct Box {
      long long x, y, w, h;
    };
    auto box = [&](const std::string& p) {
      return Box{num({"winfo", "rootx", p}), num({"winfo", "rooty", p}), num({"winfo", "width", p}),
                 num({"winfo", "height", p})};
    };
    const std::set<std::string> controls = {"TButton", "TCheckbutton", "TRadiobutton",
                                            "TCombobox", "TSpinbox", "TEntry", "Button"};
    std::vector<std::string> todo = {"."};
    int checked = 0;
    while (!todo.empty()) {
      const std::string p = todo.back();
      todo.pop_back();
      for (const auto& ch : strings(call({"winfo", "children", p}))) {
        if (str({"winfo", "toplevel", ch}) == ".") todo.push_back(ch);
      }
      if (!controls.count(str({"winfo", "class", p}))) continue;
      SCOPED_TRACE(p);
      ASSERT_TRUE(call({"winfo", "ismapped", p}).to_bool());
      ++checked;
      const Box b = box(p);
      // The source chooser fills what the buttons beside it leave, and
      // scrolls its text.
      if (str({"winfo", "class", p}) == "TCombobox") {
        EXPECT_GE(b.w, num({"winfo", "reqwidth", p}) / 2);
      } else {
        EXPECT_GE(b.w, num({"winfo", "reqwidth", p}));
      }
      EXPECT_GE(b.h, num({"winfo", "reqheight", p}));
      for (std::string a = str({"winfo", "parent", p}); !a.empty();
           a = a == "." ? "" : str({"winfo", "parent", a})) {
        const Box o = box(a);
        EXPECT_GE(b.x, o.x) << a;
        EXPECT_GE(b.y, o.y) << a;
        EXPECT_LE(b.x + b.w, o.x + o.w) << a;
        EXPECT_LE(b.y + b.h, o.y + o.h) << a;
      }
    }
    // Header, source, options (11) and recovery row.
    EXPECT_GE(checked, 16);
  }
}

TEST_F(WindowTest, ResultListFrameKeepsItsRequestedSize) {
  build();
  for (int i = 0; i < 200; ++i) {
    result_list().call({"insert", "", "end", "-id", std::to_string(i), "-values",
                    Obj::list({std::to_string(i), "carved_000000000000.jpg"})});
  }
  in->update();
  EXPECT_EQ(num({"winfo", "reqwidth", ".paned.list"}), 600);
  EXPECT_EQ(num({"winfo", "reqheight", ".paned.list"}), 320);
  EXPECT_FALSE(call({"grid", "propagate", ".paned.list"}).to_bool());
  EXPECT_EQ(str({"grid", "info", ".paned.list.tree"}).find("-sticky nesw") != std::string::npos,
            true);
}

// The two scroll bars follow the list's view, and dragging a bar's thumb
// moves the list along its own axis only.
TEST_F(WindowTest, ResultListScrollBarsShowAndMoveTheView) {
  build();
  // At the smallest width, where the columns are more than the list shows.
  call({"wm", "geometry", ".", "1080x620"});
  for (int i = 0; i < 300; ++i) {
    result_list().call({"insert", "", "end", "-id", std::to_string(i), "-values",
                    Obj::list({std::to_string(i), "carved_000000000000.jpg"})});
  }
  in->update();
  const std::string vsb = ".paned.list.vsb";
  const std::string hsb = ".paned.list.hsb";
  auto view = [&](const char* axis) {
    std::vector<Obj> f = result_list().call({axis}).elements();
    return std::pair(f.at(0).to_double(), f.at(1).to_double());
  };
  auto bar = [&](const std::string& path) {
    std::vector<Obj> f = call({path, "get"}).elements();
    return std::pair(f.at(0).to_double(), f.at(1).to_double());
  };
  // 300 rows and nine columns are more than the list shows either way.
  ASSERT_LT(view("yview").second, 0.1);
  ASSERT_LT(view("xview").second, 1.0);

  // The list scrolled: each bar shows its own axis of the view.
  result_list().call({"yview", "scroll", 150, "units"});
  result_list().call({"xview", "moveto", 0.05});
  in->update();
  EXPECT_NEAR(view("yview").first, 0.5, 0.01);
  EXPECT_GT(view("xview").first, 0.0);
  EXPECT_EQ(bar(vsb), view("yview"));
  EXPECT_EQ(bar(hsb), view("xview"));

  // A thumb dragged with the mouse: press on it, move, release.
  auto drag = [&](const std::string& path, bool vertical, int by) {
    long long across = num({"winfo", vertical ? "width" : "height", path}) / 2;
    long long length = num({"winfo", vertical ? "height" : "width", path});
    long long at = -1;
    for (long long p = 0; p < length && at < 0; ++p) {
      Obj x = vertical ? Obj(across) : Obj(p);
      Obj y = vertical ? Obj(p) : Obj(across);
      if (call({path, "identify", x, y}).str().ends_with("thumb")) at = p + 2;
    }
    ASSERT_GE(at, 0) << path << ": no thumb";
    auto event = [&](const char* type, long long p) {
      call({"event", "generate", path, type, "-x", vertical ? across : p, "-y",
            vertical ? p : across});
    };
    event("<ButtonPress-1>", at);
    event("<B1-Motion>", at + by / 2);
    event("<B1-Motion>", at + by);
    event("<ButtonRelease-1>", at + by);
    in->update();
  };
  result_list().call({"yview", "moveto", 0});
  result_list().call({"xview", "moveto", 0});
  in->update();
  const double down = call({vsb, "delta", 0, 60}).to_double();
  ASSERT_GT(down, 0.1);
  drag(vsb, true, 60);
  EXPECT_NEAR(view("yview").first, down, 2.0 / 300);
  EXPECT_EQ(view("xview").first, 0.0);
  EXPECT_EQ(bar(vsb), view("yview"));

  const double right = call({hsb, "delta", 20, 0}).to_double();
  ASSERT_GT(right, 0.0);
  const double rows_first = view("yview").first;
  drag(hsb, false, 20);
  EXPECT_NEAR(view("xview").first, right, 0.01);
  EXPECT_EQ(view("yview").first, rows_first);
  EXPECT_EQ(bar(hsb), view("xview"));
}

TEST_F(WindowTest, StartStatesOfEveryControl) {
  build();
  EXPECT_FALSE(app->buttons().scan);
  EXPECT_FALSE(app->buttons().stop);
  EXPECT_FALSE(app->buttons().recover_selected);
  EXPECT_FALSE(app->buttons().recover_all);
  for (const char* p : {".src.detect", ".src.image", ".scan.types", ".opt.carve", ".opt.fs",
                        ".opt.photo", ".opt.raw", ".opt.only_deleted", ".opt.name_by_date",
                        ".opt.include_existing", ".opt.include_overwritten"}) {
    EXPECT_TRUE(w(p).enabled()) << p;
  }
  EXPECT_EQ(w(".scan.buttons.scan").cget("-text").str(), "Scan starten");
  EXPECT_EQ(w(".scan.buttons.stop").cget("-text").str(), "Abbrechen");
  EXPECT_EQ(w(".bottom.selected").cget("-text").str(), "Auswahl wiederherstellen…");
  EXPECT_EQ(w(".bottom.all").cget("-text").str(), "Alle wiederherstellen…");

  EXPECT_EQ(w(".src.combo").cget("-state").str(), "readonly");
  EXPECT_EQ(w(".src.combo").cget("-width").to_int(), 85);
  EXPECT_EQ(app->source_shown(), ShownSource{});

  const ShownOptions opts = app->options_shown();
  EXPECT_EQ(opts.mode, ScanMode::carve);
  EXPECT_TRUE(opts.photo);
  EXPECT_TRUE(opts.raw);
  EXPECT_TRUE(opts.only_deleted);
  EXPECT_TRUE(opts.name_by_date);
  EXPECT_TRUE(app->names_by_date());
  EXPECT_FALSE(opts.include_existing);
  EXPECT_FALSE(opts.include_overwritten);
  EXPECT_FALSE(app->scan_choice().include_overwritten);
  EXPECT_EQ(opts.min_kb, "8");
  EXPECT_EQ(str({".scan.size.spin", "get"}), "8");
  EXPECT_EQ(call({".scan.size.spin", "cget", "-from"}).to_double(), 0.0);
  EXPECT_EQ(call({".scan.size.spin", "cget", "-to"}).to_double(), 100000.0);
  EXPECT_EQ(num({".scan.size.spin", "cget", "-width"}), 7);
  EXPECT_EQ(str({".scan.size.label", "cget", "-text"}), "Mindestgröße (KB):");

  EXPECT_EQ(app->shown().progress_mode, "determinate");
  EXPECT_EQ(w(".progress").cget("-maximum").to_double(), 100.0);
  EXPECT_EQ(app->shown().progress_value, 0.0);
  EXPECT_TRUE(strings(result_list().call({"children", ""})).empty());
  EXPECT_TRUE(strings(result_list().call({"selection"})).empty());

  // The preview box: a dark box 360 px wide, as high as the window leaves
  // room for above the caption (at most 360 px), with the placeholder over
  // the blank picture, and an empty caption.
  EXPECT_EQ(app->preview_shown().text, "Bild in der Liste anklicken");
  EXPECT_TRUE(app->preview_shown().blank) << app->preview_shown().image;
  EXPECT_EQ(w(".paned.preview.box").cget("-compound").str(), "center");
  EXPECT_EQ(app->preview_shown().box_width, 360);
  EXPECT_EQ(app->preview_box().width, 360);
  EXPECT_EQ(app->preview_shown().box_height, app->preview_box().height);
  EXPECT_LE(app->preview_box().height, 360);
  EXPECT_EQ(w(".paned.preview.box").cget("-wraplength").to_int(), 340);
  EXPECT_EQ(w(".paned.preview.box").cget("-bg").str(), "#202020");
  EXPECT_EQ(w(".paned.preview.box").cget("-fg").str(), "#bbbbbb");
  // Its pixels plus the label's border and padding.
  EXPECT_NEAR(num({"winfo", "reqwidth", w(".paned.preview.box").path()}), 364, 4);
  EXPECT_NEAR(num({"winfo", "reqheight", w(".paned.preview.box").path()}), app->preview_box().height + 4, 4);
  EXPECT_EQ(num({"image", "width", app->preview_shown().image}), 360);
  EXPECT_EQ(num({"image", "height", app->preview_shown().image}), 360);
  EXPECT_EQ(app->preview_shown().caption, "");
  EXPECT_EQ(num({".paned.preview.info", "cget", "-wraplength"}), 360);
  EXPECT_FALSE(app->preview_shown().picture);
  EXPECT_EQ(app->previews().cache_size(), 0u);
  EXPECT_EQ(app->previews().wanted(), std::nullopt);
  EXPECT_FALSE(app->preview_shown().pending);
  EXPECT_EQ(app->previews().readers_open(), 0);

  // Building the window leaves its session as it was.
  EXPECT_TRUE(session->items().empty());
  EXPECT_FALSE(session->busy());
  EXPECT_FALSE(session->scanned_source().has_value());
  EXPECT_FALSE(session->stop_event.is_set());
  EXPECT_TRUE(session->q.empty());
  EXPECT_EQ(num({list_menu().path(), "cget", "-tearoff"}), 0);
  EXPECT_EQ(num({list_menu().path(), "index", "end"}), 0);  // one entry
  EXPECT_EQ(str({list_menu().path(), "entrycget", 0, "-label"}), "Wiederherstellen…");
}

// The header, the source frame, the paned window of two columns and the
// recovery row stand one below the other across the window; in the paned
// window's left column the options, the status line and the result list,
// in its right one the scan controls, the progress bar and the preview.
TEST_F(WindowTest, AreasStandTopToBottomInOrder) {
  build();
  const std::vector<std::string> order = {".header", ".src", ".paned", ".bottom"};
  std::vector<std::string> packed = strings(call({"pack", "slaves", "."}));
  EXPECT_EQ(std::set<std::string>(packed.begin(), packed.end()),
            std::set<std::string>(order.begin(), order.end()));
  EXPECT_EQ(strings(call({".paned", "panes"})),
            (std::vector<std::string>{".paned.left", ".paned.side"}));
  EXPECT_EQ(strings(call({"pack", "slaves", ".paned.left"})),
            (std::vector<std::string>{".opt", ".status", ".paned.list"}));
  EXPECT_EQ(strings(call({"pack", "slaves", ".paned.side"})),
            (std::vector<std::string>{".scan", ".progress", ".paned.preview"}));
  // The recovery row is packed from the bottom edge ahead of the paned
  // window: at the opening size it stays fully visible.
  EXPECT_EQ(num({"winfo", "height", ".bottom"}), num({"winfo", "reqheight", ".bottom"}));
  EXPECT_EQ(num({"winfo", "y", ".bottom"}) + num({"winfo", "height", ".bottom"}) + 10,
            num({"winfo", "height", "."}));
  EXPECT_EQ(str({".src", "cget", "-text"}), "Schritt 1: Quelle wählen");
  EXPECT_EQ(str({".opt", "cget", "-text"}), "Schritt 2: Scan einstellen");
  EXPECT_EQ(str({".paned.preview", "cget", "-text"}), "Vorschau");
  EXPECT_EQ(str({".bottom.hint", "cget", "-text"}), "Ziel muss auf einem ANDEREN Laufwerk liegen!");
  EXPECT_EQ(str({".bottom.hint", "cget", "-fg"}), "#b00020");
  EXPECT_EQ(str({".header.title", "cget", "-text"}), "Pixelfund");
  EXPECT_EQ(strings(call({".header.title", "cget", "-font"})),
            (std::vector<std::string>{"Arial", "18", "bold"}));
  EXPECT_EQ(str({".status", "cget", "-anchor"}), "w");
  EXPECT_EQ(num({".status", "cget", "-wraplength"}), num({"winfo", "width", ".status"}) - 4);
  // Every area spans the window's width and stacks in this order.
  long long y = -1;
  for (const auto& p : order) {
    long long top = num({"winfo", "y", p});
    EXPECT_GT(top, y) << p;
    y = top;
    EXPECT_EQ(num({"winfo", "x", p}), 10) << p;
    EXPECT_EQ(num({"winfo", "width", p}), 1380) << p;
  }
  // Each column's areas stack in order and are drawn (none hidden behind
  // the paned window), the options at the top of the left column level
  // with the scan controls at the top of the right one; the right column
  // keeps the width it asks for, the left one takes the rest.
  auto rooty = [&](const std::string& p) { return num({"winfo", "rooty", p}); };
  auto rootx = [&](const std::string& p) { return num({"winfo", "rootx", p}); };
  for (const auto& column : {std::vector<std::string>{".opt", ".status", ".paned.list"},
                             std::vector<std::string>{".scan", ".progress", ".paned.preview"}}) {
    long long bottom = rooty(".paned");
    for (const auto& p : column) {
      SCOPED_TRACE(p);
      EXPECT_TRUE(call({"winfo", "viewable", p}).to_bool());
      EXPECT_GE(rooty(p), bottom);
      bottom = rooty(p) + num({"winfo", "height", p});
      EXPECT_EQ(num({"winfo", "width", p}), num({"winfo", "width", column.front()}));
    }
    EXPECT_LE(bottom, rooty(".paned") + num({"winfo", "height", ".paned"}));
  }
  EXPECT_NEAR(rooty(".opt"), rooty(".scan"), 10);
  EXPECT_LT(rootx(".opt") + num({"winfo", "width", ".opt"}), rootx(".scan"));
  EXPECT_EQ(num({"winfo", "width", ".paned.side"}), num({"winfo", "reqwidth", ".paned.side"}));
  const std::string top_of_opt = str({"winfo", "containing", rootx(".opt") + 20, rooty(".opt") + 30});
  EXPECT_EQ(top_of_opt.rfind(".opt", 0), 0u) << top_of_opt;
  // The options grid.
  struct Cell {
    const char* path;
    int row, column;
  };
  for (const Cell& c : std::vector<Cell>{{".opt.carve", 0, 0},
                                         {".opt.fs", 1, 0},
                                         {".opt.photo", 0, 1},
                                         {".opt.raw", 1, 1},
                                         {".opt.only_deleted", 2, 0},
                                         {".opt.name_by_date", 2, 1},
                                         {".opt.include_existing", 3, 0},
                                         {".opt.include_overwritten", 3, 1},
                                         {".scan.size", 0, 0},
                                         {".scan.types", 0, 1},
                                         {".scan.buttons", 1, 0}}) {
    EXPECT_EQ(grid_opt(c.path, "-row"), std::to_string(c.row)) << c.path;
    EXPECT_EQ(grid_opt(c.path, "-column"), std::to_string(c.column)) << c.path;
  }
}

// The status line stands in the left column: a text longer than the column
// wraps onto a further line within it, at every size, rather than being cut.
TEST_F(WindowTest, StatusLineWrapsWithinItsColumn) {
  build();
  const long long one_line = num({"winfo", "reqheight", ".status"});
  app->set_status(
      "Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/sdb, nicht /dev/sdb1) und "
      "vorher aushängen: sudo umount /dev/sdb1 (jede eingehängte Partition), dann Laufwerke "
      "suchen und neu wählen.");
  for (const char* size : {"1400x740", "1080x620", "1920x1000", "1080x620"}) {
    SCOPED_TRACE(size);
    call({"wm", "geometry", ".", size});
    in->update();
    const long long w = num({"winfo", "width", ".status"});
    EXPECT_EQ(num({".status", "cget", "-wraplength"}), w - 4);
    EXPECT_LE(num({"winfo", "reqwidth", ".status"}), w);
    EXPECT_GE(num({"winfo", "height", ".status"}), num({"winfo", "reqheight", ".status"}));
    if (std::string(size) == "1080x620") {
      EXPECT_GT(num({"winfo", "height", ".status"}), one_line);
    }
  }
}

TEST_F(WindowTest, HeaderWithoutAdministratorRights) {
  build();
  ASSERT_TRUE(app->admin_button().valid());
  EXPECT_EQ(app->admin_button().cget("-text").str(), "🔒 Als Administrator neu starten");
  EXPECT_EQ(str({".header.hint", "cget", "-text"}), "Ohne Administratorrechte: nur Image-Dateien  ");
  EXPECT_EQ(str({".header.hint", "cget", "-fg"}), "red");
  EXPECT_EQ(strings(call({".header.hint", "cget", "-font"})),
            (std::vector<std::string>{"Arial", "11", "bold"}));
  // The button stands at the right edge, the hint to its left.
  long long bx = num({"winfo", "x", ".header.admin"});
  long long bw = num({"winfo", "width", ".header.admin"});
  EXPECT_EQ(bx + bw, num({"winfo", "width", ".header"}));
  EXPECT_LE(num({"winfo", "x", ".header.hint"}) + num({"winfo", "width", ".header.hint"}), bx);
  invoke(".header.admin");
  EXPECT_EQ(app->calls.back(), "elevate");
}

TEST_F(WindowTest, RestartButtonShowsTheLockOnlyWhereAFontDrawsIt) {
  lock_font = false;
  build();
  EXPECT_EQ(app->admin_button().cget("-text").str(), "Als Administrator neu starten");
}

// The answer of the real font check agrees with fontconfig's own list of
// the fonts that hold the lock.
TEST(SystemFonts, LockGlyphCheckAgreesWithFcList) {
  const std::string fc_list = pixelfund::testing::find_program("fc-list");
  if (fc_list.empty()) GTEST_SKIP() << "fc-list is not installed";
  std::string out;
  ASSERT_EQ(pixelfund::testing::run_program({fc_list, ":charset=1f512", "family"}, &out), 0);
  const bool listed = out.find_first_not_of(" \n") != std::string::npos;
  EXPECT_EQ(system_font_has(LOCK_GLYPH), listed) << out;
  EXPECT_TRUE(system_font_has(U'A'));
}

// The texts of the buttons of the dialog that `open` shows; the dialog is
// then left through its "no" or "cancel" button.
std::vector<std::string> dialog_buttons(tk::Interp& in, const std::function<void()>& open) {
  std::vector<std::string> texts;
  in.after(300, [&] {
    // The dialog is a top-level window of its own.
    std::vector<std::string> todo;
    for (const auto& w : in.call({"winfo", "children", "."}).strings()) {
      if (in.call({"winfo", "toplevel", w}).str() == w) todo.push_back(w);
    }
    std::string leave;
    while (!todo.empty()) {
      const std::string w = todo.back();
      todo.pop_back();
      const std::string cls = in.call({"winfo", "class", w}).str();
      if (cls == "Button" || cls == "TButton") {
        texts.push_back(in.call({w, "cget", "-text"}).str());
        if (w.ends_with(".no") || w.ends_with(".cancel")) leave = w;
      }
      for (const auto& c : in.call({"winfo", "children", w}).strings()) todo.push_back(c);
    }
    if (!leave.empty()) in.call({leave, "invoke"});
  });
  open();
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Tk's own dialogs speak German in a system of another language (LANG=C).
TEST_F(WindowTest, TkDialogsAreGermanWhateverTheSystemLanguage) {
  struct Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    Saved() {
      for (const char* v : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
        const char* now = std::getenv(v);
        vars.emplace_back(v, now ? std::optional<std::string>(now) : std::nullopt);
        ::unsetenv(v);
      }
      ::setenv("LANG", "C", 1);
    }
    ~Saved() {
      for (const auto& [k, v] : vars) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
      }
    }
  } saved;
  {
    // Tk alone follows the system: English.
    tk::Interp bare;
    EXPECT_EQ(dialog_buttons(bare, [&] { tk::ask_yes_no(bare, "Frage", "Weiter?"); }),
              (std::vector<std::string>{"No", "Yes"}));
  }
  build();
  EXPECT_EQ(dialog_buttons(*in, [&] { tk::ask_yes_no(*in, "Frage", "Weiter?"); }),
            (std::vector<std::string>{"Ja", "Nein"}));
  std::vector<std::string> chooser =
      dialog_buttons(*in, [&] { tk::open_file_dialog(*in, "Disk-Image wählen", home); });
  EXPECT_NE(std::find(chooser.begin(), chooser.end(), "Öffnen"), chooser.end());
  EXPECT_NE(std::find(chooser.begin(), chooser.end(), "Abbruch"), chooser.end());
}

TEST_F(WindowTest, HeaderAsAdministratorHoldsOnlyTheTitle) {
  root_user = true;
  build();
  EXPECT_FALSE(app->admin_button().valid());
  EXPECT_EQ(strings(call({"winfo", "children", ".header"})),
            std::vector<std::string>{".header.title"});
}

TEST_F(WindowTest, StatusLineAndFilesystemOptionWithTheSleuthKit) {
  build();
  EXPECT_EQ(app->status_text(),
            "Bereit.  ·  The Sleuth Kit 4.12.0  ·  " + std::string(RUNTIME_LABEL) +
                ": /opt/pf/bin/pixelfund");
  EXPECT_EQ(str({".status", "cget", "-text"}), app->status_text());
  EXPECT_TRUE(app->fs_radio().enabled());
  EXPECT_EQ(app->fs_radio().cget("-text").str(),
            "Dateisystem-Scan (mit Namen, nur intakte Einträge)");
  invoke(app->fs_radio().path());
  EXPECT_EQ(app->options_shown().mode, ScanMode::fs);
  EXPECT_EQ(app->scan_choice().mode, ScanMode::fs);
  invoke(".opt.carve");
  EXPECT_EQ(app->options_shown().mode, ScanMode::carve);
  app->set_mode(ScanMode::fs);
  EXPECT_EQ(str({app->fs_radio().path(), "instate", "selected"}), "1");
  EXPECT_EQ(app->scan_choice().mode, ScanMode::fs);
  app->set_mode(ScanMode::carve);
  EXPECT_EQ(str({".opt.carve", "instate", "selected"}), "1");
  EXPECT_EQ(app->scan_choice().mode, ScanMode::carve);
}

TEST_F(WindowTest, StatusLineAndFilesystemOptionWithoutTheSleuthKit) {
  tsk_loaded = false;
  build();
  EXPECT_EQ(app->status_text(),
            "The Sleuth Kit nicht geladen – OSError: libtsk.so.19: cannot open shared object "
            "file  ·  " + std::string(RUNTIME_LABEL) + ": /opt/pf/bin/pixelfund");
  EXPECT_FALSE(app->fs_radio().enabled());
  EXPECT_EQ(app->fs_radio().cget("-text").str(),
            "Dateisystem-Scan (mit Namen, nur intakte Einträge)  – The Sleuth Kit nicht geladen "
            "(Details: Statuszeile)");
  invoke(app->fs_radio().path());
  EXPECT_EQ(app->options_shown().mode, ScanMode::carve);
  app->set_mode(ScanMode::fs);
  EXPECT_EQ(app->scan_choice().mode, ScanMode::carve);
}

TEST_F(WindowTest, EveryControlCallsItsOperation) {
  build();
  app->calls.clear();
  struct Case {
    const char* path;
    std::vector<std::string> calls;
  };
  w(".scan.buttons.scan").set_enabled(true);
  w(".bottom.selected").set_enabled(true);
  w(".bottom.all").set_enabled(true);
  for (const Case& c : std::vector<Case>{
           {".scan.buttons.scan", {"start_scan"}},
           {".bottom.selected", {"recover_selected"}},
           {".bottom.all", {"recover_all"}},
           {".opt.only_deleted", {"_refilter"}},
           {".opt.include_existing", {"_refilter"}},
           {".opt.name_by_date", {}},
           {".opt.include_overwritten", {}},
           {".opt.carve", {}},
           {".opt.fs", {}},
       }) {
    app->calls.clear();
    invoke(c.path);
    EXPECT_EQ(app->calls, c.calls) << c.path;
  }
  // The context menu's entry calls the same operation as the button.
  app->calls.clear();
  call({list_menu().path(), "invoke", 0});
  EXPECT_EQ(app->calls, std::vector<std::string>{"recover_selected"});
  // The stop button sets the stop event and does nothing else.
  w(".scan.buttons.stop").set_enabled(true);
  app->calls.clear();
  invoke(w(".scan.buttons.stop").path());
  EXPECT_TRUE(session->stop_event.is_set());
  EXPECT_TRUE(app->calls.empty());
  // The list's selection event reaches _on_select.
  result_list().call({"insert", "", "end", "-id", "0", "-values", Obj::list({"0"})});
  app->select_rows({"0"});
  in->update();
  EXPECT_EQ(app->calls, std::vector<std::string>{"_on_select"});
}

// Return on a focused button of the window presses it once, as Space does;
// on a disabled button neither key does anything.
TEST_F(WindowTest, ReturnPressesTheFocusedButtonOnceAsSpaceDoes) {
  build();
  auto key = [&](const std::string& path, const char* keysym) {
    call({"focus", "-force", path});
    in->update();
    call({"event", "generate", path, std::string("<KeyPress-") + keysym + ">"});
    in->update();
  };
  for (const char* keysym : {"Return", "KP_Enter", "space"}) {
    SCOPED_TRACE(keysym);
    w(".scan.buttons.scan").set_enabled(false);
    app->calls.clear();
    key(w(".scan.buttons.scan").path(), keysym);
    EXPECT_TRUE(app->calls.empty());
    w(".scan.buttons.scan").set_enabled(true);
    key(w(".scan.buttons.scan").path(), keysym);
    EXPECT_EQ(app->calls, std::vector<std::string>{"start_scan"});
  }
  // The button that opens the file-type dialog.
  key(".scan.types", "Return");
  EXPECT_TRUE(app->types_dialog().exists());
  call({"destroy", app->types_dialog().path()});

  // A dialog that presses its focused button on Return itself, as Tk's
  // message box does: one press, not two.
  in->eval_fixed(
      "set ::pf_pressed 0\n"
      "toplevel .box\n"
      "ttk::button .box.ok -text OK -command {incr ::pf_pressed}\n"
      "pack .box.ok\n"
      "bind .box <Return> {if {[winfo class %W] in \"Button TButton\"} {%W invoke}}");
  key(".box.ok", "Return");
  EXPECT_EQ(num({"set", "::pf_pressed"}), 1);
}

TEST_F(WindowTest, QueuePollIsArmed100MsAfterConstruction) {
  build();
  for (int i = 0; i < 40 && app->polled_at.empty(); ++i) wait_ms(50);
  ASSERT_EQ(app->polled_at.size(), 1u);
  EXPECT_TRUE(app->calls.empty());
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(app->polled_at[0] -
                                                                     app->constructed_at);
  EXPECT_GE(after.count(), 95);
}

TEST_F(WindowTest, EveryWayOfClosingGoesThroughTheCloseHandler) {
  struct Case {
    const char* windowing;
    bool mac_quit;
  };
  for (const Case c : {Case{"", false}, Case{"x11", false}, Case{"aqua", true}}) {
    SCOPED_TRACE(std::string("windowing system \"") + c.windowing + "\"");
    windowing_system = c.windowing;
    build();
    EXPECT_EQ(str({"info", "commands", "::tk::mac::Quit"}).empty(), !c.mac_quit);
    // The close box, or the application menu's quit on Aqua.
    if (c.mac_quit)
      call({"::tk::mac::Quit"});
    else
      in->eval_fixed("eval [wm protocol . WM_DELETE_WINDOW]");
    EXPECT_EQ(app->calls, std::vector<std::string>{"_on_close"});
    EXPECT_FALSE(in->root_exists());
    TearDown();
  }
}

TEST_F(WindowTest, AnErrorOfACommandReachesTheUserInABox) {
  home_fail = true;
  build();
  EXPECT_NO_THROW(invoke(".src.image"));
  ASSERT_EQ(dialog_calls.size(), 1u);
  EXPECT_EQ(dialog_calls[0].kind, "error");
  EXPECT_EQ(dialog_calls[0].title, "Fehler");
  EXPECT_EQ(dialog_calls[0].text, "Kein Benutzerordner");
}

}  // namespace
}  // namespace pixelfund::ui::testing
