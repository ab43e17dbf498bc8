// Starting a scan on the GUI thread and running it on the scan worker: the
// unmount step for drives, the filesystem scan or the deep scan with the
// deleted-state detection, the capture date and deleted state of every
// find, progress texts and the end message.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "app/workflow.h"
#include "imaging/capture_date.h"
#include "media/errors.h"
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

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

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

// Bytes [o, o + n) of a find of `size` bytes, never past its end.
std::int64_t clipped(std::int64_t o, std::int64_t n, std::int64_t size) {
  if (o < 0 || o >= size || n <= 0) return 0;
  return std::min(n, size - o);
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
  return std::to_string(n) + (n == 1 ? " Bild gefunden" : " Bilder gefunden");
}

std::string fs_progress_text(std::int64_t entries) {
  return "Dateisystem wird durchsucht … " + grouped_number(entries) + " Einträge geprüft";
}

std::pair<std::string, std::string> scan_end_message(bool stopped, double elapsed,
                                                     std::int64_t unreadable) {
  std::string title = std::string("Scan ") + (stopped ? "abgebrochen" : "beendet");
  const long long secs = static_cast<long long>(std::max(elapsed, 0.0));  // cut, not rounded
  std::string text = title + " nach " + std::to_string(secs) + " s.";
  if (unreadable != 0) {
    text += "\n" + std::to_string(unreadable) + " nicht lesbare Bereiche übersprungen.";
  }
  return {std::move(title), std::move(text)};
}

std::string detection_note(const std::optional<std::string>& how) {
  if (how && !how->empty()) return "Gelöscht-Erkennung " + *how + ".";
  return ui::no_detection_note();
}

std::string Workflow::_access_hint(const std::string& src) const {
  const ui::WindowEnv& we = app_.env();
  ui::AccessRefusal r;
  r.src = src;
  r.as_root = we.is_root && we.is_root();
  r.exe_path = we.exe_path;
  return ui::access_hint(r);
}

void Workflow::start_scan() {
  ui::PixelfundApp& w = app_;
  const std::string label = w.dev_combo.call({"get"}).str();
  auto found = w.device_map.find(label);
  if (found == w.device_map.end() || found->second.empty()) return;
  ScanArgs args;
  args.src = found->second;
  args.allowed = w._selected_exts();
  if (args.allowed.empty()) {
    w.dialogs().show_warning(NO_TYPE_TITLE, NO_TYPE_TEXT);
    return;
  }
  w._min_size_bytes(true);
  args.min_size = w._min_size_bytes();

  w.tree.call({"delete", w.tree.call({"children", ""})});
  w.items = {};
  w._reset_preview();
  w.scanned_source = args.src;
  w.stop_event.clear();
  w.scanning = true;
  w._set_busy(true);
  args.mode = w.mode->get();
  if (args.mode == "fs") {
    w.progress.configure({"-mode", "indeterminate"});
    w.progress.call({"start", 15});
  } else {
    w.progress.configure({"-mode", "determinate", "-value", 0});
  }
  args.inc_existing = w.include_existing->get();
  args.inc_overwritten = w.include_overwritten->get();
  try {
    start_worker([this, args] { _scan_worker(args); });
  } catch (const std::exception& e) {
    // No worker: the window must not wait for its "finished".
    w.progress.call({"stop"});
    w.progress.configure({"-mode", "determinate"});
    w._set_busy(false);
    w.status->set("Scan-Fehler");
    w.dialogs().show_error("Scan-Fehler", args.src + ":\n" + e.what());
  }
}

