// The main window: PixelfundApp holds every widget and every Tk variable,
// and shows the scan session (media/scan_session.h) that the program entry
// owns and the workflow changes: its finds as the result list, its busy
// state on the action buttons. It reaches the workflow through
// ui/workflow.h, which is also all the workflow sees of the window. The
// previews are made by the window's PreviewService
// (imaging/preview_service.h); the window only asks for them and shows what
// comes back.
//
// Everything here runs on the GUI thread (the thread that owns the Tk
// interpreter); worker threads reach the window only through the session's
// queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/limits.h"
#include "imaging/preview.h"
#include "imaging/preview_service.h"
#include "media/found_item.h"
#include "media/scan_session.h"
#include "media/ordered_map.h"
#include "media/startup.h"
#include "media/tables.h"
#include "media/thread_set.h"
#include "media/worker_message.h"
#include "system/disks.h"
#include "ui/dialogs.h"
#include "ui/tk.h"
#include "ui/window_env.h"
#include "ui/workflow.h"

namespace pixelfund::ui {

// The name shown for The Sleuth Kit in the status line and the filesystem
// scan option.
inline constexpr std::string_view TSK_LABEL = "The Sleuth Kit";

// Texts of the window that more than one place uses.
inline constexpr std::string_view NO_DRIVES = "Keine Laufwerke gefunden";
inline constexpr std::string_view IMAGE_SUFFIX = "  [Image-Datei]";
inline constexpr std::string_view PREVIEW_PLACEHOLDER = "Bild in der Liste anklicken";
// The header's restart button, and the lock shown before it where a font
// draws one.
inline constexpr std::string_view RESTART_LABEL = "Als Administrator neu starten";
inline constexpr char32_t LOCK_GLYPH = U'\U0001F512';

// The mouse position of a click on the result list: `y` inside the list,
// `x_root`, `y_root` on the screen.
struct MouseEvent {
  int y = 0;
  int x_root = 0;
  int y_root = 0;
};

// One file-type switch: the Tk variable of its check box and the row's
// extension set (shared with the table).
struct TypeSwitch {
  tk::BoolVar var;
  const ExtSet* exts;
};

// What the window shows, read in one call (ui/window_query.cpp): for tests
// and checks that should not depend on the widgets behind it.
struct ShownRow {
  std::string id;  // the row's id: the find's index in the session
  std::vector<std::string> values;
  bool operator==(const ShownRow&) const = default;
};
// The enabled state of the action buttons.
struct ButtonStates {
  bool scan = false;
  bool stop = false;
  bool recover_selected = false;
  bool recover_all = false;
  bool operator==(const ButtonStates&) const = default;
};
struct ShownPreview {
  // The text over the box ("" once a picture is shown), and the caption.
  std::string text;
  std::string caption;
  // The picture shown, in pixels; false and 0 × 0 while the box shows the
  // blank picture.
  bool picture = false;
  int picture_width = 0;
  int picture_height = 0;
  // The Tk image the box shows, and whether it is the blank picture.
  std::string image;
  bool blank = false;
  // The box's size as drawn, and the timer of a preview still to be asked
  // for (the selection delay, a picture to be made anew for a changed box).
  int box_width = 0;
  int box_height = 0;
  bool pending = false;
};
// The source chooser: its entries in order, its current text, and the
// source path of each entry that names one (the placeholder names none).
struct ShownSource {
  std::vector<std::string> entries;
  std::string text;
  std::map<std::string, std::string> paths;  // label -> path
  bool operator==(const ShownSource&) const = default;
};
// The switches of step 2 and of the file-type dialog as they stand.
struct ShownOptions {
  ScanMode mode = ScanMode::carve;
  bool photo = false;  // the group switches
  bool raw = false;
  bool only_deleted = false;
  bool name_by_date = false;
  bool include_existing = false;
  bool include_overwritten = false;
  std::string min_kb;  // the minimum size in KB as typed
  // The file-type switches (label, on), photo types then RAW types in table
  // order.
  std::vector<std::pair<std::string, bool>> types;
  // The switch of the type `label` (none: no such type).
  std::optional<bool> type(std::string_view label) const;
  bool operator==(const ShownOptions&) const = default;
};
struct WindowShown {
  std::vector<ShownRow> rows;  // in the list's order
  std::vector<std::string> selection;
  std::string focus;  // "" with no focus row
  std::string status;
  ButtonStates buttons;
  // The progress bar: "determinate" or "indeterminate", and its value.
  std::string progress_mode;
  double progress_value = 0;
  ShownPreview preview;
  ShownSource source;
  ShownOptions options;
  // The ids of `rows`.
  std::vector<std::string> row_ids() const;
};

// The controls a test presses (press()).
enum class Button {
  detect,            // "Laufwerke suchen"
  image,             // "Image-Datei…"
  types,             // "Dateitypen wählen…"
  scan,              // "Scan starten"
  stop,              // "Abbrechen"
  recover_selected,  // "Auswahl wiederherstellen…"
  recover_all,       // "Alle wiederherstellen…"
  admin,             // the header's restart button
};

// The check boxes of step 2 that a test ticks (set_option()).
enum class Option {
  photo,                // "Alle Fotos (…)"
  raw,                  // "Alle Kamera-RAW (…)"
  only_deleted,         // "Nur gelöschte Bilder anzeigen und wiederherstellen"
  name_by_date,         // "Deep-Scan-Funde beim Speichern nach Aufnahmedatum benennen"
  include_existing,     // "Auch vorhandene Bilder anzeigen (…)"
  include_overwritten,  // "Überschriebene / unbrauchbare Einträge anzeigen"
};

class PixelfundApp : public WorkflowWindow {
 public:
  // Builds the whole window in `root` for `session`, which outlives it; arms
  // the queue poll 100 ms later. `dialogs` defaults to Tk's own dialogs;
  // `workflow` makes the workflow whose operations the scan, recovery and
  // restart controls and the queue poll are bound to (none: they do
  // nothing).
  PixelfundApp(tk::Interp& root, ScanSession& session, WindowEnv env = WindowEnv::system(),
               std::unique_ptr<Dialogs> dialogs = nullptr, WorkflowFactory workflow = {});
  ~PixelfundApp() override;
  PixelfundApp(const PixelfundApp&) = delete;
  PixelfundApp& operator=(const PixelfundApp&) = delete;

