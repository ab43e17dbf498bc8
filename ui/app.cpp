// The window object: construction, the widget tree, the busy state of the
// action buttons and the result list's context menu.
#include "ui/app.h"
#include "ui/tk_dialogs.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

#include "media/startup.h"

namespace pixelfund::ui {

using tk::Obj;
using tk::Widget;

namespace {

// The result list's columns: id (also the heading), width, whether it
// stretches, the cell anchor. Every column keeps at least 40 pixels when the
// user narrows it or the list is too narrow for all of them; the two
// stretching ones share the list's width beyond the others, and a list too
// narrow for the rest scrolls sideways.
struct Column {
  const char* id;
  int width;
  bool stretch;
  const char* anchor;
};
constexpr Column kColumns[] = {
    {"#", 50, false, "center"},       {"Name", 210, true, "w"},      {"Typ", 55, false, "center"},
    {"Gelöscht", 70, false, "center"}, {"Aufnahme", 140, false, "w"}, {"Methode", 110, false, "w"},
    {"Größe", 80, false, "w"},        {"Info", 220, true, "w"},      {"Zustand", 115, false, "w"},
};
constexpr int kMinColumnWidth = 40;
// Room beside a cell's text: Tk's cell padding and two pixels to spare.
constexpr int kCellMargin = 10;

// The values of fixed form a column shows, with `digit` for every digit
// (the widest one of the list's font): the capture date, the size, the
// state, the type and the deleted state. A column with such values is at
// least as wide as the widest of them needs, so that none is cut; the
// others (index, name, method, offset or path) vary in length and keep
// their width.
std::vector<std::string> fixed_form_values(std::string_view id, char digit) {
  std::vector<std::string> out;
  const std::string d4(4, digit);
  if (id == "Aufnahme") {
    out = {d4 + "-" + std::string(2, digit) + "-" + std::string(2, digit) + " " +
           std::string(2, digit) + ":" + std::string(2, digit) + ":" + std::string(2, digit)};
  } else if (id == "Größe") {
    // human_size: up to four digits before the unit, one decimal above bytes.
    out = {d4 + " B"};
    for (const char* unit : {"KB", "MB", "GB", "TB"}) out.push_back(d4 + "." + digit + " " + unit);
  } else if (id == "Zustand") {
    for (const StatusRow& row : STATUS_TEXT) out.emplace_back(row.label);
  } else if (id == "Typ") {
    for (const ExtSet* set : {&PHOTO_EXTS, &RAW_EXTS}) {
      for (const std::string& e : *set) out.push_back(type_name(e));
    }
  } else if (id == "Gelöscht") {
    out = {"Ja", "Nein", "?"};
  }
  return out;
}

// Padding before and after ("6 px above, none below").
Obj pad(int before, int after) { return Obj::list({before, after}); }

Obj font(const char* family, int points, const char* weight) {
  return Obj::list({family, points, weight});
}

}  // namespace

PixelfundApp::PixelfundApp(tk::Interp& root_in, ScanSession& session, WindowEnv env,
                           std::unique_ptr<Dialogs> dialogs, WorkflowFactory workflow)
    : root(root_in),
      session_(session),
      env_(std::move(env)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<TkDialogs>(root_in)),
      cbs_(std::make_unique<tk::Callbacks>(root_in)),
      previews_(session.q, session.fs_read_lock,
                [this](std::int64_t idx, const PreviewResult& pair, PreviewBox made_for) {
                  _show_preview(idx, pair, made_for);
                },
                env_.open_preview_medium) {
  // An error of a command or a timer of the window reaches the user in a box.
  root.set_error_reporter([this](const std::string& text) { dialogs_->show_error("Fehler", text); });

  root.call({"wm", "title", ".", "Pixelfund (Dateisystem-Scan & Deep Scan)"});
  root.call({"wm", "geometry", ".", "1400x740"});
  root.call({"wm", "minsize", ".", 1080, 620});

  // Tk's `send` would let every client of the display run Tcl in this
  // window (which may run as root); without the command Tk answers no
  // request.
  root.eval_fixed("rename send {}");

  // Tk's own dialogs (file choosers, question boxes) speak German like the
  // rest of the window, whatever the system's language. Without Tk's
  // message catalogue they stay in English.
  try {
    root.eval_fixed("::msgcat::mclocale de\n::msgcat::mcload [file join $::tk_library msgs]");
  } catch (const tk::TclError&) {
  }

  // Return presses the button that has the keyboard focus, as Space does,
  // in the window and in every dialog of it (Tk binds only Space). A dialog
  // of Tk's own that presses its focused button on Return itself does not
  // get a second press.
  root.eval_fixed(
      "bind TButton <Return> {ttk::button::activate %W; break}\n"
      "bind TButton <KP_Enter> {ttk::button::activate %W; break}\n"
      "bind Button <Return> {tk::ButtonInvoke %W; break}\n"
      "bind Button <KP_Enter> {tk::ButtonInvoke %W; break}");

  // device_map starts empty. The workflow is made first: the controls are
  // bound to its operations.
  if (workflow) workflow_ = workflow(*this, session_);
  _setup_ui();
  previews_.start_helper();

  // Every way of ending the window goes through _on_close. On Aqua, Tk
  // calls ::tk::mac::Quit for the application menu's quit, the Dock and
  // logging out; without it Tk would end the process at once, under
  // running scan or recovery threads.
  const std::string close_cmd = cbs_->command([this] { _on_close(); }, "close");
  root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close_cmd});
  const std::string windowing = env_.windowing_system.empty()
                                    ? root.call({"tk", "windowingsystem"}).str()
                                    : env_.windowing_system;
  if (windowing == "aqua") {
    root.eval_fixed("namespace eval ::tk::mac {}");
    root.call({"proc", "::tk::mac::Quit", "", close_cmd});
  }

  if (Workflow* flow = workflow_.get()) schedule(100, [flow] { flow->poll(); });
}

