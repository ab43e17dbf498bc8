// The scan and recovery workflow behind the window: the queue poll that
// brings the workers' messages to the window, starting and running a scan,
// choosing and running a recovery, and the administrator restart.
//
// The workflow changes the scan session (media/scan_session.h: the finds,
// the scanned source, the busy state) and has the window show it through
// the window's interface (ui/workflow.h); it makes no Tk call and includes
// nothing of Tk (its library, pixelfund_workflow, links no Tk). The poll, the
// commands and the start of the workers run on the GUI thread; the bodies
// of the scan and recovery workers run on threads of their own and reach
// the window only through the session's queue `q`, testing its
// `stop_event`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/saving.h"
#include "carving/carve.h"
#include "fsscan/deleted_state.h"
#include "fsscan/fs_scan.h"
#include "media/find_reader.h"
#include "media/found_item.h"
#include "media/reader.h"
#include "media/salvage.h"
#include "media/tables.h"
#include "media/worker_message.h"
#include "system/command.h"
#include "system/disks.h"
#include "system/privileges_restart.h"
#include "ui/workflow.h"

namespace pixelfund::app {

// What the workflow asks of the system. system() gives the real services;
// tests replace single ones.
struct WorkflowEnv {
  // Opens the medium of a source path read-only (a RawReader), with the
  // state the readers of its scan share.
  std::function<std::unique_ptr<MediumReader>(const std::string& path,
                                              const std::shared_ptr<MediumState>& medium)>
      open_medium;
  std::function<UnmountResult(const std::string& dev_path)> unmount;
  std::function<void(const std::string& src, const FsEmit& emit, const FsStop& stop,
                     std::int64_t min_size, const FsScanOptions& opts)>
      fs_scan;
  std::function<CheckerResult(const std::string& src, MediumReader& reader, const StopFn& stop,
                              const StatusFn& status)>
      make_checker;
  std::function<CarveResult(MediumReader& reader, const CarveOptions& opts)> carve;
  std::function<bool(const std::string& src, const std::string& dest)> same_disk;
  // The way to administrator rights on this system; none when it has no
  // sudo, su or pkexec.
  std::function<std::optional<AdminRoute>()> admin_route;
  // Every way this system has, in the order they are offered (the next one
  // is offered when one is refused; pkexec where no terminal program is).
  std::function<std::vector<AdminRoute>()> admin_routes;
  // Writes the restart files for a route (raises its file error).
  std::function<RestartFiles(const AdminRoute& route)> write_restart_script;
  // Opens the restart script in a terminal window.
  std::function<CommandResult(const std::vector<std::string>& argv)> run_terminal;
  // After the terminal opened: how long the window waits for the script to
  // run, and for the administrator copy to come up once it runs.
  std::chrono::milliseconds restart_start_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds restart_login_wait{std::chrono::minutes(10)};
  // Wall-clock seconds (with fractions).
  std::function<double()> clock;
  // Seconds (with fractions) of a steady clock, by which a poll tick keeps
  // to its time.
  std::function<double()> tick_clock;
  // Starts the body of a worker thread; empty: the window's start_thread.
  std::function<void(std::function<void()>)> start_thread;
  // The system calls that save files into the destination.
  SaveCalls save_calls = SaveCalls::system();
  // Whether the program runs with administrator rights, the user's home
  // folder (where the folder chooser opens) and the running executable (for
  // a command the user types).
  std::function<bool()> is_root;
  std::function<std::string()> user_home;
  std::string exe_path;

  static WorkflowEnv system();
};

// The plain values a scan worker runs with, fixed when the scan starts.
struct ScanArgs {
  std::string src;
  ScanMode mode = ScanMode::carve;
  std::int64_t min_size = 0;
  ExtSet allowed;
  bool inc_existing = false;
  bool inc_overwritten = false;
  // The state the readers of the scan share; null: the session's.
  std::shared_ptr<MediumState> medium;
};

class Workflow final : public ui::Workflow {
 public:
  // The workflow of `window`, which shows `session`; both outlive it.
  Workflow(ui::WorkflowWindow& window, ScanSession& session,
           WorkflowEnv env = WorkflowEnv::system());
  ~Workflow() override;

  // ---- queue poll (GUI thread)
  void poll() override;
  void _handle(const WorkerMessage& msg);

  // ---- scan
  void start_scan() override;
  // What the user can do when the system refuses to read `src` (depends on
  // the platform and on whether the program runs as root).
  std::string _access_hint(const std::string& src) const;
  // Body of the scan worker thread.
  void _scan_worker(const ScanArgs& args);

