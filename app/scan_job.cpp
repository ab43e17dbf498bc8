// The scan job: the unmount step for drives, the medium opened for a
// raw-medium method with the deleted-state check, the method run on a
// thread of its own, the capture date and deleted state of every find, and
// the watch of the method's thread for a drive that does not answer.
#include "app/scan_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "ui/platform_texts.h"

namespace pixelfund::app {

namespace {

const char* const UNMOUNT_STATUS = "Laufwerk wird vorbereitet (aushängen) …";
const char* const NOT_UNMOUNTED_STATUS = "Laufwerk bleibt eingehängt – Direktzugriff (nur lesen) …";
const char* const SIZE_UNKNOWN = "Größe des Laufwerks konnte nicht ermittelt werden.";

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
// met an unreadable sector. A find without a row of FORMATS (a filesystem
// find) gets the one its first bytes give, so that the preview and the
// recovery do not tell it again.
std::optional<std::string> capture_date(FoundItem& item, const FindSource& src, bool* unreadable = nullptr) {
  ReadBuffer buf;
  bool bad = false;
  std::optional<SigGroup> told;
  std::optional<std::string> taken;
  try {
    taken = exif_datetime(
        [&](std::int64_t o, std::int64_t n) {
          const SalvagedView v = read_find(item, o, n, buf, src);
          if (!v.bad.empty()) bad = true;
          return Bytes(v.data.begin(), v.data.end());
        },
        item.size, item.format, &told);
  } catch (...) {
  }
  if (bad && unreadable) *unreadable = true;
  // Bytes read as zeros prove no format.
  if (!item.format && !bad) item.format = told;
  return taken;
}

// What the method's thread and the job's watch share. From the moment the
// job leaves the method (or ends) nothing reaches the sink (`sink` is
// null).
struct ScanRun {
  ScanRun(ScanJobSink& s, const ThreadEvent& stop_event) : sink(&s), event(&stop_event) {}
  std::mutex lock;
  std::condition_variable cv;
  ScanJobSink* sink;
  const ThreadEvent* event;  // the caller's stop event; null with sink
  std::atomic<bool> stop{false};
  bool finished = false;
  std::string note;
  // The state the watch asks whether a read waits.
  std::shared_ptr<MediumState> medium;
  // The method's outcome: its error (title, text), or what the scan met.
  std::optional<std::pair<std::string, std::string>> error;
  ScanEnd end;

  // Finds not yet handed on.
  std::vector<std::shared_ptr<FoundItem>> batch;
  // When the method last handed on something, and the latest progress of a
  // raw-medium method (done < 0: none yet).
  std::chrono::steady_clock::time_point last_put = std::chrono::steady_clock::now();
  std::int64_t done = -1, total = 0, found = 0;

  void status(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    last_put = std::chrono::steady_clock::now();
    if (sink) sink->status(text);
  }
  void progress(std::int64_t d, std::int64_t t, std::int64_t f, double percent, const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    done = d;
    total = t;
    found = f;
    last_put = std::chrono::steady_clock::now();
    if (sink) sink->progress(percent, text);
  }
  // A full batch goes at once, a partial one when the watch looks (every
  // FIND_BATCH_MS) and at the end of the scan.
  void add_find(FoundItem item) {
    std::lock_guard<std::mutex> g(lock);
    if (!sink) return;
    if (batch.empty()) batch.reserve(FIND_BATCH_MAX);
    batch.push_back(std::make_shared<FoundItem>(std::move(item)));
    if (batch.size() >= FIND_BATCH_MAX) send_batch();
  }
  // Hands on the finds not yet sent, in the order found (caller holds `lock`).
  void send_batch() {
    if (batch.empty()) return;
    if (sink) sink->finds(std::move(batch));
    batch = {};
  }
  // The stop was asked for (or the job was left).
  bool stopped() {
    if (stop.load()) return true;
    std::lock_guard<std::mutex> g(lock);
    return !event || event->is_set();
  }
  void set_note(std::string n) {
    std::lock_guard<std::mutex> g(lock);
    note = std::move(n);
  }
  // A reader that keeps its own state (a test's) is watched by that state.
  void watch_reader(const MediumReader* r) {
    std::shared_ptr<MediumState> m = r ? r->medium_state() : nullptr;
    if (!m) return;
    std::lock_guard<std::mutex> g(lock);
    medium = std::move(m);
  }
};

// The sink the method sees: every find gets its deleted state (raw-medium
// methods, through the checker) and its capture date before it is batched.
class MethodSink final : public ScanSink {
 public:
  MethodSink(ScanRun& run, const ScanJobEnv& env, double t0) : run_(run), env_(env), t0_(t0) {}
  std::function<std::optional<bool>(const FoundItem&)> check;
  // Raw-medium methods: the reader of the deleted-state check, which also
  // reads the capture date of a find that comes without a held reader.
  MediumReader* side = nullptr;

