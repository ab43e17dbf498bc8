// Starting a scan on the GUI thread and running it on the scan worker
// through the scan job (app/scan_job.h), whose sink is the session's queue;
// the scan's progress texts and end message.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "app/scan_job.h"
#include "app/scan_methods.h"
#include "app/workflow.h"
#include "system/disks_size_text.h"
#include "ui/platform_texts.h"

namespace pixelfund::app {

namespace {

const char* const NO_TYPE_TITLE = "Scan";
const char* const NO_TYPE_TEXT = "Bitte mindestens einen Dateityp wählen (Reiter „Dateitypen“).";
const char* const DRIVE_GONE_TEXT =
    "Das Laufwerk antwortet nicht mehr: Alle Lesezugriffe schlagen fehl, der Scan wurde beendet.";
const char* const DRIVE_HANGS_TEXT =
    "Das Laufwerk antwortet nicht: Ein Lesezugriff kam nicht zurück, der Scan wurde beendet.";

}  // namespace

// Speed is the average since the start of the scan, so the time left assumes the rest runs at that
// average. With 50 of 200 MB done after 10 s, the rate is 5 MB/s, the rest 30 s and the bar stands
// at 25 %.
std::pair<double, std::string> scan_progress(std::int64_t done, std::int64_t total,
                                             std::int64_t found, double elapsed) {
  // Keeps the division below finite when progress arrives at elapsed 0.
  const double el = std::max(elapsed, 0.001);
  const double rate = static_cast<double>(done) / el;
  // With nothing done yet the rate is 0; a rest of 0 is shown instead of an infinite one, which
  // could not be cast to an integer below.
  const double rest = rate != 0 ? static_cast<double>(total - done) / rate : 0.0;
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total)
                                   : 0.0;
  // Both parts are cut, not rounded, so seconds never reach 60: a rest of 150.9 s gives 2 min 30
  // s. A negative rest (done beyond total) counts as 0.
  const double minutes = std::floor(std::max(rest, 0.0) / 60.0);
  const double seconds = std::trunc(std::fmod(std::max(rest, 0.0), 60.0));
  std::string text = human_size(static_cast<double>(done)) + " / " +
                     human_size(static_cast<double>(total)) + "  ·  " + human_size(rate) +
                     "/s  ·  noch ca. " + std::to_string(static_cast<long long>(minutes)) +
                     " min " + std::to_string(static_cast<long long>(seconds)) + " s  ·  " +
                     pictures_found(found);
  return {percent, std::move(text)};
}

std::string pictures_found(std::int64_t n) {
  return std::to_string(n) + " Bilder gefunden";
}

std::string fs_progress_text(std::int64_t entries) {
  return "Dateisystem wird durchsucht … " + grouped_number(entries) + " Einträge geprüft";
}

std::pair<std::string, std::string> scan_end_message(bool stopped, double elapsed,
                                                     std::int64_t unreadable) {
  ScanEnd e;
  e.stopped = stopped;
  e.unreadable_areas = unreadable;
  return scan_end_message(e, elapsed);
}

// The text opens with the title, so both agree on how the scan ended: a stop after 12.9 s gives
// "Scan abgebrochen nach 12 s.". Counts of unreadable places are added to a cut scan as well.
std::pair<std::string, std::string> scan_end_message(const ScanEnd& e, double elapsed) {
  const bool cut = e.stopped || e.drive_gone || e.drive_hangs;
  std::string title = std::string("Scan ") + (cut ? "abgebrochen" : "beendet");
  const long long secs = static_cast<long long>(std::max(elapsed, 0.0));  // cut, not rounded
  std::string text = title + " nach " + std::to_string(secs) + " s.";
  // One cause at most is named, and a hanging read wins over a drive that is gone. A plain stop
  // adds no cause.
  if (e.drive_hangs) {
    text += "\n" + std::string(DRIVE_HANGS_TEXT);
  } else if (e.drive_gone) {
    text += "\n" + std::string(DRIVE_GONE_TEXT);
  }
  if (e.unreadable_areas != 0) {
    text += "\n" + std::to_string(e.unreadable_areas) + " nicht lesbare Bereiche übersprungen.";
  }
  if (e.unreadable_folders != 0) {
    text += "\n" + std::to_string(e.unreadable_folders) + " Ordner " +
            (e.unreadable_folders == 1 ? "konnte" : "konnten") + " nicht gelesen werden.";
  }
  return {std::move(title), std::move(text)};
}