  tk::Interp& root;

 private:
  ScanSession& session_;
  // One Tcl value per display text that rows share (result list).
  std::map<std::string, tk::Obj, std::less<>> shared_texts_;
  tk::Obj shared_text(std::string text);
  // Declared here so that they exist before the widgets that use them and go
  // after them.
  WindowEnv env_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<tk::Callbacks> cbs_;
  // ---- the source chooser and the options (created by _setup_ui)
  std::map<std::string, std::string> device_map;  // chooser label -> source path
  tk::Widget dev_combo;
  OrderedMap<std::string, TypeSwitch> type_vars;
  std::optional<tk::StringVar> mode;
  std::optional<tk::BoolVar> want_photo;
  std::optional<tk::BoolVar> want_raw;
  std::optional<tk::BoolVar> only_deleted;
  std::optional<tk::BoolVar> include_existing;
  std::optional<tk::StringVar> min_kb;

 public:
  // ---- busy state
  // The action buttons for a busy or an idle window (the recovery buttons
  // when idle and the session holds finds).
  void _set_busy(bool busy) override;

  // ---- source choice
  // Starts the drive listing on a thread; its result comes through the
  // session's queue.
  void detect_devices();
  void choose_image();
  // True from the start of a drive listing until its result is shown.
  bool listing_devices() const { return listing_devices_; }

  // ---- file types and scan options
  void _open_types_dialog();
  ExtSet _selected_exts() const override;
  std::int64_t _min_size_bytes(bool normalize = false) override;

  // ---- result list
  void _add_item(std::int64_t idx) override;
  // Virtual, as _on_select and _on_close: the window tests replace them by
  // probes that record the call.
  virtual void _refilter();

  // ---- preview pane
  virtual void _on_select();
  void _load_preview();
  void _set_preview(const std::string& text, const std::string& info = "");
  // A new list: the service forgets the old one's previews, the box shows
  // the placeholder.
  void _reset_preview();
  // The service that makes the previews.
  PreviewService& previews() { return previews_; }

  // The box the preview's pictures are made for: PREVIEW_PX wide and high,
  // or less on a side where the window has less room for it (above the
  // caption, which stays whole).
  PreviewBox preview_box() const { return preview_box_; }

  // True while a preview thread is reading or decoding, or its result waits
  // on the queue.
  bool preview_loading() const override { return previews_.loading(); }

