// The main window: PixelfundApp holds every widget, every Tk variable and
// the state that the window and the scan and recovery workflow share.
//
// Everything here runs on the GUI thread (the thread that owns the Tk
// interpreter), except what is marked for worker threads: `q`, `stop_event`,
// `scanned_source`, `scan_note` and `fs_read_lock`. The previews are made by
// the window's PreviewService (imaging/preview_service.h); the window only
// asks for them and shows what comes back.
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
#include <vector>

#include "imaging/limits.h"
#include "imaging/preview.h"
#include "imaging/preview_service.h"
#include "media/found_item.h"
#include "media/ordered_map.h"
#include "media/startup.h"
#include "media/tables.h"
#include "media/thread_set.h"
#include "media/worker_message.h"
#include "system/disks.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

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

// What the window asks of the system. The defaults (system()) are the real
// services; tests give their own.
struct WindowEnv {
  // Whether the platform has an effective user id (every POSIX system).
  bool has_euid = true;
  std::function<bool()> is_root;
  std::function<std::vector<DeviceEntry>()> list_devices;
  std::function<std::string()> user_home;
  // Full path of the running executable.
  std::string exe_path;
  // Whether a font of the system draws a character (empty: none does).
  std::function<bool(char32_t)> font_has;
  // Tk's windowing system ("x11", "aqua", "win32"); empty: as Tk reports it.
  std::string windowing_system;
  // The sign file a window that asked for this administrator copy waits
  // for (taken out of the environment); asked only with "--elevated".
  std::function<std::optional<std::string>()> take_ready_path;
  // Opens the reader through which the previews read deep-scan finds
  // (empty: a RawReader of the source).
  PreviewService::OpenMedium open_preview_medium;

  static WindowEnv system();
};

class PixelfundApp;

// The scan and recovery workflow as the window sees it: the queue poll and
// the commands of the scan, recovery and restart controls. The program
// entry hands the real one to the window when it is built; without one
// these controls do nothing.
class Workflow {
 public:
  virtual ~Workflow() = default;
  // One tick of the queue poll (schedules the next one).
  virtual void poll() = 0;
  virtual void start_scan() = 0;
  virtual void recover_selected() = 0;
  virtual void recover_all() = 0;
  // The header button's restart, and the question asked once after start.
  virtual void elevate() = 0;
  virtual void ask_elevate() = 0;
};
// Makes the workflow of a window; called once by the window's constructor.
using WorkflowFactory = std::function<std::unique_ptr<Workflow>(PixelfundApp&)>;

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

class PixelfundApp {
 public:
  // Builds the whole window in `root`; arms the queue poll 100 ms later.
  // `dialogs` defaults to Tk's own dialogs; `workflow` makes the workflow
  // behind the scan, recovery and restart controls (none: they do nothing).
  explicit PixelfundApp(tk::Interp& root, WindowEnv env = WindowEnv::system(),
                        std::unique_ptr<Dialogs> dialogs = nullptr,
                        WorkflowFactory workflow = {});
  virtual ~PixelfundApp();
  PixelfundApp(const PixelfundApp&) = delete;
  PixelfundApp& operator=(const PixelfundApp&) = delete;

  // ---- state shared with the workflow (created by the constructor)
  tk::Interp& root;
  MessageQueue<WorkerMessage> q;
  std::vector<std::shared_ptr<FoundItem>> items;
  std::map<std::string, std::string> device_map;  // chooser label -> source path
  ThreadEvent stop_event;
  bool busy = false;
  // True while the busy state is a scan's (not a recovery's); cleared with
  // the busy state.
  bool scanning = false;
  std::optional<std::string> scanned_source;
  std::string scan_note;

 private:
  // Declared here so that they exist before the widgets that use them and go
  // after them.
  WindowEnv env_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<tk::Callbacks> cbs_;