  // ---- recovery
  void recover_selected() override;
  void recover_all() override;
  void _start_recover(ItemList chosen);
  // On the GUI thread once the same-drive test of `dest` has answered:
  // refuses a destination on the scanned drive, else starts the worker
  // unless the stop was pressed meanwhile. `was_stopped`: the stop signal
  // before the test, which a refusal leaves as it was.
  void _recover_checked(ItemList chosen, const std::string& dest, const std::string& src, bool same_disk,
                        bool was_stopped);
  // Body of the recovery worker thread; `src` is the scanned source.
  void _recover_worker(const ItemList& chosen, const std::string& dest, bool by_date,
                       const std::string& src);

  // ---- administrator restart
  void ask_elevate() override;
  void elevate() override;
  // True while the window waits for the administrator copy to come up.
  bool restart_waiting() const { return restart_.has_value(); }

  const WorkflowEnv& env() const { return env_; }

 private:
  void start_worker(std::function<void()> body);
  // Lists finds of the batch being listed while `time_left`; false when a
  // find could not be listed (the tick ends).
  bool _list_finds(const std::function<bool()>& time_left);
  // Enters or leaves a busy state: the session holds it, the window shows it.
  void set_activity(Activity activity);
  // One look at the restart's signs (GUI thread, on the window's timer).
  void _watch_restart();
  // Writes the script of `route` and opens it (in a terminal window, or for
  // pkexec without one when no terminal program is installed).
  void _start_restart(const AdminRoute& route);
  // `route_refused`: the route's program ended with a status (the next
  // route is then offered).
  void _restart_failed(const std::string& reason, bool route_refused = false);
  std::optional<AdminRoute> _route_after(AdminTool tool) const;
  std::optional<AdminRoute> _route_of(AdminTool tool) const;
  // Closes the window when a SIGTERM or SIGHUP came (asked by each tick of
  // the queue poll); true when it did.
  bool _watch_stop_signal();

  // A restart whose terminal opened: its files, when the terminal opened,
  // whether its script was seen running.
  struct RestartWait {
    AdminRoute route;
    RestartFiles files;
    std::chrono::steady_clock::time_point opened;
    bool started_seen = false;
    // The script runs in a terminal window (not so for pkexec without one).
    bool terminal = true;
  };
  std::optional<RestartWait> restart_;