  // ---- what the workflow reads and has shown (ui/workflow.h)
  std::optional<std::string> chosen_source() const override;
  ScanChoice scan_choice() const override;
  bool names_by_date() const override;
  std::vector<std::int64_t> selected_rows() const override;
  std::vector<std::int64_t> shown_rows() const override;
  void set_progress(double percent) override;
  void reset_progress() override;
  void set_indeterminate() override;
  void end_progress() override;
  void set_status(const std::string& text) override;
  void clear_results() override;
  // The workflow behind the controls (none in a window built without one).
  Workflow* workflow() { return workflow_.get(); }

  // ---- the end of the window
  // What closing the window does: its close box (WM_DELETE_WINDOW), the
  // application menu's quit on macOS (::tk::mac::Quit, also the Dock's
  // "Beenden" and logging out) and a restart whose administrator copy has
  // come up all end here.
  void _on_close() override;

  // ---- background threads of the window and its workflow
  // Starts `fn` on a new thread the window keeps track of. Throws
  // std::system_error when no thread can be started.
  void start_thread(std::function<void()> fn) override;
  // Waits for every thread started here and every preview thread (tests,
  // and the window's end).
  void join_threads();
  // Asks the running work to end (the stop event, the decode of the last
  // preview request) and waits at most `wait` for it; true when every
  // thread started here has ended.
  bool stop_threads(std::chrono::milliseconds wait);

  // ---- what the window shows, and the actions of a user (tests)
  WindowShown shown() const;
  // The values of the row `id` (none: no such row).
  std::optional<std::vector<std::string>> row_values(const std::string& id) const;
  std::string status_text() const;
  ButtonStates buttons() const;
  ShownPreview preview_shown() const;
  ShownSource source_shown() const;
  ShownOptions options_shown() const;
  // Invokes the button as a click does (a disabled one does nothing).
  void press(Button button);
  // Sets the list's selection to `ids` (the preview follows as for a
  // click: <<TreeviewSelect>> on the next event loop run).
  void select_rows(const std::vector<std::string>& ids);
  // Makes `id` the focus row ("" : none), as the arrow keys do.
  void focus_row(const std::string& id);
  // Asks for the preview of the focus row at once, without waiting for the
  // selection delay (whose timer is cancelled).
  void load_preview_now();
  // Picks the chooser's entry `source`, by its label or by the path it
  // names. A path that no entry names is added as "Image-Datei…" adds the
  // file chosen in its dialog (and refused as there).
  void choose_source(const std::string& source);
  // Clicks the radio button of `mode` (a disabled one does nothing).
  void set_mode(ScanMode mode);
  // Clicks the check box of `option` when it is not `on` already: its
  // command runs as on a click (a disabled one does nothing).
  void set_option(Option option, bool on);
  // Types `text` into the minimum-size field in place of what it holds.
  void set_min_kb(const std::string& text);
  // Ticks or unticks the file type `label` as its check box in the
  // file-type dialog does; false when there is no such type.
  bool set_type(const std::string& label, bool on);

  // ---- for tests and the program entry
  // The file-type dialog last opened (it may be gone).
  const tk::Widget& types_dialog() const { return types_dialog_; }
  // The filesystem-scan radio button and the header's restart button
  // (invalid when there is none).
  const tk::Widget& fs_radio() const { return fs_rb_; }
  const tk::Widget& admin_button() const { return admin_btn_; }
  Dialogs& dialogs() override { return *dialogs_; }
  const WindowEnv& env() const { return env_; }
  // Runs `fn` on the root window's timer `ms` later; the timer goes with the
  // window.
  TimerToken schedule(int ms, std::function<void()> fn) override;

 private:
  // ---- the window's own steps (no test calls them)
  void _context_menu(const MouseEvent& event);
  // The drive listing's result (or its error), on the GUI thread.
  void _devices_listed(const std::vector<DeviceEntry>& devices,
                       const std::optional<std::string>& error);
  // Adds the image file `path` to the chooser and picks it (a path whose
  // name does not survive Tcl is refused with a warning).
  void add_image(const std::string& path);
  void _init_type_vars();
  // The include-existing switch's command: ticked, it unticks only-deleted;
  // the list is filtered anew.
  void _on_include_existing();
  void _set_types(const std::vector<TypeRow>& types, bool on, const std::string& which);
  void _toggle_group(const std::string& which);
  bool _visible(const FoundItem& item) const;
  // The display values of the row of `item` (index `idx`) as a Tcl list.
  tk::Obj row_obj(const FoundItem& item, std::int64_t idx);
  std::string _preview_caption(const FoundItem& item, const std::string& extra = "") const;
  // Shows the result for find `idx`, whose picture was made for `made_for`.
  void _show_preview(std::int64_t idx, const PreviewResult& pair, PreviewBox made_for);
  // True while a thread started here or a preview thread has not ended.
  bool threads_running();