 public:
  // ---- widgets and Tk variables (created by _setup_ui)
  tk::Widget dev_combo;
  OrderedMap<std::string, TypeSwitch> type_vars;
  std::optional<tk::StringVar> mode;
  std::optional<tk::BoolVar> want_photo;
  std::optional<tk::BoolVar> want_raw;
  std::optional<tk::BoolVar> only_deleted;
  std::optional<tk::BoolVar> name_by_date;
  std::optional<tk::BoolVar> include_existing;
  std::optional<tk::BoolVar> include_overwritten;
  std::optional<tk::StringVar> min_kb;
  tk::Widget scan_btn;
  tk::Widget stop_btn;
  tk::Widget progress;
  std::optional<tk::StringVar> status;
  tk::Widget preview_label;
  std::optional<tk::StringVar> preview_info;
  std::optional<tk::Photo> _preview_blank;
  std::optional<tk::Photo> _preview_photo;
  // The pending timer of the selection delay (also of a picture to be made
  // anew for a changed box).
  std::optional<tk::TimerId> _preview_after;
  // Taken around every read through a filesystem find's file handle outside
  // the scan (preview threads, the recovery worker): the medium reader under
  // the scan's image serves one thread at a time.
  std::mutex fs_read_lock;
  tk::Widget tree;
  tk::Widget rec_sel_btn;
  tk::Widget rec_all_btn;
  tk::Widget menu;

  // ---- busy state and context menu
  void _set_busy(bool busy_now);
  virtual void _context_menu(const MouseEvent& event);

  // ---- source choice
  // Starts the drive listing on a thread; its result comes through `q`.
  virtual void detect_devices();
  virtual void choose_image();
  // The drive listing's result (or its error), on the GUI thread.
  void _devices_listed(const std::vector<DeviceEntry>& devices,
                       const std::optional<std::string>& error);
  // True from the start of a drive listing until its result is shown.
  bool listing_devices() const { return listing_devices_; }

  // ---- file types and scan options
  void _init_type_vars();
  virtual void _open_types_dialog();
  void _set_types(const std::vector<TypeRow>& types, bool on, const std::string& which);
  virtual void _toggle_group(const std::string& which);
  ExtSet _selected_exts() const;
  virtual void _on_include_existing();
  std::int64_t _min_size_bytes(bool normalize = false);

  // ---- result list
  void _add_item(std::shared_ptr<FoundItem> item);
  bool _visible(const FoundItem& item) const;
  virtual void _refilter();

  // ---- preview pane
  virtual void _on_select();
  void _load_preview();
  void _set_preview(const std::string& text, const std::string& info = "");
  std::string _preview_caption(const FoundItem& item, const std::string& extra = "") const;
  // Shows the result for find `idx`, whose picture was made for `made_for`.
  void _show_preview(std::int64_t idx, const PreviewResult& pair, PreviewBox made_for);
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
  bool preview_loading() const { return previews_.loading(); }

  // ---- the workflow's controls and the queue poll (handed to the workflow)
  virtual void _poll();
  virtual void start_scan();
  virtual void recover_selected();
  virtual void recover_all();
  virtual void elevate();
  virtual void ask_elevate();
  Workflow* workflow() { return workflow_.get(); }

  // ---- the end of the window
  // What closing the window does: its close box (WM_DELETE_WINDOW), the
  // application menu's quit on macOS (::tk::mac::Quit, also the Dock's
  // "Beenden" and logging out) and a restart whose administrator copy has
  // come up all end here.
  virtual void _on_close();

  // ---- background threads of the window and its workflow
  // Starts `fn` on a new thread the window keeps track of. Throws
  // std::system_error when no thread can be started.
  void start_thread(std::function<void()> fn);
  // True while a thread started here or a preview thread has not ended.
  bool threads_running();
  // Waits for every thread started here and every preview thread (tests,
  // and the window's end).
  void join_threads();
  // Asks the running work to end (the stop event, the decode of the last
  // preview request) and waits at most `wait` for it; true when every
  // thread started here has ended.
  bool stop_threads(std::chrono::milliseconds wait);

  // ---- for tests and the program entry
  // The file-type dialog last opened (it may be gone).
  const tk::Widget& types_dialog() const { return types_dialog_; }
  // The filesystem-scan radio button and the header's restart button
  // (invalid when there is none).
  const tk::Widget& fs_radio() const { return fs_rb_; }
  const tk::Widget& admin_button() const { return admin_btn_; }
  Dialogs& dialogs() { return *dialogs_; }
  const WindowEnv& env() const { return env_; }
  // Runs `fn` on the root window's timer `ms` later; the timer goes with the
  // window.
  tk::TimerId schedule(int ms, std::function<void()> fn);

 private:
  void _setup_ui();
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
  // Lets the labels of the options' two left columns wrap as far as the
  // frame of `width` pixels needs, so that the column of buttons keeps its
  // room.
  void fit_options(int width);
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
  } opt_fit_;
  ThreadSet threads_;
  // After `q` and `fs_read_lock`, which it uses; gone before them.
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
