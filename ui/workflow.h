// What the window and the scan and recovery workflow ask of each other.
// The window calls the workflow's operations from its controls and its
// timer (Workflow); the workflow reads the user's choices from the window
// and has it show progress, texts, finds and boxes (WorkflowWindow). The
// state they share is the scan session (media/scan_session.h): the
// workflow changes it, the window shows it. Both run on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/found_item.h"
#include "media/scan_session.h"
#include "media/tables.h"
#include "ui/dialogs.h"

namespace pixelfund::ui {

// The scan options besides the source, the types and the minimum size, as
// the window's switches stand.
struct ScanChoice {
  ScanMode mode = ScanMode::carve;
  bool include_existing = false;
  bool include_overwritten = false;
};

// The operations behind the window's scan, recovery and restart controls
// and its queue poll. The program entry hands the real one to the window
// when it is built; without one these controls do nothing.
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

// A timer started through a Scheduler, as the scheduler tells it from the
// others.
struct TimerToken {
  std::uint64_t id = 0;
};

// Runs functions later on the GUI thread (the window's timer).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` `ms` later; the timer goes with the scheduler.
  virtual TimerToken schedule(int ms, std::function<void()> fn) = 0;
};

// The window as the workflow sees it. The system's services come to the
// workflow in its own environment, not through the window.
class WorkflowWindow : public Scheduler {
 public:
  virtual ~WorkflowWindow() = default;

  // ---- the user's choices
  // The source path of the chooser's current entry; none when it names no
  // source.
  virtual std::optional<std::string> chosen_source() const = 0;
  // The extensions of every switched-on file type (empty when none is on).
  virtual ExtSet _selected_exts() const = 0;
  // The minimum find size in bytes, from the field; with `normalize` the
  // field is set to the number in use.
  virtual std::int64_t _min_size_bytes(bool normalize) = 0;
  virtual ScanChoice scan_choice() const = 0;
  // Whether deep-scan finds are saved under their capture date.
  virtual bool names_by_date() const = 0;
  // The finds' indexes of the selected rows (ascending) and of the rows
  // shown (in list order).
  virtual std::vector<std::int64_t> selected_rows() const = 0;
  virtual std::vector<std::int64_t> shown_rows() const = 0;

  // ---- what the window shows
  // The progress bar: a value from 0 to 100; determinate at 0; moving for a
  // run of unknown length; stopped (determinate, the value of a moving bar
  // back at 0, else kept).
  virtual void set_progress(double percent) = 0;
  virtual void reset_progress() = 0;
  virtual void set_indeterminate() = 0;
  virtual void end_progress() = 0;
  virtual void set_status(const std::string& text) = 0;
  // Empties the result list and the preview for a new scan.
  virtual void clear_results() = 0;
  // Shows the session's find at `idx`, which has just arrived, as its row
  // (its display values made of the find, held by the list only).
  virtual void _add_item(std::int64_t idx) = 0;
  // The enabled state of the action buttons for a busy or an idle window.
  virtual void _set_busy(bool busy) = 0;
  virtual Dialogs& dialogs() = 0;

  // ---- the window's services (and schedule(), its timer)
  // True while a preview is being made (the poll then comes sooner).
  virtual bool preview_loading() const = 0;
  // Starts `fn` on a thread the window waits for when it ends.
  virtual void start_thread(std::function<void()> fn) = 0;
  // Closes the window (as its close box does).
  virtual void _on_close() = 0;
};

// Makes the workflow of a window, given the window and the session it
// shows; called once by the window's constructor, before it builds its
// controls.
using WorkflowFactory = std::function<std::unique_ptr<Workflow>(WorkflowWindow&, ScanSession&)>;

}  // namespace pixelfund::ui