  ui::WorkflowWindow& window_;
  ScanSession& session_;
  WorkflowEnv env_;
  // The batch of finds being listed, taken off the queue, and how many of
  // it are listed: the rest comes in the next ticks, and until then only
  // messages that pass finds are taken.
  std::vector<std::shared_ptr<FoundItem>> listing_;
  std::size_t listed_ = 0;
};

// The WorkflowFactory of the program: the workflow with the real services.
std::unique_ptr<ui::Workflow> make_workflow(ui::WorkflowWindow& window, ScanSession& session);

// ---- texts of the workflow (pure; shared by the workers and the tests)

// The time one poll tick may take for the messages it handles (it begins
// no message once the time is spent, so that the window answers), the time
// between ticks, and the time to the next tick while messages wait.
inline constexpr double POLL_BUDGET_MS = 25;
inline constexpr int POLL_MS = 100;
inline constexpr int POLL_BUSY_MS = 5;
// A scan worker sends its finds in batches of at most FIND_BATCH_MAX, a
// partial batch after at most FIND_BATCH_MS.
inline constexpr std::size_t FIND_BATCH_MAX = 1000;
inline constexpr int FIND_BATCH_MS = 50;
// The time between ticks while a preview thread works.
inline constexpr int PREVIEW_POLL_MS = 10;

// A read of the drive that has waited this long is shown as a drive that
// does not answer, during a scan and a recovery: well beyond a drive's own
// retries of a failing sector (a few seconds), so that a slow drive that
// still answers is not taken for a hanging one.
inline constexpr std::int64_t NO_ANSWER_MS = 10000;
inline constexpr const char* NO_ANSWER_STATUS = "Das Laufwerk antwortet nicht – ein Lesezugriff wartet seit ";

// The deep scan's progress message for `done` of `total` bytes and `found`
// finds, `elapsed` seconds after the worker began: (percent, text).
std::pair<double, std::string> scan_progress(std::int64_t done, std::int64_t total,
                                             std::int64_t found, double elapsed);
// "<n> Bilder gefunden", for every number.
std::string pictures_found(std::int64_t n);
// "Dateisystem wird durchsucht … 12.400 Einträge geprüft".
std::string fs_progress_text(std::int64_t entries);
// How a scan ended, for its end message.
struct ScanEnd {
  bool stopped = false;      // the stop button was pressed
  bool drive_gone = false;   // every read failed for a stretch: the drive stopped answering
  bool drive_hangs = false;  // a read did not come back: the scan was left to it
  std::int64_t unreadable_areas = 0;    // deep scan: merged unreadable ranges passed over
  std::int64_t unreadable_folders = 0;  // filesystem scan: folders not (fully) read
};
// The scan's end message: ("Scan beendet"/"Scan abgebrochen", text).
std::pair<std::string, std::string> scan_end_message(bool stopped, double elapsed,
                                                     std::int64_t unreadable);
std::pair<std::string, std::string> scan_end_message(const ScanEnd& end, double elapsed);
// The note of the deleted-state detection for the checker's description.
std::string detection_note(const std::optional<std::string>& how);
// pictures_found(N) + ": <d> gelöscht, <e> noch vorhanden[, <u> unbekannt]".
std::string scan_summary(const ItemList& items);

// What became of the finds of a recovery run.
struct RecoveryCounts {
  std::int64_t saved = 0;       // complete copies under their plain names
  std::int64_t unreadable = 0;  // kept under their incomplete names: the medium
  // Files that could not be saved, per reason (destination), in the order
  // the reasons first came.
  std::vector<std::pair<SaveFailureReason, std::int64_t>> not_saved;
  // Finds not read because the drive had stopped answering (no file is
  // made for them).
  std::int64_t drive_unread = 0;
  // A read of the drive did not come back: the recovery was ended without it.
  bool drive_hangs = false;
  void add_not_saved(const SaveFailureReason& reason);
};

// The recovery's end text: the saved count and the folder, the files that
// could not be read completely, and those that could not be saved (one line
// per reason, singular for one).
std::string recovery_text(const RecoveryCounts& counts, const std::string& dest);

// ---- saving files (recovery worker)

// The copy's read size (4 MiB).
inline constexpr std::int64_t RECOVER_BLOCK = 4 * MB;

// The file name of a find in the destination: its capture date for a
// deep-scan find when `by_date` and the date is known, else its name (cut
// behind its last "/").
std::string recovery_name(const FoundItem& item, bool by_date);

// The first of path, base_1 + ext, base_2 + ext, ... at which `exists`
// (default: anything at that path, links not followed) gives false.
std::string _unique_path(const std::string& path,
                         const std::function<bool(const std::string&)>& exists = {});

// How the copy of one find went.
struct CopyResult {
  std::int64_t written = 0;  // bytes in the file, each at its place
  // Stretches of the find that could not be read (offsets within the find);
  // the file holds zeros there.
  std::vector<UnreadableRange> bad;
  bool ended_early = false;  // the medium or the file ended before `size`
  bool stopped = false;      // the stop came before the last block
  bool medium_gone = false;  // the drive stopped answering during the copy
  // Every byte of the find is in the file.
  bool whole(const FoundItem& item) const {
    return !stopped && !ended_early && !medium_gone && bad.empty() && written == item.size;
  }
  // Bytes in the file that were read from the medium (not zeros in place of
  // unreadable ones).
  std::int64_t readable() const {
    std::int64_t n = written;
    for (const UnreadableRange& r : bad) n -= std::max<std::int64_t>(0, std::min(r.end, written) - r.start);
    return n;
  }
};

// Copies one find into the open file `fd` in blocks of at most
// RECOVER_BLOCK, as the find reader gives it (media/find_reader.h): deep-scan
// finds from `src.medium` at their offset, filesystem finds by their runs,
// under `src.fs_lock`; where the medium's reader can, the system copies the
// blocks from file to file. A block that cannot be read is salvaged: what
// can be read is written at its place, zeros where the medium cannot be
// read. `buf` is kept by the caller for every find of a run. `stop` is asked
// and `on_block` told the bytes done after every block. A drive that stops
// answering ends the copy (`medium_gone`). Raises OsError only when the file
// cannot be written.
CopyResult _write_item(const FoundItem& item, int fd, const FindSource& src, ReadBuffer& buf,
                       const std::function<bool()>& stop = {},
                       const std::function<void(std::int64_t)>& on_block = {});

}  // namespace pixelfund::app
