// Starting a scan on the GUI thread and running it on the scan worker: the
// unmount step for drives, the filesystem scan or the deep scan with the
// deleted-state detection, the capture date and deleted state of every
// find, progress texts and the end message.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/workflow.h"
#include "imaging/capture_date.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "system/disks_size_text.h"
#include "ui/platform_texts.h"

namespace pixelfund::app {

namespace {

const char* const NO_TYPE_TITLE = "Scan";
const char* const NO_TYPE_TEXT = "Bitte mindestens einen Dateityp wählen (Reiter „Dateitypen“).";
const char* const UNMOUNT_STATUS = "Laufwerk wird vorbereitet (aushängen) …";
const char* const NOT_UNMOUNTED_STATUS = "Laufwerk bleibt eingehängt – Direktzugriff (nur lesen) …";
const char* const FS_SCAN_STATUS = "Dateisystem wird durchsucht …";
const char* const SIZE_UNKNOWN = "Größe des Laufwerks konnte nicht ermittelt werden.";
const char* const DRIVE_GONE_TEXT =
    "Das Laufwerk antwortet nicht mehr: Alle Lesezugriffe schlagen fehl, der Scan wurde beendet.";
const char* const DRIVE_HANGS_TEXT =
    "Das Laufwerk antwortet nicht: Ein Lesezugriff kam nicht zurück, der Scan wurde beendet.";

// The errno of a permission refusal anywhere in the error, or 0.
int permission_errno(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const int v = se->code().value();
    if (se->code().category() == std::generic_category() ||
        se->code().category() == std::system_category()) {
      if (v == EACCES || v == EPERM) return v;
    }
  }
  return 0;
}

// The capture date of a find, read through the find reader as the preview
// and the recovery read it (zeros where the medium failed); none when it
// has none or cannot be read. `unreadable`, when given, is set when a read
// met an unreadable sector.
std::optional<std::string> capture_date(const FoundItem& item, const FindSource& src, bool* unreadable = nullptr) {
  ReadBuffer buf;
  try {
    return exif_datetime(
        [&](std::int64_t o, std::int64_t n) {
          const SalvagedView v = read_find(item, o, n, buf, src);
          if (!v.bad.empty() && unreadable) *unreadable = true;
          return Bytes(v.data.begin(), v.data.end());
        },
        item.size, item.format);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::pair<double, std::string> scan_progress(std::int64_t done, std::int64_t total,
                                             std::int64_t found, double elapsed) {
  const double el = std::max(elapsed, 0.001);
  const double rate = static_cast<double>(done) / el;
  const double rest = rate != 0 ? static_cast<double>(total - done) / rate : 0.0;
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total)
                                   : 0.0;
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

std::pair<std::string, std::string> scan_end_message(const ScanEnd& e, double elapsed) {
  const bool cut = e.stopped || e.drive_gone || e.drive_hangs;
  std::string title = std::string("Scan ") + (cut ? "abgebrochen" : "beendet");
  const long long secs = static_cast<long long>(std::max(elapsed, 0.0));  // cut, not rounded
  std::string text = title + " nach " + std::to_string(secs) + " s.";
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

std::string detection_note(const std::optional<std::string>& how) {
  if (how && !how->empty()) return "Gelöscht-Erkennung " + *how + ".";
  return ui::no_detection_note();
}

std::string Workflow::_access_hint(const std::string& src) const {
  ui::AccessRefusal r;
  r.src = src;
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
  if (args.allowed.empty()) {
    w.dialogs().show_warning(NO_TYPE_TITLE, NO_TYPE_TEXT);
    return;
  }
  w._min_size_bytes(true);
  args.min_size = w._min_size_bytes(false);

  w.clear_results();
  session_.begin_scan(args.src);
  session_.stop_event.clear();
  set_activity(Activity::scan);
  const ui::ScanChoice choice = w.scan_choice();
  args.mode = choice.mode;
  if (args.mode == ScanMode::fs) {
    w.set_indeterminate();
  } else {
    w.reset_progress();
  }
  args.inc_existing = choice.include_existing;
  args.inc_overwritten = choice.include_overwritten;
  try {
    start_worker([this, args] { _scan_worker(args); });
  } catch (const std::exception& e) {
    // No worker: the window must not wait for its "finished".
    w.end_progress();
    set_activity(Activity::idle);
    w.set_status("Scan-Fehler");
    w.dialogs().show_error("Scan-Fehler", args.src + ":\n" + e.what());
  }
}

namespace {

// What the scan's body and the scan worker share. The body runs on a thread
// of its own so that a read of the medium that does not return (a drive
// that stopped answering) never holds the worker: after a stop the worker
// ends the scan within a second and leaves the body to its read. From then
// on nothing of the body reaches the window (`q` is null), and the body
// holds everything it uses itself.
struct ScanRun {
  ScanRun(WorkerQueue& queue, const ThreadEvent& stop_event)
      : q(&queue), event(&stop_event) {}
  std::mutex lock;
  std::condition_variable cv;
  WorkerQueue* q;
  const ThreadEvent* event;  // the window's stop event; null with q
  std::atomic<bool> stop{false};
  bool finished = false;
  std::string note;
  std::shared_ptr<MediumState> medium;
  // The body's outcome: its end message, or what the scan met.
  std::optional<WorkerMessage> error;
  ScanEnd end;

  // Finds not yet sent to the window.
  std::vector<std::shared_ptr<FoundItem>> batch;
  // When the body last sent something, and the deep scan's latest
  // progress (done < 0: none yet).
  std::chrono::steady_clock::time_point last_put = std::chrono::steady_clock::now();
  std::int64_t done = -1, total = 0, found = 0;

  void put(WorkerMessage m) {
    std::lock_guard<std::mutex> g(lock);
    last_put = std::chrono::steady_clock::now();
    if (q) q->put(std::move(m));
  }
  void put_progress(std::int64_t d, std::int64_t t, std::int64_t f, WorkerMessage m) {
    std::lock_guard<std::mutex> g(lock);
    done = d;
    total = t;
    found = f;
    last_put = std::chrono::steady_clock::now();
    if (q) q->put(std::move(m));
  }
  // Finds go to the window in batches: a full batch at once, a partial one
  // when the worker looks (every FIND_BATCH_MS) and at the end of the scan.
  void add_find(FoundItem item) {
    std::lock_guard<std::mutex> g(lock);
    if (!q) return;
    if (batch.empty()) batch.reserve(FIND_BATCH_MAX);
    batch.push_back(std::make_shared<FoundItem>(std::move(item)));
    if (batch.size() >= FIND_BATCH_MAX) send_batch();
  }
  // Sends the finds not yet sent, in the order found (caller holds `lock`).
  void send_batch() {
    if (batch.empty()) return;
    if (q) q->put(WorkerMessage::make_items(std::move(batch)));
    batch = {};
  }
  // The stop button was pressed (or the scan was left).
  bool stopped() {
    if (stop.load()) return true;
    std::lock_guard<std::mutex> g(lock);
    return !event || event->is_set();
  }
  void set_note(std::string n) {
    std::lock_guard<std::mutex> g(lock);
    note = std::move(n);
  }
  void set_medium(const MediumReader* r) {
    std::shared_ptr<MediumState> m = r ? r->medium_state() : nullptr;
    if (!m) return;
    std::lock_guard<std::mutex> g(lock);
    medium = std::move(m);
  }
};

// The longest the deep scan's progress stays unchanged while the drive
// answers.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(1500);
// A stop that the body has not answered after this long leaves it.
constexpr auto LEAVE_AFTER = std::chrono::milliseconds(700);

// The body of a scan: everything from the unmount step to the scan's end.
// Errors become its error message.
void scan_body(const std::shared_ptr<ScanRun>& run, const WorkflowEnv& env, const ScanArgs& a,
               double t0, const std::string& access_hint) {
  auto put = [&run](WorkerMessage m) { run->put(std::move(m)); };
  auto stop = [&run] { return run->stopped(); };
  try {
    if (a.src.starts_with("/dev/")) {
      // Whether the drive can be read at all is settled before anything on
      // it changes: without the right to read it stays mounted.
      {
        std::unique_ptr<MediumReader> probe = env.open_medium(a.src);
        run->set_medium(probe.get());
      }
      put(WorkerMessage::make_status(UNMOUNT_STATUS));
      UnmountResult um = env.unmount(a.src);
      if (um.ok) {
        run->set_note(ui::unmount_note(true));
      } else {
        run->set_note(ui::unmount_note(false));
        put(WorkerMessage::make_status(NOT_UNMOUNTED_STATUS));
      }
    }
    if (a.mode == ScanMode::fs) {
      if (!a.src.starts_with("/dev/")) {
        // The medium's shared state, for telling a read that waits; the
        // scan opens the medium itself (and reports its errors).
        try {
          std::unique_ptr<MediumReader> probe = env.open_medium(a.src);
          run->set_medium(probe.get());
        } catch (...) {
        }
      }
      put(WorkerMessage::make_status(FS_SCAN_STATUS));
      FsScanReport report;
      FsScanOptions opts;
      opts.allowed_exts = a.allowed;
      opts.include_existing = a.inc_existing;
      opts.include_overwritten = a.inc_overwritten;
      opts.report = &report;
      opts.progress = [&put](std::int64_t n) {
        put(WorkerMessage::make_status(fs_progress_text(n)));
      };
      auto emit = [&run](FoundItem item) {
        // Read on the scan's own thread, without a lock. A find whose first
        // bytes hold an unreadable sector is listed as possibly incomplete.
        bool unreadable = false;
        item.taken = capture_date(item, {}, &unreadable);
        if (unreadable && (item.status == FindStatus::fs_good || item.status == FindStatus::fs_exists))
          item.status = FindStatus::partial;
        run->add_find(std::move(item));
      };
      env.fs_scan(a.src, emit, stop, a.min_size, opts);
      run->end.unreadable_folders = report.unreadable_folders;
      run->end.drive_gone = report.medium_gone;
    } else {
      std::unique_ptr<MediumReader> reader = env.open_medium(a.src);
      run->set_medium(reader.get());
      if (reader->size() == 0) throw std::runtime_error(SIZE_UNKNOWN);
      // The deep scan may read the next chunk on a thread of its own while
      // it hands out finds: the deleted-state check reads through a second
      // reader of the same source, so that no reader serves two threads. The
      // capture date reads a find's first bytes out of what the scan holds.
      std::unique_ptr<MediumReader> side = env.open_medium(a.src);
      CheckerResult checker = env.make_checker(
          a.src, *side, stop, [&put](const std::string& t) { put(WorkerMessage::make_status(t)); });
      run->set_note(detection_note(checker.method));
      CarveOptions opts;
      opts.min_size = a.min_size;
      opts.allowed_exts = a.allowed;
      opts.stop = stop;
      opts.emit_held = [&](FoundItem item, MediumReader& held) {
        try {
          item.deleted = checker.check ? checker.check(item) : std::nullopt;
        } catch (...) {
          item.deleted = std::nullopt;
        }
        item.taken = capture_date(item, {&held});
        run->add_find(std::move(item));
      };
      opts.progress = [&](std::int64_t done, std::int64_t total, std::int64_t found) {
        auto [percent, text] = scan_progress(done, total, found, env.clock() - t0);
        run->put_progress(done, total, found, WorkerMessage::make_progress(percent, std::move(text)));
      };
      const CarveResult res = env.carve(*reader, opts);
      run->end.unreadable_areas = res.read_errors;
      run->end.drive_gone = res.medium_gone;
      // The checker reads through its reader: it goes first.
      checker = {};
      side.reset();
      reader.reset();
    }
  } catch (const MediumGone&) {
    run->end.drive_gone = true;
  } catch (const std::exception& e) {
    if (permission_errno(e) != 0) {
      run->error = WorkerMessage::make_error("Kein Zugriff", access_hint);
    } else if (cause_errno(e) == EPERM) {
      // Not a refusal itself, but caused by one: the system did not permit
      // an operation on the drive.
      run->error = WorkerMessage::make_error("Kein Zugriff auf das Laufwerk", access_hint);
    } else {
      run->error = WorkerMessage::make_error("Scan-Fehler", a.src + ":\n" + e.what());
    }
  } catch (...) {
    run->error = WorkerMessage::make_error("Scan-Fehler", a.src + ":\n" + current_error_kind());
  }
}

}  // namespace

void Workflow::_scan_worker(const ScanArgs& a) {
  ScanSession& s = session_;
  const double t0 = env_.clock();
  // A new scan of a source starts with a fresh map of its unreadable
  // places (it may be another card in the same reader); readers opened from
  // now on share it, the previews and the recovery of this scan too.
  forget_medium_state(a.src);
  auto run = std::make_shared<ScanRun>(s.q, s.stop_event);
  run->stop = s.stop_event.is_set();
  try {
    // The body reaches nothing of the window: the texts it may need are made here.
    std::thread([run, env = env_, a, t0, hint = _access_hint(a.src)] {
      scan_body(run, env, a, t0, hint);
      std::lock_guard<std::mutex> g(run->lock);
      run->finished = true;
      run->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(run->lock);
    run->error = WorkerMessage::make_error("Scan-Fehler", a.src + ":\n" + e.what());
    run->finished = true;
  }

  // Waits for the body; hands on the stop, and tells when a read of the
  // drive does not come back.
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> stopped_at;
  std::int64_t told_secs = 0;
  std::int64_t told_position = -1;
  std::unique_lock<std::mutex> lk(run->lock);
  while (!run->finished) {
    run->cv.wait_for(lk, std::chrono::milliseconds(FIND_BATCH_MS));
    run->send_batch();
    if (run->finished) break;
    if (s.stop_event.is_set()) {
      run->stop = true;
      if (!stopped_at) stopped_at = clock::now();
      if (clock::now() - *stopped_at >= LEAVE_AFTER) break;
    }
    const std::shared_ptr<MediumState> medium = run->medium;
    const std::int64_t waiting = medium ? medium->waiting_ms() : 0;
    if (!run->stop && run->done >= 0 && medium && waiting < NO_ANSWER_MS &&
        clock::now() - run->last_put >= PROGRESS_EVERY && medium->position() != told_position) {
      // A long search of a slow drive between two chunks: the progress
      // follows the reads of the search, as far as they have got (while
      // the drive answers them).
      told_position = medium->position();
      const std::int64_t at = std::clamp<std::int64_t>(told_position, run->done, run->total);
      auto [percent, text] = scan_progress(at, run->total, run->found, env_.clock() - t0);
      run->last_put = clock::now();
      if (run->q) run->q->put(WorkerMessage::make_progress(percent, std::move(text)));
    }
    if (waiting >= NO_ANSWER_MS && waiting / 1000 != told_secs) {
      told_secs = waiting / 1000;
      if (run->q) run->q->put(WorkerMessage::make_status(NO_ANSWER_STATUS + std::to_string(told_secs) + " s …"));
    } else if (waiting < NO_ANSWER_MS) {
      told_secs = 0;
    }
  }
  // From here on nothing of the body reaches the window: the finds it sent
  // so far go first, whole, before the end message.
  const bool left = !run->finished;
  run->send_batch();
  run->q = nullptr;
  run->event = nullptr;
  const std::string note = run->note;
  const std::optional<WorkerMessage> error = run->error;
  ScanEnd end = run->end;
  {
    std::lock_guard<std::mutex> g(medium_lock_);
    medium_ = run->medium;
  }
  lk.unlock();
  if (error && !left) {
    s.q.put(*error);
  } else {
    end.stopped = s.stop_event.is_set();
    // A stop while a read waits is a stop: the read is left behind.
    end.drive_hangs = left && !end.stopped;
    auto [title, text] = scan_end_message(end, env_.clock() - t0);
    s.q.put(WorkerMessage::make_scan_done(std::move(title), std::move(text), note));
  }
  s.q.put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