  // Builds the window: one builder per frame, called in the order of the
  // frames on screen (app.cpp).
  void _setup_ui();
  void build_header();
  void build_source();
  tk::Widget build_options();
  tk::Widget build_scan_controls();
  tk::Widget build_status_line();
  // The paned window and the frames of its columns that later builders fill.
  struct Columns {
    tk::Widget paned;
    tk::Widget list;
    tk::Widget preview;
  };
  Columns build_columns(const tk::Widget& opt, const tk::Widget& status_line,
                        const tk::Widget& scan);
  void build_preview(const tk::Widget& prev_fr);
  void build_list(const tk::Widget& tree_fr);
  void build_bottom(const tk::Widget& paned);
  void build_list_menu();
  void fit_to_room(const tk::Widget& opt, const tk::Widget& status_line,
                   const tk::Widget& prev_fr);
  // The command of a control bound to an operation of the workflow (none
  // without a workflow).
  tk::Obj flow_command(void (Workflow::*op)(), const char* name);
  std::string start_text() const;
  std::string row_at(int y) const;
  tk::BoolVar& group_var(const std::string& which);

  // Asks the service for the preview of find `idx` and shows what it
  // answers at once (a cached result, the wait for the scan, the loading
  // text). `keep_shown`: the box keeps what it shows until the result comes
  // (a picture made anew for another box size).
  void request_preview(std::int64_t idx, bool keep_shown = false);
  // Sizes the preview box to the room its frame has (the caption below it
  // kept whole) and has the shown picture made anew for a changed size.
  void fit_preview_box();
  // Shows `text` over the blank picture and `info` as the caption.
  // `keep_height`: the box keeps the height it has (the loading text in the
  // place of a picture), so that the caption does not jump.
  void show_text(const std::string& text, const std::string& info, bool keep_height);
  // Gives the box the fitted width, and the fitted height, or the height of
  // the picture it shows when that is lower (the caption right below the
  // picture) or, with `keep_height`, the height it has.
  void size_box(bool keep_height = false);
  // Lets the labels of the options' two columns wrap as far as the frame of
  // `width` pixels needs.
  void fit_options(int width);
  // Keeps the result list's columns at their widths in a list `width`
  // pixels wide: the stretching ones grow where it is wider than all of
  // them, and never shrink below their own width (it scrolls sideways).
  void fit_columns(int width);
  int columns_width_ = 0;           // the columns' own widths together
  std::vector<int> column_widths_;  // each column's own width, in order
  tk::Widget scan_btn;
  tk::Widget stop_btn;
  tk::Widget progress;
  tk::Widget preview_label;
  std::optional<tk::BoolVar> name_by_date;
  std::optional<tk::BoolVar> include_overwritten;
  std::optional<tk::StringVar> status;
  std::optional<tk::StringVar> preview_info;
  std::optional<tk::Photo> _preview_blank;
  std::optional<tk::Photo> _preview_photo;
  // The pending timer of the selection delay (also of a picture to be made
  // anew for a changed box).
  std::optional<tk::TimerId> _preview_after;
  tk::Widget rec_sel_btn;
  tk::Widget rec_all_btn;
  tk::Widget tree;
  tk::Widget menu;

  PreviewBox preview_box_;
  tk::Widget prev_fr_;
  tk::Widget preview_info_label_;
  // The options' two label columns: their check boxes and radio buttons,
  // their widths with no label wrapped and the wrap lengths applied.
  struct OptionsFit {
    tk::Widget frame;
    std::vector<tk::Widget> cols[2];
    bool measured = false;
    int natural = 0;
    int col_natural[2] = {0, 0};
    int beside_text[2] = {0, 0};
    int wrap[2] = {0, 0};
    // Per column and label, the widths of its words; the width of a space.
    std::vector<std::vector<int>> words[2];
    int space = 0;
  } opt_fit_;
  ThreadSet threads_;
  // Uses the session's queue and read lock (the session outlives the
  // window).
  PreviewService previews_;
  std::unique_ptr<Workflow> workflow_;

  bool listing_devices_ = false;
  std::string status_before_listing_;
  tk::Widget fs_rb_;
  tk::Widget admin_btn_;
  tk::Widget types_dialog_;
  std::unique_ptr<tk::Callbacks> types_dialog_cbs_;
};

}  // namespace pixelfund::ui
