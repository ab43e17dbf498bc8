// Step 2: the file-type switches, their group switches and dialog, the
// coupling of existing files with the list filter, and the minimum size.
#include <string>
#include <vector>

#include "tests/ui/window_support.h"

namespace pixelfund::ui::testing {
namespace {

using tk::Obj;

ExtSet set_of(std::initializer_list<const char*> l) {
  ExtSet s;
  for (const char* e : l) s.insert(e);
  return s;
}

// Union of both sets; a is copied first, so the shared tables passed in stay as they are.
ExtSet all_of(const ExtSet& a, const ExtSet& b) {
  ExtSet s = a;
  s.insert(b.begin(), b.end());
  return s;
}

class FileTypesTest : public WindowTest {
 protected:
  void SetUp() override { build(); }
  bool sw(const std::string& label) { return app->options_shown().type(label).value(); }
  ShownOptions opts() { return app->options_shown(); }
  int count_on(const std::vector<TypeRow>& types) {
    int n = 0;
    for (const auto& r : types) n += sw(r.first) ? 1 : 0;
    return n;
  }
  std::string dlg() { return app->types_dialog().path(); }
};

TEST_F(FileTypesTest, SwitchesStartOnInTableOrder) {
  const std::vector<std::pair<std::string, bool>> types = opts().types;
  ASSERT_EQ(types.size(), 23u);
  std::vector<std::string> labels;
  for (const auto& [label, on] : types) labels.push_back(label);
  std::vector<std::string> want;
  for (const auto& r : PHOTO_TYPES) want.push_back(r.first);
  for (const auto& r : RAW_TYPES) want.push_back(r.first);
  EXPECT_EQ(labels, want);
  for (const auto& [label, on] : types) EXPECT_TRUE(on) << label;
  EXPECT_EQ(app->_selected_exts(), all_of(PHOTO_EXTS, RAW_EXTS));
  EXPECT_EQ(app->_selected_exts().size(), 43u);
  EXPECT_EQ(app->_min_size_bytes(), 8 * 1024);
  EXPECT_EQ(opts().min_kb, "8");
}

TEST_F(FileTypesTest, GroupCheckBoxesSwitchTheirWholeGroupOnly) {
  invoke(".opt.photo");  // unticks the photo group
  EXPECT_FALSE(opts().photo);
  EXPECT_EQ(count_on(PHOTO_TYPES), 0);
  EXPECT_EQ(count_on(RAW_TYPES), 14);
  EXPECT_EQ(app->_selected_exts(), RAW_EXTS);
  invoke(".opt.photo");
  EXPECT_TRUE(opts().photo);
  EXPECT_EQ(count_on(PHOTO_TYPES), 9);

  invoke(".opt.raw");
  EXPECT_EQ(count_on(RAW_TYPES), 0);
  EXPECT_EQ(count_on(PHOTO_TYPES), 9);
  EXPECT_TRUE(opts().photo);
  EXPECT_EQ(app->_selected_exts(), PHOTO_EXTS);
}

TEST_F(FileTypesTest, TypeSwitchesNeverMoveTheirGroupSwitch) {
  for (const auto& r : RAW_TYPES) ASSERT_TRUE(app->set_type(r.first, false));
  EXPECT_TRUE(opts().raw);
  EXPECT_EQ(app->_selected_exts(), PHOTO_EXTS);
  // The next click on the group flips it and gives its state to the group.
  invoke(".opt.raw");
  EXPECT_FALSE(opts().raw);
  EXPECT_EQ(count_on(RAW_TYPES), 0);
  invoke(".opt.raw");
  EXPECT_EQ(count_on(RAW_TYPES), 14);

  for (const auto& [label, on] : opts().types) app->set_type(label, label == "JPEG");
  EXPECT_EQ(app->_selected_exts(), set_of({"jpg", "jpeg", "jpe", "jfif"}));
  for (const auto& [label, on] : opts().types) app->set_type(label, false);
  EXPECT_TRUE(app->_selected_exts().empty());
  EXPECT_FALSE(app->set_type("JPG", true));  // no type of that label
  EXPECT_TRUE(app->_selected_exts().empty());
}

TEST_F(FileTypesTest, DialogLayoutAndItsButtons) {
  invoke(".scan.types");
  ASSERT_TRUE(app->types_dialog().exists());
  const std::string d = dlg();
  EXPECT_EQ(str({"winfo", "class", d}), "Toplevel");
  EXPECT_EQ(str({"wm", "title", d}), "Dateitypen wählen");
  EXPECT_EQ(str({"wm", "transient", d}), ".");
  EXPECT_EQ(str({"wm", "resizable", d}), "0 0");
  EXPECT_EQ(str({"grab", "current"}), d);
  EXPECT_EQ(str({"grab", "status", d}), "local");
  EXPECT_EQ(str({d + ".f.note", "cget", "-fg"}), "#555555");
  EXPECT_EQ(num({d + ".f.note", "cget", "-wraplength"}), 620);
  EXPECT_EQ(str({d + ".f.note", "cget", "-justify"}), "left");
  EXPECT_EQ(str({d + ".f.note", "cget", "-text"}),
            "Nicht benötigte Dateitypen abwählen. Das räumt die Ergebnisliste auf und vermeidet "
            "Fehltreffer. Der Deep Scan liest trotzdem den ganzen Datenträger und wird dadurch "
            "nicht wesentlich schneller.");
  EXPECT_EQ(str({d + ".f.box0", "cget", "-text"}), "Fotos");
  EXPECT_EQ(str({d + ".f.box1", "cget", "-text"}), "Kamera-RAW");

  // The check boxes fill each box column by column.
  struct Box {
    std::string path;
    const std::vector<TypeRow>* types;
    int rows;
  };
  for (const Box& b : {Box{d + ".f.box0", &PHOTO_TYPES, 5}, Box{d + ".f.box1", &RAW_TYPES, 7}}) {
    for (std::size_t i = 0; i < b.types->size(); ++i) {
      std::string cb = b.path + ".t" + std::to_string(i);
      const std::string& label = (*b.types)[i].first;
      EXPECT_EQ(str({cb, "cget", "-text"}), label);
      // The check box and the type's switch are one: a click shows in the
      // switch, and a change of the switch in the check box.
      const bool before = sw(label);
      invoke(cb);
      EXPECT_EQ(sw(label), !before) << label;
      EXPECT_EQ(call({cb, "instate", "selected"}).to_bool(), !before) << label;
      app->set_type(label, before);
      EXPECT_EQ(call({cb, "instate", "selected"}).to_bool(), before) << label;
      EXPECT_EQ(grid_opt(cb, "-row"), std::to_string(1 + static_cast<int>(i) % b.rows)) << label;
      EXPECT_EQ(grid_opt(cb, "-column"), std::to_string(static_cast<int>(i) / b.rows)) << label;
    }
  }
  EXPECT_EQ(str({d + ".f.box0.t4", "cget", "-text"}), "WebP");
  EXPECT_EQ(str({d + ".f.box0.t5", "cget", "-text"}), "TIFF");
  EXPECT_EQ(grid_opt(d + ".f.box0.t5", "-row"), "1");
  EXPECT_EQ(grid_opt(d + ".f.box0.t5", "-column"), "1");
  EXPECT_EQ(grid_opt(d + ".f.box0", "-sticky"), "nw");
  EXPECT_EQ(grid_opt(d + ".f.box1", "-column"), "1");
  EXPECT_EQ(grid_opt(d + ".f.close", "-row"), "2");
  EXPECT_EQ(grid_opt(d + ".f.close", "-sticky"), "e");

  // "Keine" in "Fotos": the nine photo switches and the group go off.
  invoke(d + ".f.box0.bar.none");
  EXPECT_EQ(count_on(PHOTO_TYPES), 0);
  EXPECT_FALSE(opts().photo);
  EXPECT_EQ(app->_selected_exts(), RAW_EXTS);
  invoke(d + ".f.box1.bar.none");
  EXPECT_FALSE(opts().raw);
  invoke(d + ".f.box1.bar.all");
  EXPECT_TRUE(opts().raw);
  EXPECT_EQ(count_on(RAW_TYPES), 14);
  // A type's own check box acts on its switch at once.
  invoke(d + ".f.box0.t1");
  EXPECT_TRUE(sw("PNG"));

  // Closing destroys the dialog and releases the grab; reopening shows the
  // switches as they were left.
  invoke(d + ".f.close");
  EXPECT_FALSE(app->types_dialog().exists());
  EXPECT_EQ(str({"grab", "current"}), "");
  invoke(".scan.types");
  const std::string d2 = dlg();
  EXPECT_NE(d2, d);
  in->update();
  EXPECT_TRUE(call({d2 + ".f.box0.t1", "instate", "selected"}).to_bool());
  EXPECT_FALSE(call({d2 + ".f.box0.t0", "instate", "selected"}).to_bool());
  EXPECT_TRUE(call({d2 + ".f.box1.t13", "instate", "selected"}).to_bool());
}

// The keys of the dialog: Return presses the focused button as Space does,
// Escape closes the dialog as "Schließen" does, from any of its controls.
TEST_F(FileTypesTest, DialogKeysPressTheFocusedButtonAndEscapeCloses) {
  auto key = [&](const std::string& path, const char* keysym) {
    call({"focus", "-force", path});
    in->update();
    call({"event", "generate", path, std::string("<KeyPress-") + keysym + ">"});
    in->update();
  };
  invoke(".scan.types");
  std::string d = dlg();
  key(d + ".f.box0.bar.none", "Return");
  EXPECT_EQ(count_on(PHOTO_TYPES), 0);
  key(d + ".f.box0.bar.all", "KP_Enter");
  EXPECT_EQ(count_on(PHOTO_TYPES), 9);
  key(d + ".f.box1.bar.none", "space");
  EXPECT_EQ(count_on(RAW_TYPES), 0);
  // Return on a check box is not a button press: the switch keeps its state.
  key(d + ".f.box1.t0", "Return");
  EXPECT_FALSE(sw("Canon (CR3/CR2/CRW)"));

  struct Case {
    const char* focus;  // within the dialog's frame
    const char* keysym;
  };
  for (const Case& c : std::vector<Case>{{"box0.t3", "Escape"},
                                         {"close", "Escape"},
                                         {"close", "Return"},
                                         {"close", "space"}}) {
    SCOPED_TRACE(std::string(c.focus) + " " + c.keysym);
    if (!app->types_dialog().exists()) invoke(".scan.types");
    d = dlg();
    ASSERT_EQ(str({"grab", "current"}), d);
    key(d + ".f." + c.focus, c.keysym);
    EXPECT_FALSE(app->types_dialog().exists());
    EXPECT_EQ(str({"grab", "current"}), "");
  }
  // Closed by a key, the dialog leaves the switches as they were.
  invoke(".scan.types");
  in->update();
  EXPECT_TRUE(call({dlg() + ".f.box0.t0", "instate", "selected"}).to_bool());
  EXPECT_FALSE(call({dlg() + ".f.box1.t0", "instate", "selected"}).to_bool());
}

TEST_F(FileTypesTest, IncludingExistingFilesSwitchesTheFilterOff) {
  app->calls.clear();
  invoke(".opt.include_existing");  // on
  EXPECT_TRUE(opts().include_existing);
  EXPECT_FALSE(opts().only_deleted);
  EXPECT_EQ(app->calls, std::vector<std::string>{"_refilter"});
  invoke(".opt.include_existing");  // off: the filter stays as it is
  EXPECT_FALSE(opts().include_existing);
  EXPECT_FALSE(opts().only_deleted);
  EXPECT_EQ(app->calls, (std::vector<std::string>{"_refilter", "_refilter"}));
  invoke(".opt.only_deleted");
  EXPECT_TRUE(opts().only_deleted);
  EXPECT_FALSE(opts().include_existing);

  // Unticking also keeps a filter that is on: on, the filter goes off, the
  // user turns it back on, off.
  invoke(".opt.include_existing");
  ASSERT_FALSE(opts().only_deleted);
  invoke(".opt.only_deleted");
  EXPECT_TRUE(opts().include_existing);
  app->calls.clear();
  invoke(".opt.include_existing");
  EXPECT_FALSE(opts().include_existing);
  EXPECT_TRUE(opts().only_deleted);
  EXPECT_TRUE(call({".opt.only_deleted", "instate", "selected"}).to_bool());
  EXPECT_EQ(app->calls, std::vector<std::string>{"_refilter"});
}

// set_option() ticks as a click does: the check box's command runs (the
// group switches switch their types, the filter options refilter), and a
// box already in the asked state is not clicked.
TEST_F(FileTypesTest, SettingAnOptionClicksItsCheckBox) {
  struct Case {
    Option option;
    const char* path;
    bool ShownOptions::*shown;
    std::vector<std::string> calls;  // of the probes, on a click
  };
  for (const Case& c : std::vector<Case>{
           {Option::photo, ".opt.photo", &ShownOptions::photo, {}},
           {Option::raw, ".opt.raw", &ShownOptions::raw, {}},
           {Option::only_deleted, ".opt.only_deleted", &ShownOptions::only_deleted, {"_refilter"}},
           {Option::name_by_date, ".opt.name_by_date", &ShownOptions::name_by_date, {}},
           {Option::include_existing, ".opt.include_existing", &ShownOptions::include_existing,
            {"_refilter"}},
           {Option::include_overwritten, ".opt.include_overwritten",
            &ShownOptions::include_overwritten, {}},
       }) {
    SCOPED_TRACE(c.path);
    const bool start = opts().*c.shown;
    for (bool on : {start, !start, !start, start}) {
      const bool was = opts().*c.shown;
      app->calls.clear();
      app->set_option(c.option, on);
      EXPECT_EQ(opts().*c.shown, on);
      EXPECT_EQ(call({c.path, "instate", "selected"}).to_bool(), on);
      EXPECT_EQ(app->calls, was == on ? std::vector<std::string>{} : c.calls) << on;
    }
  }
  // The commands' own effects.
  app->set_option(Option::photo, false);
  EXPECT_EQ(count_on(PHOTO_TYPES), 0);
  EXPECT_EQ(count_on(RAW_TYPES), 14);
  app->set_option(Option::raw, false);
  EXPECT_TRUE(app->_selected_exts().empty());
  app->set_option(Option::raw, true);
  EXPECT_EQ(app->_selected_exts(), RAW_EXTS);
  app->set_option(Option::only_deleted, true);  // ticking "existing" above took it off
  app->set_option(Option::include_existing, true);
  EXPECT_FALSE(opts().only_deleted);
  EXPECT_TRUE(app->scan_choice().include_existing);
  app->set_option(Option::name_by_date, false);
  EXPECT_FALSE(app->names_by_date());
  app->set_option(Option::include_overwritten, true);
  EXPECT_TRUE(app->scan_choice().include_overwritten);
}

TEST_F(FileTypesTest, MinimumSizeReadsOnlyTheDigits) {
  struct Case {
    const char* typed;
    std::int64_t kb;
    const char* normalized;
  };
  for (const Case& c : std::vector<Case>{
           {"8", 8, "8"},
           {"2,5", 25, "25"},
           {"abc", 0, "0"},
           {"", 0, "0"},
           {"007", 7, "7"},
           {"2.000", 2000, "2000"},
           {"2 000", 2000, "2000"},
           {"2'000", 2000, "2000"},
           {"-5", 5, "5"},
           {"250000", 250000, "250000"},
           {"１２", 0, "0"},  // only the digits 0 to 9 count
           {"99999999999999999999999", INT64_MAX / 1024, "9007199254740991"},
       }) {
    SCOPED_TRACE(c.typed);
    app->set_min_kb(c.typed);
    EXPECT_EQ(app->_min_size_bytes(), c.kb * 1024);
    EXPECT_EQ(opts().min_kb, c.typed);
    EXPECT_EQ(app->_min_size_bytes(true), c.kb * 1024);
    EXPECT_EQ(opts().min_kb, c.normalized);
    // The field shows the normalized number.
    EXPECT_EQ(str({".scan.size.spin", "get"}), c.normalized);
  }
  // What is typed into the spin box reaches the variable.
  call({".scan.size.spin", "set", "12"});
  EXPECT_EQ(app->_min_size_bytes(), 12 * 1024);
}

}  // namespace
}  // namespace pixelfund::ui::testing