// A missing and an empty method name are treated alike.
std::string detection_note(const std::optional<std::string>& how) {
  if (how && !how->empty()) return "Gelöscht-Erkennung " + *how + ".";
  return ui::no_detection_note();
}

std::string Workflow::_access_hint(const std::string& src) const {
  ui::AccessRefusal r;
  r.src = src;
  // Without an is_root function the process counts as not root.
  r.as_root = env_.is_root && env_.is_root();
  r.exe_path = env_.exe_path;
  return ui::access_hint(r);
}

void Workflow::start_scan() {
  ui::WorkflowWindow& w = window_;
  const std::optional<std::string> src = w.chosen_source();
  if (!src) return;
  ScanArgs args;
  args.src = *src;
  args.allowed = w._selected_exts();
  // Checked before anything is cleared, so the previous results stay in the window.
  if (args.allowed.empty()) {
    w.dialogs().show_warning(NO_TYPE_TITLE, NO_TYPE_TEXT);
    return;
  }
  w._min_size_bytes(true);
  args.min_size = w._min_size_bytes(false);

  w.clear_results();
  session_.begin_scan(args.src);
  // Must come before the worker starts: run_scan_job takes over an event that is still set as a
  // stop of the new scan.
  session_.stop_event.clear();
  set_activity(Activity::scan);
  const ui::ScanChoice choice = w.scan_choice();
  args.mode = choice.mode;
  // A filesystem scan's progress text counts entries without a total, so there is no percentage to
  // show.
  if (args.mode == ScanMode::fs) {
    w.set_indeterminate();
  } else {
    w.reset_progress();
  }
  args.inc_existing = choice.include_existing;
  args.medium = session_.medium();
  args.inc_overwritten = choice.include_overwritten;
  try {
    // The arguments are captured by copy, as the locals here end with this function.
    start_worker([this, args] { _scan_worker(args); });
  } catch (const std::exception& e) {
    // No worker: the window must not wait for its "finished".
    w.end_progress();
    set_activity(Activity::idle);
    w.set_status("Scan-Fehler");
    w.dialogs().show_error("Scan-Fehler", args.src + ":\n" + e.what());
  }
}

void Workflow::_scan_worker(const ScanArgs& a) {
  ScanSession& s = session_;
  ScanJobArgs job;
  job.src = a.src;
  // A null method is not handled here; run_scan_job reports it to the sink as an error.
  job.method = find_method(scan_methods({env_.carve, env_.fs_scan}), a.mode == ScanMode::fs ? "fs" : "carve");
  job.options.min_size = a.min_size;
  job.options.allowed = a.allowed;
  job.options.include_existing = a.inc_existing;
  job.options.include_overwritten = a.inc_overwritten;
  // The readers of this scan share its map of unreadable places: its own,
  // the previews' and the recovery's.
  job.medium = a.medium ? a.medium : s.medium();
  // The job reaches nothing of the window: the texts it may need are made here.
  job.access_hint = _access_hint(a.src);
  ScanJobEnv jenv;
  jenv.open_medium = env_.open_medium;
  jenv.unmount = env_.unmount;
  jenv.make_checker = env_.make_checker;
  jenv.clock = env_.clock;
  // The sink may live on this stack: run_scan_job cuts the method's thread off from it before
  // returning, even when that thread is left behind in a read.
  QueueScanSink sink(s.q);
  run_scan_job(job, jenv, sink, s.stop_event);
  // Queued last, behind the end or error message that run_scan_job has already put there.
  s.q.put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