PixelfundApp::~PixelfundApp() {
  // Running work is asked to stop and waited for: it uses this object.
  session_.stop_event.set();
  join_threads();
  // Commands and timers refer to this object: they go first.
  types_dialog_cbs_.reset();
  cbs_.reset();
  root.set_error_reporter(nullptr);
}

void PixelfundApp::start_thread(std::function<void()> fn) { threads_.start(std::move(fn)); }

bool PixelfundApp::threads_running() { return threads_.running() || previews_.threads_running(); }

bool PixelfundApp::stop_threads(std::chrono::milliseconds wait) {
  session_.closing.set();
  session_.stop_event.set();
  previews_.cancel();
  const auto end = std::chrono::steady_clock::now() + wait;
  while (threads_running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PixelfundApp::join_threads() {
  threads_.join();
  previews_.join_threads();
}

void PixelfundApp::_on_close() { root.call({"destroy", "."}); }

TimerToken PixelfundApp::schedule(int ms, std::function<void()> fn) {
  return TimerToken{cbs_->after(ms, std::move(fn))};
}

std::string PixelfundApp::start_text() const {
  const auto& st = startup();
  std::string tail = "  ·  " + std::string(RUNTIME_LABEL) + ": " + env_.exe_path;
  if (st.tsk_loaded()) {
    return "Bereit.  ·  " + std::string(TSK_LABEL) + " " + st.TSK_VERSION_STR + tail;
  }
  return std::string(TSK_LABEL) + " nicht geladen – " + st.TSK_LOAD_ERROR().value_or("") + tail;
}

Obj PixelfundApp::flow_command(void (Workflow::*op)(), const char* name) {
  Workflow* const flow = workflow_.get();
  if (!flow) return Obj("");
  return Obj(cbs_->command([flow, op] { (flow->*op)(); }, name));
}

void PixelfundApp::_setup_ui() {
  // Top to bottom: the header, the source, then a paned window of two
  // columns (the options, the status line and the result list at the left;
  // the scan controls, the progress bar and the preview at the right), and
  // the recovery buttons below it. Every builder makes the widgets of one
  // frame; the order in which they are made is the window's stacking order.
  build_header();
  build_source();
  Widget opt = build_options();
  Widget scan = build_scan_controls();
  Widget status_line = build_status_line();
  Columns cols = build_columns(opt, status_line, scan);
  build_preview(cols.preview);
  build_list(cols.list);
  build_bottom(cols.paned);
  build_list_menu();
  fit_to_room(opt, status_line, cols.preview);
}

void PixelfundApp::build_header() {
  tk::Interp& in = root;
  Widget header = Widget::create(in, "frame", ".header");
  header.pack({"-fill", "x", "-padx", 10, "-pady", 8});
  Widget::create(in, "label", header.child("title"),
                 {"-text", "Pixelfund", "-font", font("Arial", 18, "bold")})
      .pack({"-side", "left"});
  if (env_.has_euid && !(env_.is_root && env_.is_root())) {
    // A lock no font draws would show as an empty box.
    const bool lock = env_.font_has && env_.font_has(LOCK_GLYPH);
    admin_btn_ = Widget::create(in, "ttk::button", header.child("admin"),
                                {"-text", (lock ? "🔒 " : "") + std::string(RESTART_LABEL),
                                 "-command", flow_command(&Workflow::elevate, "elevate")});
    admin_btn_.pack({"-side", "right"});
    Widget::create(in, "label", header.child("hint"),
                   {"-text", "Ohne Administratorrechte: nur Image-Dateien  ", "-fg", "red",
                    "-font", font("Arial", 11, "bold")})
        .pack({"-side", "right"});
  }
}

void PixelfundApp::build_source() {
  tk::Interp& in = root;
  tk::Callbacks& cb = *cbs_;
  Widget src = Widget::create(in, "ttk::labelframe", ".src",
                              {"-text", "Schritt 1: Quelle wählen", "-padding", 8});
  src.pack({"-fill", "x", "-padx", 10, "-pady", 4});
  dev_combo = Widget::create(in, "ttk::combobox", src.child("combo"),
                             {"-width", 85, "-state", "readonly", "-values", Obj::list({})});
  Widget detect = Widget::create(in, "ttk::button", src.child("detect"),
                                 {"-text", "Laufwerke suchen", "-command",
                                  cb.command([this] { detect_devices(); }, "detect_devices")});
  Widget image = Widget::create(in, "ttk::button", src.child("image"),
                                {"-text", "Image-Datei…", "-command",
                                 cb.command([this] { choose_image(); }, "choose_image")});
  // Left to right: the chooser, "Laufwerke suchen", "Image-Datei…". The
  // buttons are packed first (from the right edge), so that a narrow window
  // narrows the chooser, which fills what is left, and never cuts a button.
  image.pack({"-side", "right", "-padx", 3});
  detect.pack({"-side", "right", "-padx", 3});
  dev_combo.pack({"-side", "left", "-padx", 5, "-fill", "x", "-expand", 1});
}

// Every option placed by grid, in two columns. The frame stands above the
// result list, beside the column of the scan controls and the preview
// (placed by build_columns), so that the preview has the height of the
// options and the list beside it.
Widget PixelfundApp::build_options() {
  tk::Interp& in = root;
  tk::Callbacks& cb = *cbs_;
  Widget opt = Widget::create(in, "ttk::labelframe", ".opt",
                              {"-text", "Schritt 2: Scan einstellen", "-padding", 8});
  _init_type_vars();

  mode.emplace(in, "carve");
  Widget::create(in, "ttk::radiobutton", opt.child("carve"),
                 {"-text", "Deep Scan (Carving – findet alles, ohne Namen)", "-variable",
                  mode->name(), "-value", "carve"})
      .grid({"-row", 0, "-column", 0, "-sticky", "w"});
  const std::string fs_text = "Dateisystem-Scan (mit Namen, nur intakte Einträge)";
  fs_rb_ = Widget::create(in, "ttk::radiobutton", opt.child("fs"),
                          {"-text", fs_text, "-variable", mode->name(), "-value", "fs"});
  fs_rb_.grid({"-row", 1, "-column", 0, "-sticky", "w"});
  // Without The Sleuth Kit the filesystem scan cannot be chosen.
  if (!startup().tsk_loaded()) {
    fs_rb_.configure({"-state", "disabled", "-text",
                      fs_text + "  – " + std::string(TSK_LABEL) +
                          " nicht geladen (Details: Statuszeile)"});
  }

  want_photo.emplace(in, true);
  want_raw.emplace(in, true);
  Widget::create(in, "ttk::checkbutton", opt.child("photo"),
                 {"-text", std::string(PHOTO_GROUP_LABEL),
                  "-variable", want_photo->name(), "-command",
                  cb.command([this] { _toggle_group("photo"); }, "toggle_photo")})
      .grid({"-row", 0, "-column", 1, "-sticky", "w", "-padx", 20});
  Widget::create(in, "ttk::checkbutton", opt.child("raw"),
                 {"-text", std::string(RAW_GROUP_LABEL),
                  "-variable", want_raw->name(), "-command",
                  cb.command([this] { _toggle_group("raw"); }, "toggle_raw")})
      .grid({"-row", 1, "-column", 1, "-sticky", "w", "-padx", 20});

  only_deleted.emplace(in, true);
  Widget::create(in, "ttk::checkbutton", opt.child("only_deleted"),
                 {"-text", "Nur gelöschte Bilder anzeigen und wiederherstellen", "-variable",
                  only_deleted->name(), "-command",
                  cb.command([this] { _refilter(); }, "refilter")})
      .grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", pad(6, 0)});
  name_by_date.emplace(in, true);
  Widget::create(in, "ttk::checkbutton", opt.child("name_by_date"),
                 {"-text", "Deep-Scan-Funde beim Speichern nach Aufnahmedatum benennen",
                  "-variable", name_by_date->name()})
      .grid({"-row", 2, "-column", 1, "-sticky", "w", "-padx", 20, "-pady", pad(6, 0)});
  include_existing.emplace(in, false);
  Widget::create(in, "ttk::checkbutton", opt.child("include_existing"),
                 {"-text", "Auch vorhandene Bilder anzeigen (Bildbrowser – nur Dateisystem-Scan)",
                  "-variable", include_existing->name(), "-command",
                  cb.command([this] { _on_include_existing(); }, "include_existing")})
      .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", pad(6, 0)});
  include_overwritten.emplace(in, false);
  Widget::create(in, "ttk::checkbutton", opt.child("include_overwritten"),
                 {"-text", "Überschriebene / unbrauchbare Einträge anzeigen", "-variable",
                  include_overwritten->name()})
      .grid({"-row", 3, "-column", 1, "-sticky", "w", "-padx", 20, "-pady", pad(6, 0)});
  return opt;
}

// The scan controls, in two rows: the minimum size (its label beside the
// field) and "Dateitypen wählen…", then "Scan starten" and "Abbrechen" side
// by side. They head the column of the preview, the progress bar below them.
Widget PixelfundApp::build_scan_controls() {
  tk::Interp& in = root;
  tk::Callbacks& cb = *cbs_;
  Widget scan = Widget::create(in, "frame", ".scan");
  Widget size_fr = Widget::create(in, "frame", scan.child("size"));
  size_fr.grid({"-row", 0, "-column", 0, "-sticky", "w"});
  Widget::create(in, "label", size_fr.child("label"), {"-text", "Mindestgröße (KB):"})
      .pack({"-side", "left"});
  min_kb.emplace(in, "8");
  Widget::create(in, "ttk::spinbox", size_fr.child("spin"),
                 {"-from", 0, "-to", 100000, "-textvariable", min_kb->name(), "-width", 7})
      .pack({"-side", "left", "-padx", pad(4, 0)});
  Widget::create(in, "ttk::button", scan.child("types"),
                 {"-text", "Dateitypen wählen…", "-command",
                  cb.command([this] { _open_types_dialog(); }, "types_dialog")})
      .grid({"-row", 0, "-column", 1, "-sticky", "e", "-padx", pad(10, 0)});
  Widget btn_fr = Widget::create(in, "frame", scan.child("buttons"));
  btn_fr.grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", pad(6, 0)});
  in.call({"grid", "columnconfigure", scan.path(), 1, "-weight", 1});
  scan_btn = Widget::create(in, "ttk::button", btn_fr.child("scan"),
                            {"-text", "Scan starten", "-command",
                             flow_command(&Workflow::start_scan, "start_scan"), "-state",
                             "disabled"});
  scan_btn.pack({"-side", "left", "-fill", "x", "-expand", 1});
  stop_btn = Widget::create(in, "ttk::button", btn_fr.child("stop"),
                            {"-text", "Abbrechen", "-command",
                             cb.command([this] { session_.stop_event.set(); }, "stop"), "-state",
                             "disabled"});
  stop_btn.pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", pad(6, 0)});

  progress = Widget::create(in, "ttk::progressbar", ".progress",
                            {"-mode", "determinate", "-maximum", 100, "-value", 0});
  return scan;
}

Widget PixelfundApp::build_status_line() {
  tk::Interp& in = root;
  status.emplace(in, start_text());
  // It stands in the left column: a text longer than the column wraps onto
  // a further line rather than being cut (fit_to_room).
  return Widget::create(in, "label", ".status",
                        {"-textvariable", status->name(), "-anchor", "w", "-justify", "left"});
}

// The paned window of two columns, below the source frame: at the left the
// options, the status line and the result list, one below the other; at the
// right the scan controls, the progress bar and the preview. The left column
// takes the extra width; the right one keeps the width it asks for, and the
// preview takes the height of the options and the list together, so that a
// low window still has room for a picture.
PixelfundApp::Columns PixelfundApp::build_columns(const Widget& opt, const Widget& status_line,
                                                  const Widget& scan) {
  tk::Interp& in = root;
  Columns c;
  c.paned = Widget::create(in, "ttk::panedwindow", ".paned", {"-orient", "horizontal"});
  c.paned.pack({"-fill", "both", "-expand", 1, "-padx", 10, "-pady", pad(4, 6)});
  Widget left = Widget::create(in, "frame", c.paned.child("left"));
  Widget side = Widget::create(in, "frame", c.paned.child("side"));
  c.list = Widget::create(in, "frame", c.paned.child("list"));
  c.preview = Widget::create(in, "ttk::labelframe", c.paned.child("preview"),
                             {"-text", "Vorschau", "-padding", 6});
  c.paned.call({"add", left.path(), "-weight", 3});
  c.paned.call({"add", side.path(), "-weight", 0});
  opt.pack({"-in", left.path(), "-fill", "x"});
  status_line.pack({"-in", left.path(), "-fill", "x", "-pady", pad(3, 0)});
  c.list.pack({"-in", left.path(), "-fill", "both", "-expand", 1, "-pady", pad(3, 0)});
  scan.pack({"-in", side.path(), "-fill", "x", "-padx", pad(8, 0), "-pady", pad(8, 0)});
  progress.pack({"-in", side.path(), "-fill", "x", "-padx", pad(8, 0), "-pady", pad(8, 0)});
  c.preview.pack({"-in", side.path(), "-fill", "both", "-expand", 1, "-padx", pad(8, 0), "-pady",
                  pad(6, 0)});
  // Made before the paned window, these would stand behind its columns.
  for (const Widget& w : {opt, status_line, scan, progress}) in.call({"raise", w.path()});
  return c;
}

void PixelfundApp::build_preview(const Widget& prev_fr) {
  tk::Interp& in = root;
  prev_fr_ = prev_fr;
  preview_label = Widget::create(in, "label", prev_fr.child("box"),
                                 {"-bg", "#202020", "-fg", "#bbbbbb", "-text",
                                  PREVIEW_PLACEHOLDER, "-wraplength", PREVIEW_PX - 20});
  preview_label.pack();
  preview_info.emplace(in, "");
  // The caption stands right below the box, which is as high as the
  // picture it shows; it keeps the room of its lines, and the box takes the
  // height that is left above it (fit_preview_box).
  preview_info_label_ =
      Widget::create(in, "label", prev_fr.child("info"),
                     {"-textvariable", preview_info->name(), "-justify", "left", "-anchor", "nw",
                      "-wraplength", PREVIEW_PX, "-height", 5});
  preview_info_label_.pack({"-fill", "x", "-pady", pad(6, 0)});
  _preview_blank.emplace(tk::Photo::blank(in, PREVIEW_PX, PREVIEW_PX));
  // No padding: Tk adds it around a text but not around a picture alone,
  // which would move the caption by its pixels between the two.
  preview_label.configure({"-image", _preview_blank->name(), "-compound", "center", "-width",
                           PREVIEW_PX, "-height", PREVIEW_PX, "-padx", 0, "-pady", 0});
  // _preview_photo and _preview_after start empty as declared.
}

void PixelfundApp::build_list(const Widget& tree_fr) {
  tk::Interp& in = root;
  std::vector<std::string> cols;
  for (const auto& c : kColumns) cols.emplace_back(c.id);
  tree = Widget::create(in, "ttk::treeview", tree_fr.child("tree"),
                        {"-columns", Obj::list(cols), "-show", "headings", "-selectmode",
                         "extended"});
  // The font of the list's cells (the named font where the theme gives
  // none).
  Obj cell_font = in.call({"ttk::style", "lookup", "Treeview", "-font"});
  if (cell_font.str().empty()) cell_font = Obj("TkDefaultFont");
  auto measure = [&](const std::string& text) {
    return static_cast<int>(in.call({"font", "measure", cell_font, text}).to_int());
  };
  char widest_digit = '0';
  for (char c = '1'; c <= '9'; ++c) {
    if (measure(std::string(1, c)) > measure(std::string(1, widest_digit))) widest_digit = c;
  }
  for (const auto& c : kColumns) {
    int width = c.width;
    for (const std::string& v : fixed_form_values(c.id, widest_digit)) {
      width = std::max(width, measure(v) + kCellMargin);
    }
    tree.call({"heading", c.id, "-text", c.id});
    tree.call({"column", c.id, "-width", width, "-minwidth", kMinColumnWidth, "-stretch",
               Obj::boolean(c.stretch), "-anchor", c.anchor});
    column_widths_.push_back(width);
    columns_width_ += width;
  }
  in.call({"bind", tree.path(), "<Configure>",
           Obj::list({cbs_->command(
                          tk::CommandFn([this](const std::vector<Obj>& a) {
                            if (!a.empty()) fit_columns(static_cast<int>(a[0].to_int()));
                          }),
                          "fit_columns"),
                      "%w"})});
  Widget vsb = Widget::create(in, "ttk::scrollbar", tree_fr.child("vsb"),
                              {"-orient", "vertical", "-command",
                               Obj::list({tree.path(), "yview"})});
  Widget hsb = Widget::create(in, "ttk::scrollbar", tree_fr.child("hsb"),
                              {"-orient", "horizontal", "-command",
                               Obj::list({tree.path(), "xview"})});
  tree.configure({"-yscrollcommand", Obj::list({vsb.path(), "set"}), "-xscrollcommand",
                  Obj::list({hsb.path(), "set"})});
  tree.grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  vsb.grid({"-row", 0, "-column", 1, "-sticky", "ns"});
  hsb.grid({"-row", 1, "-column", 0, "-sticky", "ew"});
  in.call({"grid", "rowconfigure", tree_fr.path(), 0, "-weight", 1});
  in.call({"grid", "columnconfigure", tree_fr.path(), 0, "-weight", 1});
  tree.configure({"-height", 12});
  tree_fr.configure({"-width", 600, "-height", 320});
  in.call({"grid", "propagate", tree_fr.path(), 0});
}

// The recovery row stands below the paned window. It is packed ahead of it
// (from the bottom edge), so that a window too low for everything shrinks
// the list and the preview rather than hiding the recovery buttons.
void PixelfundApp::build_bottom(const Widget& paned) {
  tk::Interp& in = root;
  Widget bottom = Widget::create(in, "frame", ".bottom");
  bottom.pack({"-side", "bottom", "-before", paned.path(), "-fill", "x", "-padx", 10, "-pady",
               pad(0, 10)});
  rec_sel_btn = Widget::create(in, "ttk::button", bottom.child("selected"),
                               {"-text", "Auswahl wiederherstellen…", "-command",
                                flow_command(&Workflow::recover_selected, "recover_selected"),
                                "-state", "disabled"});
  rec_sel_btn.pack({"-side", "left"});
  rec_all_btn = Widget::create(in, "ttk::button", bottom.child("all"),
                               {"-text", "Alle wiederherstellen…", "-command",
                                flow_command(&Workflow::recover_all, "recover_all"), "-state",
                                "disabled"});
  rec_all_btn.pack({"-side", "left", "-padx", 6});
  Widget::create(in, "label", bottom.child("hint"),
                 {"-text", "Ziel muss auf einem ANDEREN Laufwerk liegen!", "-fg", "#b00020"})
      .pack({"-side", "right"});
}

// The result list's context menu and its bindings. The scripts hold only the
// program's own command names and Tk's event fields.
void PixelfundApp::build_list_menu() {
  tk::Interp& in = root;
  tk::Callbacks& cb = *cbs_;
  menu = Widget::create(in, "menu", tree.child("menu"), {"-tearoff", 0});
  menu.call({"add", "command", "-label", "Wiederherstellen…", "-command",
             flow_command(&Workflow::recover_selected, "menu_recover")});

  std::string ctx = cb.command(
      tk::CommandFn([this](const std::vector<Obj>& a) {
        if (a.size() < 3) return;
        MouseEvent ev;
        ev.y = static_cast<int>(a[0].to_int());
        ev.x_root = static_cast<int>(a[1].to_int());
        ev.y_root = static_cast<int>(a[2].to_int());
        _context_menu(ev);
      }),
      "context_menu");
  Obj ctx_script = Obj::list({ctx, "%y", "%X", "%Y"});
  in.call({"bind", tree.path(), "<Button-2>", ctx_script});
  in.call({"bind", tree.path(), "<Button-3>", ctx_script});
  in.call({"bind", tree.path(), "<<TreeviewSelect>>",
           Obj::list({cb.command([this] { _on_select(); }, "on_select")})});
}

// The options frame, the status line and the preview box fit themselves to
// the room the window gives them, at every size.
void PixelfundApp::fit_to_room(const Widget& opt, const Widget& status_line,
                               const Widget& prev_fr) {
  tk::Interp& in = root;
  tk::Callbacks& cb = *cbs_;
  opt_fit_.frame = opt;
  opt_fit_.cols[0] = {Widget(in, opt.child("carve")), fs_rb_, Widget(in, opt.child("only_deleted")),
                      Widget(in, opt.child("include_existing"))};
  opt_fit_.cols[1] = {Widget(in, opt.child("photo")), Widget(in, opt.child("raw")),
                      Widget(in, opt.child("name_by_date")),
                      Widget(in, opt.child("include_overwritten"))};
  for (int c = 0; c < 2; ++c) {
    for (const Widget& w : opt_fit_.cols[c]) {
      // A style of its own per column ("PfWrapLeft.TCheckbutton", ...),
      // which carries the column's wrap length.
      const std::string cls = in.call({"winfo", "class", w.path()}).str();
      w.configure({"-style", std::string(c == 0 ? "PfWrapLeft." : "PfWrapRight.") + cls});
    }
  }
  in.call({"bind", opt.path(), "<Configure>",
           Obj::list({cb.command(
                          tk::CommandFn([this](const std::vector<Obj>& a) {
                            if (!a.empty()) fit_options(static_cast<int>(a[0].to_int()));
                          }),
                          "fit_options"),
                      "%w"})});
  in.call({"bind", status_line.path(), "<Configure>",
           Obj::list({cb.command(
                          tk::CommandFn([this, status_line](const std::vector<Obj>& a) {
                            if (a.empty()) return;
                            const long long wrap = std::max<long long>(1, a[0].to_int() - 4);
                            if (status_line.cget("-wraplength").to_int(root.raw()) != wrap) {
                              status_line.configure({"-wraplength", wrap});
                            }
                          }),
                          "fit_status"),
                      "%w"})});
  in.call({"bind", prev_fr.path(), "<Configure>",
           Obj::list({cb.command([this] { fit_preview_box(); }, "fit_preview")})});
}

namespace {
int winfo(tk::Interp& in, const char* what, const Widget& w) {
  return static_cast<int>(in.call({"winfo", what, w.path()}).to_int(in.raw()));
}
// Narrowest wrap length a label is given.
constexpr int kMinWrap = 120;
// The lines a label of words `widths` takes at wrap length `wrap`, broken
// at its spaces as Tk breaks it (a word wider than the line has one of its
// own).
int wrapped_lines(const std::vector<int>& widths, int space, int wrap) {
  int lines = 1, used = 0;
  for (int w : widths) {
    if (used > 0 && used + space + w > wrap) {
      ++lines;
      used = w;
    } else {
      used += (used > 0 ? space : 0) + w;
    }
  }
  return lines;
}
}  // namespace

void PixelfundApp::fit_columns(int width) {
  // Tk narrows stretching columns down to their minimum before a list too
  // narrow for its columns scrolls: where the list has no room for every
  // column, none stretches and each keeps its own width; where it has, Name
  // and Info stretch into the room.
  const bool room = width >= columns_width_;
  for (std::size_t i = 0; i < column_widths_.size(); ++i) {
    const Column& c = kColumns[i];
    if (!c.stretch) continue;
    if (room) {
      tree.call({"column", c.id, "-stretch", Obj::boolean(true)});
    } else {
      tree.call({"column", c.id, "-stretch", Obj::boolean(false), "-width", column_widths_[i]});
    }
  }
}

void PixelfundApp::fit_options(int width) {
  OptionsFit& f = opt_fit_;
  tk::Interp& in = root;
  if (!f.measured) {
    // Measured once, before any label wraps.
    f.natural = winfo(in, "reqwidth", f.frame);
    for (int c = 0; c < 2; ++c) {
      const int padx = c == 0 ? 0 : 40;
      for (const Widget& w : f.cols[c]) {
        const int req = winfo(in, "reqwidth", w) + padx;
        const std::string label = w.cget("-text").str();
        const int text = static_cast<int>(in.call({"font", "measure", "TkDefaultFont", label}).to_int(in.raw()));
        f.col_natural[c] = std::max(f.col_natural[c], req);
        f.beside_text[c] = std::max(f.beside_text[c], req - text);
        // The widths of the label's words, for telling how many lines it
        // takes at a wrap length.
        std::vector<int> words;
        std::size_t at = 0;
        while (at < label.size()) {
          const std::size_t end = std::min(label.find(' ', at), label.size());
          if (end > at) {
            words.push_back(static_cast<int>(
                in.call({"font", "measure", "TkDefaultFont", label.substr(at, end - at)}).to_int(in.raw())));
          }
          at = end + 1;
        }
        f.words[c].push_back(std::move(words));
      }
    }
    f.space = static_cast<int>(in.call({"font", "measure", "TkDefaultFont", " "}).to_int(in.raw()));
    f.measured = true;
  }
  int wrap[2] = {0, 0};
  const int short_by = f.natural - width;
  const int both = f.col_natural[0] + f.col_natural[1];
  if (short_by > 0 && both > 0) {
    // The two label columns give up the missing width between them; the
    // sizes and buttons beside them keep theirs. Of the ways to share it,
    // the one whose rows take the fewest lines is taken (a row is as high
    // as its higher label), the nearest to sharing it in proportion to the
    // columns' widths among equals.
    const int proportional = static_cast<int>(static_cast<long long>(short_by) * f.col_natural[0] / both);
    int best_lines = -1, best_gives = proportional;
    for (int gives = 0; gives <= short_by; gives += 4) {
      const int w0 = std::max(kMinWrap, f.col_natural[0] - gives - f.beside_text[0]);
      const int w1 = std::max(kMinWrap, f.col_natural[1] - (short_by - gives) - f.beside_text[1]);
      int lines = 0;
      for (std::size_t r = 0; r < f.words[0].size() || r < f.words[1].size(); ++r) {
        int row = 1;
        for (int c = 0; c < 2; ++c) {
          if (r < f.words[c].size()) row = std::max(row, wrapped_lines(f.words[c][r], f.space, c == 0 ? w0 : w1));
        }
        lines += row;
      }
      if (best_lines < 0 || lines < best_lines ||
          (lines == best_lines && std::abs(gives - proportional) < std::abs(best_gives - proportional))) {
        best_lines = lines;
        best_gives = gives;
      }
    }
    const int col[2] = {f.col_natural[0] - best_gives, f.col_natural[1] - (short_by - best_gives)};
    for (int c = 0; c < 2; ++c) wrap[c] = std::max(kMinWrap, col[c] - f.beside_text[c]);
  }
  for (int c = 0; c < 2; ++c) {
    if (wrap[c] == f.wrap[c]) continue;
    f.wrap[c] = wrap[c];
    const std::string style = c == 0 ? "PfWrapLeft." : "PfWrapRight.";
    for (const char* cls : {"TCheckbutton", "TRadiobutton"}) {
      in.call({"ttk::style", "configure", style + cls, "-wraplength", wrap[c]});
    }
  }
}

void PixelfundApp::_set_busy(bool busy) {
  scan_btn.set_enabled(!busy);
  stop_btn.set_enabled(busy);
  bool recover = !busy && !session_.items().empty();
  rec_sel_btn.set_enabled(recover);
  rec_all_btn.set_enabled(recover);
}

// The row of the result list drawn at height `y`, or "" over the headings
// and below the last row. Tk's own answer is off by one row once the list is
// scrolled (over the headings it names the hidden row above the first one
// shown), so it counts only when the row's box on screen holds `y`; else the
// row next to it is checked.
std::string PixelfundApp::row_at(int y) const {
  std::string row = tree.call({"identify", "row", 0, y}).str();
  if (row.empty()) return row;
  auto holds = [&](const std::string& id) {
    if (id.empty()) return false;
    std::vector<Obj> box = tree.call({"bbox", id}).elements(root.raw());
    if (box.size() != 4) return false;  // not on screen
    long long top = box[1].to_int(root.raw());
    return top <= y && y < top + box[3].to_int(root.raw());
  };
  if (holds(row)) return row;
  for (const char* side : {"next", "prev"}) {
    std::string other = tree.call({side, row}).str();
    if (holds(other)) return other;
  }
  return {};
}

void PixelfundApp::_context_menu(const MouseEvent& event) {
  std::string row = row_at(event.y);
  if (row.empty() || session_.busy()) return;
  std::vector<std::string> sel = tree.call({"selection"}).strings(root.raw());
  bool selected = false;
  for (const auto& s : sel) selected = selected || s == row;
  // The clicked row becomes the selection when it is not part of it; the
  // focus row stays where it is, and with it the preview, which shows the
  // focus row (a changed selection reaches _on_select as any other does).
  if (!selected) tree.call({"selection", "set", Obj::list({Obj(row)})});
  root.call({"tk_popup", menu.path(), event.x_root, event.y_root});
}

}  // namespace pixelfund::ui