  void find(FoundItem item, MediumReader* held) override {
    if (check) {
      try {
        item.deleted = check(item);
      } catch (...) {
        item.deleted = std::nullopt;
      }
    }
    // Read on the method's own thread, without a lock: out of what the
    // held reader holds, through the job's own reader, or through the
    // find's own volume. A filesystem
    // find whose first bytes hold an unreadable sector is listed as
    // possibly incomplete.
    bool unreadable = false;
    item.taken = capture_date(item, FindSource{held ? held : side, nullptr}, &unreadable);
    if (unreadable && (item.status == FindStatus::fs_good || item.status == FindStatus::fs_exists))
      item.status = FindStatus::partial;
    run_.add_find(std::move(item));
  }
  void progress(std::int64_t done, std::int64_t total, std::int64_t found) override {
    auto [percent, text] = scan_progress(done, total, found, env_.clock() - t0_);
    run_.progress(done, total, found, percent, text);
  }
  void status(const std::string& text) override { run_.status(text); }

 private:
  ScanRun& run_;
  const ScanJobEnv& env_;
  double t0_;
};

// The longest a raw-medium method's progress stays unchanged while the
// drive answers.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(1500);
// A stop that the method has not answered after this long leaves it.
constexpr auto LEAVE_AFTER = std::chrono::milliseconds(700);

// Everything from the unmount step to the method's end, on the method's
// thread. Errors become the run's error.
void scan_body(const std::shared_ptr<ScanRun>& run, const ScanJobEnv& env, const ScanJobArgs& a,
               const std::shared_ptr<MediumState>& state, double t0) {
  const ScanMethod& method = *a.method;
  auto status = [&run](const std::string& t) { run->status(t); };
  ScanOptions opts = a.options;
  opts.stop = [&run] { return run->stopped(); };
  try {
    if (a.src.starts_with("/dev/")) {
      // Whether the drive can be read at all is settled before anything on
      // it changes: without the right to read it stays mounted.
      {
        std::unique_ptr<MediumReader> probe = env.open_medium(a.src, state);
        run->watch_reader(probe.get());
      }
      status(UNMOUNT_STATUS);
      UnmountResult um = env.unmount(a.src);
      if (um.ok) {
        run->set_note(ui::unmount_note(true));
      } else {
        run->set_note(ui::unmount_note(false));
        status(NOT_UNMOUNTED_STATUS);
      }
    }
    MethodSink sink(*run, env, t0);
    ScanSource src{a.src, nullptr, state};
    ScanOutcome out;
    if (method.needs() == MethodNeeds::filesystem) {
      out = method.run(src, opts, sink);
    } else {
      std::unique_ptr<MediumReader> reader = env.open_medium(a.src, state);
      run->watch_reader(reader.get());
      if (reader->size() == 0) throw std::runtime_error(SIZE_UNKNOWN);
      // The method may read on a thread of its own while it hands out
      // finds: the deleted-state check reads through a second reader of the
      // same source, so that no reader serves two threads.
      std::unique_ptr<MediumReader> side = env.open_medium(a.src, state);
      CheckerResult checker;
      if (env.make_checker) checker = env.make_checker(a.src, *side, opts.stop, status);
      run->set_note(detection_note(checker.method));
      sink.check = checker.check;
      sink.side = side.get();
      src.medium = reader.get();
      out = method.run(src, opts, sink);
      // The checker reads through its reader: it goes first.
      sink.check = {};
      sink.side = nullptr;
      checker = {};
      side.reset();
      reader.reset();
    }
    run->end.unreadable_areas = out.unreadable_areas;
    run->end.unreadable_folders = out.unreadable_folders;
    run->end.drive_gone = out.medium_gone;
  } catch (const MediumGone&) {
    run->end.drive_gone = true;
  } catch (const std::exception& e) {
    if (permission_errno(e) != 0) {
      run->error = {"Kein Zugriff", a.access_hint};
    } else if (cause_errno(e) == EPERM) {
      run->error = {"Kein Zugriff auf das Laufwerk", a.access_hint};
    } else {
      run->error = {"Scan-Fehler", a.src + ":\n" + e.what()};
    }
  } catch (...) {
    run->error = {"Scan-Fehler", a.src + ":\n" + current_error_kind()};
  }
}

}  // namespace

void run_scan_job(const ScanJobArgs& a, const ScanJobEnv& env, ScanJobSink& sink, const ThreadEvent& stop) {
  const double t0 = env.clock();
  const std::shared_ptr<MediumState> state = a.medium ? a.medium : std::make_shared<MediumState>();
  auto run = std::make_shared<ScanRun>(sink, stop);
  run->medium = state;
  run->stop = stop.is_set();
  try {
    if (!a.method) throw std::invalid_argument("keine Scan-Methode");
    // The method's thread holds its own copies of everything it uses.
    std::thread([run, env, a, state, t0] {
      scan_body(run, env, a, state, t0);
      std::lock_guard<std::mutex> g(run->lock);
      run->finished = true;
      run->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(run->lock);
    run->error = {"Scan-Fehler", a.src + ":\n" + e.what()};
    run->finished = true;
  }

  // Waits for the method; hands on the stop, and tells when a read of the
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
    if (stop.is_set()) {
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
      auto [percent, text] = scan_progress(at, run->total, run->found, env.clock() - t0);
      run->last_put = clock::now();
      sink.progress(percent, text);
    }
    if (waiting >= NO_ANSWER_MS && waiting / 1000 != told_secs) {
      told_secs = waiting / 1000;
      sink.status(NO_ANSWER_STATUS + std::to_string(told_secs) + " s …");
    } else if (waiting < NO_ANSWER_MS) {
      told_secs = 0;
    }
  }
  // From here on nothing of the method reaches the sink: the finds it sent
  // so far go first, whole, before the end message.
  const bool left = !run->finished;
  run->send_batch();
  run->sink = nullptr;
  run->event = nullptr;
  const std::string note = run->note;
  const auto error = run->error;
  ScanEnd end = run->end;
  lk.unlock();
  if (error && !left) {
    sink.error(error->first, error->second);
  } else {
    end.stopped = stop.is_set();
    // A stop while a read waits is a stop: the read is left behind.
    end.drive_hangs = left && !end.stopped;
    auto [title, text] = scan_end_message(end, env.clock() - t0);
    sink.done(title, text, note);
  }
}

void QueueScanSink::finds(std::vector<std::shared_ptr<FoundItem>> batch) {
  q_.put(WorkerMessage::make_items(std::move(batch)));
}
void QueueScanSink::progress(double percent, const std::string& text) {
  q_.put(WorkerMessage::make_progress(percent, text));
}
void QueueScanSink::status(const std::string& text) { q_.put(WorkerMessage::make_status(text)); }
void QueueScanSink::done(const std::string& title, const std::string& text, const std::string& note) {
  q_.put(WorkerMessage::make_scan_done(title, text, note));
}
void QueueScanSink::error(const std::string& title, const std::string& text) {
  q_.put(WorkerMessage::make_error(title, text));
}

}  // namespace pixelfund::app