void Workflow::_scan_worker(const ScanArgs& a) {
  ui::PixelfundApp& w = app_;
  auto put = [&w](WorkerMessage m) { w.q.put(std::move(m)); };
  const double t0 = env_.clock();
  w.scan_note = "";
  try {
    std::int64_t errors = 0;
    if (starts_with(a.src, "/dev/")) {
      // Whether the drive can be read at all is settled before anything on
      // it changes: without the right to read it stays mounted.
      env_.open_medium(a.src).reset();
      put(WorkerMessage::make_status(UNMOUNT_STATUS));
      UnmountResult um = env_.unmount(a.src);
      if (um.ok) {
        w.scan_note = ui::unmount_note(true);
      } else {
        w.scan_note = ui::unmount_note(false);
        put(WorkerMessage::make_status(NOT_UNMOUNTED_STATUS));
      }
    }
    auto stop = [&w] { return w.stop_event.is_set(); };
    if (a.mode == "fs") {
      put(WorkerMessage::make_status(FS_SCAN_STATUS));
      FsScanOptions opts;
      opts.allowed_exts = a.allowed;
      opts.include_existing = a.inc_existing;
      opts.include_overwritten = a.inc_overwritten;
      opts.progress = [&put](std::int64_t n) {
        put(WorkerMessage::make_status(fs_progress_text(n)));
      };
      auto emit = [&put](FoundItem item) {
        try {
          const std::int64_t size = item.size;
          item.taken = exif_datetime(
              [&item, size](std::int64_t o, std::int64_t n) {
                const std::int64_t count = clipped(o, n, size);
                return count > 0 ? read_fs_find(item, o, count) : Bytes();
              },
              size);
        } catch (...) {
          item.taken = std::nullopt;
        }
        put(WorkerMessage::make_item(std::move(item)));
      };
      env_.fs_scan(a.src, emit, stop, a.min_size, opts);
    } else {
      std::unique_ptr<MediumReader> reader = env_.open_medium(a.src);
      if (reader->size() == 0) throw std::runtime_error(SIZE_UNKNOWN);
      // The deep scan may read the next chunk on a thread of its own while
      // it hands out finds: the deleted-state check reads through a second
      // reader of the same source, so that no reader serves two threads. The
      // capture date reads a find's first bytes out of what the scan holds.
      std::unique_ptr<MediumReader> side = env_.open_medium(a.src);
      CheckerResult checker = env_.make_checker(
          a.src, *side, stop, [&put](const std::string& t) { put(WorkerMessage::make_status(t)); });
      w.scan_note = detection_note(checker.method);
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
        const std::int64_t off = item.offset;
        const std::int64_t size = item.size;
        try {
          item.taken = exif_datetime(
              [&held, off, size](std::int64_t o, std::int64_t n) {
                const std::int64_t count = clipped(o, n, size);
                return count > 0 ? held.pread(off + o, count) : Bytes();
              },
              size);
        } catch (...) {
          item.taken = std::nullopt;
        }
        put(WorkerMessage::make_item(std::move(item)));
      };
      opts.progress = [&](std::int64_t done, std::int64_t total, std::int64_t found) {
        auto [percent, text] = scan_progress(done, total, found, env_.clock() - t0);
        put(WorkerMessage::make_progress(percent, std::move(text)));
      };
      errors = env_.carve(*reader, opts).read_errors;
      // The checker reads through its reader: it goes first.
      checker = {};
      side.reset();
      reader.reset();
    }
    auto [title, text] = scan_end_message(w.stop_event.is_set(), env_.clock() - t0, errors);
    put(WorkerMessage::make_done(std::move(title), std::move(text)));
  } catch (const std::exception& e) {
    if (permission_errno(e) != 0) {
      put(WorkerMessage::make_error("Kein Zugriff", _access_hint(a.src)));
    } else if (std::string(e.what()).find("not permitted") != std::string::npos) {
      put(WorkerMessage::make_error("Kein Zugriff auf das Laufwerk", _access_hint(a.src)));
    } else {
      put(WorkerMessage::make_error("Scan-Fehler", a.src + ":\n" + e.what()));
    }
  } catch (...) {
    put(WorkerMessage::make_error("Scan-Fehler", a.src + ":\n" + current_error_kind()));
  }
  put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
