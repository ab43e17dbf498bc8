// Step 2 of the window: the file-type switches and their dialog, the
// coupling of "existing files" with the list filter, the minimum size.
#include <cstdint>
#include <limits>
#include <string>

#include "ui/app.h"

namespace pixelfund::ui {

using tk::Obj;
using tk::Widget;

// Every type starts switched on. Each switch keeps a pointer to its row's extension list, not a
// copy, so both tables must outlive type_vars. Calling this again resets earlier choices.
void PixelfundApp::_init_type_vars() {
  type_vars.clear();
  for (const auto* table : {&PHOTO_TYPES, &RAW_TYPES}) {
    for (const auto& [label, exts] : *table) {
      type_vars.insert_or_assign(label, TypeSwitch{tk::BoolVar(root, true), &exts});
    }
  }
}

// Any name other than "photo" means the RAW group; an unknown one raises no error. Callers get the
// variable itself, to read or to write.
tk::BoolVar& PixelfundApp::group_var(const std::string& which) {
  return which == "photo" ? *want_photo : *want_raw;
}

// Sets the rows' switches and then the group's own variable, so that the group box also follows
// the dialog's buttons. Rows without a switch are passed over.
void PixelfundApp::_set_types(const std::vector<TypeRow>& types, bool on,
                              const std::string& which) {
  for (const auto& row : types) {
    if (TypeSwitch* sw = type_vars.find(row.first)) sw->var.set(on);
  }
  group_var(which).set(on);
}

void PixelfundApp::_toggle_group(const std::string& which) {
  // The check box has flipped its variable before its command runs.
  bool on = group_var(which).get();
  // The table is chosen by the same test as in group_var; if the two differed, one group's box
  // would switch the other group's types.
  _set_types(which == "photo" ? PHOTO_TYPES : RAW_TYPES, on, which);
}

// The union over the types switched on: an extension listed under two types stays in while either
// is on. With every type off the set is empty.
ExtSet PixelfundApp::_selected_exts() const {
  ExtSet out;
  for (const auto& [label, sw] : type_vars) {
    if (sw.var.get()) out.insert(sw.exts->begin(), sw.exts->end());
  }
  return out;
}

void PixelfundApp::_on_include_existing() {
  // With the list filter on, finds known to exist would stay hidden. The coupling is one-way:
  // clearing this box leaves only_deleted as it was. The filter changes first because _refilter
  // reads it.
  if (include_existing->get()) only_deleted->set(false);
  _refilter();
}

// "1.5" reads as 15 and gives 15360 bytes, "-5" as 5, an empty field as 0. With normalize the
// field then shows the number used.
std::int64_t PixelfundApp::_min_size_bytes(bool normalize) {
  // Only the ASCII digits count; every other character is dropped. A number
  // too large for a byte count is held at the largest one that fits.
  constexpr std::int64_t kMaxKb = std::numeric_limits<std::int64_t>::max() / 1024;
  std::string text = min_kb->get();
  std::int64_t kb = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    int d = c - '0';
    // Tested before multiplying, so nothing overflows. With kMaxKb = 9007199254740991, kb =
    // 900719925474099 and digit 1 reach exactly the limit; digit 2 lowers the bound to
    // 900719925474098, so kb is held at kMaxKb, and further digits leave it there.
    kb = kb > (kMaxKb - d) / 10 ? kMaxKb : kb * 10 + d;
  }
  if (normalize) min_kb->set(std::to_string(kb));
  return kb * 1024;
}

void PixelfundApp::_open_types_dialog() {
  tk::Interp& in = root;
  // A dialog is destroyed before a new one opens (its grab normally keeps a
  // second one from being asked for); its commands go with it.
  if (types_dialog_.valid() && types_dialog_.exists()) types_dialog_.destroy();
  types_dialog_cbs_ = std::make_unique<tk::Callbacks>(in);
  tk::Callbacks& cb = *types_dialog_cbs_;

  std::string path = in.unique_name("types");
  path = "." + path.substr(path.rfind(':') + 1);
  Widget dlg = Widget::create(in, "toplevel", path);
  types_dialog_ = dlg;
  in.call({"wm", "title", dlg.path(), "Dateitypen wählen"});
  in.call({"wm", "transient", dlg.path(), "."});
  in.call({"wm", "resizable", dlg.path(), 0, 0});

  Widget frm = Widget::create(in, "ttk::frame", dlg.child("f"), {"-padding", 12});
  frm.pack({"-fill", "both", "-expand", 1});
  Widget::create(in, "label", frm.child("note"),
                 {"-text",
                  "Nicht benötigte Dateitypen abwählen. Das räumt die Ergebnisliste auf und "
                  "vermeidet Fehltreffer. Der Deep Scan liest trotzdem den ganzen Datenträger "
                  "und wird dadurch nicht wesentlich schneller.",
                  "-justify", "left", "-fg", "#555555", "-wraplength", 620})
      .grid({"-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady",
             Obj::list({0, 8})});

  auto column = [&](int col, const std::string& title, const std::vector<TypeRow>& types,
                    const std::string& which, int ncols) {
    Widget box = Widget::create(in, "ttk::labelframe", frm.child("box" + std::to_string(col)),
                                {"-text", title, "-padding", 8});
    box.grid({"-row", 1, "-column", col, "-sticky", "nw", "-padx", Obj::list({0, 12})});
    Widget bar = Widget::create(in, "frame", box.child("bar"));
    bar.grid({"-row", 0, "-column", 0, "-columnspan", ncols, "-sticky", "w", "-pady",
              Obj::list({0, 4})});
    const std::vector<TypeRow>* rows_of = &types;
    Widget::create(in, "ttk::button", bar.child("all"),
                   {"-text", "Alle", "-width", 6, "-command",
                    cb.command([this, rows_of, which] { _set_types(*rows_of, true, which); },
                               "types_all")})
        .pack({"-side", "left", "-padx", 2});
    Widget::create(in, "ttk::button", bar.child("none"),
                   {"-text", "Keine", "-width", 6, "-command",
                    cb.command([this, rows_of, which] { _set_types(*rows_of, false, which); },
                               "types_none")})
        .pack({"-side", "left", "-padx", 2});
    const int n = static_cast<int>(types.size());
    const int rows = (n + ncols - 1) / ncols;
    for (int i = 0; i < n; ++i) {
      const std::string& label = types[static_cast<std::size_t>(i)].first;
      TypeSwitch* sw = type_vars.find(label);
      if (!sw) continue;
      Widget::create(in, "ttk::checkbutton", box.child("t" + std::to_string(i)),
                     {"-text", label, "-variable", sw->var.name()})
          .grid({"-row", 1 + i % rows, "-column", i / rows, "-sticky", "w", "-padx",
                 Obj::list({0, 12})});
    }
  };
  column(0, "Fotos", PHOTO_TYPES, "photo", 2);
  column(1, "Kamera-RAW", RAW_TYPES, "raw", 2);

  Widget::create(in, "ttk::button", frm.child("close"),
                 {"-text", "Schließen", "-command", Obj::list({"destroy", dlg.path()})})
      .grid({"-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "e", "-pady",
             Obj::list({10, 0})});

  // Escape closes the dialog, as "Schließen" does.
  in.call({"bind", dlg.path(), "<Escape>", Obj::list({"destroy", dlg.path()})});

  // A local grab: the main window takes no input until the dialog is gone.
  in.call({"grab", "set", dlg.path()});
}

}  // namespace pixelfund::ui
