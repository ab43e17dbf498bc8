// Choosing what to recover and saving it: the two recovery commands, the
// destination check, and the recovery worker that writes every find as a
// new file into a sub-folder of the destination named after its extension.
//
// A copy carries the name "<Name>_unvollstaendig<.ext>" until every byte is
// written and on the destination (app/saving.h): a stop, a closed window, a
// crash or a failing medium can only leave a file that says it is
// incomplete. What can be read of a failing find is kept at its place, with
// zeros for what cannot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/workflow.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "media/scan_method.h"
#include "system/privileges.h"

namespace pixelfund::app {

namespace {

const char* const HINT_TITLE = "Hinweis";
const char* const SKIPPED_TEXT = " Einträge sind überschrieben oder leer und werden übersprungen.";
const char* const FOLDER_TITLE = "Zielordner (auf einem ANDEREN Laufwerk!)";
const char* const DANGER_TITLE = "Gefährliches Ziel";
const char* const CHECKING_DEST_STATUS = "Zielordner wird geprüft …";
const char* const DANGER_TEXT =
    "Der Zielordner liegt auf dem gescannten Laufwerk!\n"
    "Das würde gelöschte Daten überschreiben. Bitte ein anderes Laufwerk wählen.";
const char* const FAILED_PREFIX = "Wiederherstellung fehlgeschlagen:\n";
const char* const DRIVE_GONE_PREFIX = "Das Laufwerk antwortet nicht mehr: ";
const char* const DRIVE_HANGS_TEXT =
    "Das Laufwerk antwortet nicht: Ein Lesezugriff kam nicht zurück, die Wiederherstellung wurde "
    "beendet.";

bool usable(const FoundItem& item) {
  return item.status != FindStatus::fs_overwritten && item.status != FindStatus::fs_empty &&
         item.status != FindStatus::fs_nometa;
}

}  // namespace

// ------------------------------------------------------------- names

std::string _unique_path(const std::string& path,
                         const std::function<bool(const std::string&)>& exists) {
  auto there = [&](const std::string& p) {
    if (exists) return exists(p);
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::string cand = path;
  for (std::int64_t k = 1; there(cand); ++k) cand = numbered_name(path, k);
  return cand;
}

std::string recovery_name(const FoundItem& item, bool by_date) {
  if (by_date && method_info(item).named_by_date && item.taken && !item.taken->empty()) {
    return *item.taken + "." + item.ext;
  }
  const std::size_t slash = item.name.rfind('/');
  return slash == std::string::npos ? item.name : item.name.substr(slash + 1);
}

void RecoveryCounts::add_not_saved(const SaveFailureReason& reason) {
  for (auto& [r, n] : not_saved) {
    if (r == reason) {
      ++n;
      return;
    }
  }
  not_saved.emplace_back(reason, 1);
}

std::string recovery_text(const RecoveryCounts& c, const std::string& dest) {
  // "Dateien" for every number, 0 and 1 included.
  std::string text = std::to_string(c.saved) + " Dateien gespeichert in:\n" + dest;
  if (c.unreadable != 0) {
    text += "\n" + std::to_string(c.unreadable) + " Dateien konnten nicht gelesen werden.";
    text += "\nDer lesbare Teil liegt jeweils unter „…" + std::string(INCOMPLETE_SUFFIX) +
            "“, Unlesbares ist mit Nullen gefüllt.";
  }
  auto files = [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " Datei" : " Dateien"); };
  auto could = [](std::int64_t n) { return n == 1 ? " konnte" : " konnten"; };
  for (const auto& [reason, n] : c.not_saved) {
    text += "\n" + files(n) + could(n) + " nicht gespeichert werden: " + save_failure_text(reason) + ".";
  }
  if (c.drive_unread > 0) {
    text += "\n" + std::string(DRIVE_GONE_PREFIX) + std::to_string(c.drive_unread) +
            " Dateien wurden nicht gelesen.";
  }
  if (c.drive_hangs) text += "\n" + std::string(DRIVE_HANGS_TEXT);
  return text;
}

// ------------------------------------------------------------- copy

namespace {

// Copies [at, at + count) of the find into fd by the system's copy (file to
// file where the medium's reader can), piece by piece of the medium. Gives
// the bytes copied, or -1 when the block is to be read instead: a piece
// that is not on the medium, a copy that failed or came short (the file is
// then back at `at`, to be written from there).
std::int64_t copy_block(const FoundItem& item, int fd, std::int64_t at, std::int64_t count,
                        const FindSource& src, ReadBuffer& buf) {
  std::unique_lock<std::mutex> lock;
  if (!method_info(item).at_offset && src.fs_lock) lock = std::unique_lock<std::mutex>(*src.fs_lock);
  const std::vector<FindPiece> pieces = find_pieces(item, at, count, src.medium);
  std::int64_t len = 0;
  for (const FindPiece& p : pieces) {
    if (p.kind != FindPiece::Kind::medium) return -1;
    len += p.len;
  }
  if (len < count) return -1;
  std::int64_t done = 0;
  try {
    for (const FindPiece& p : pieces) {
      const std::int64_t got = p.medium->copy_to(fd, p.medium_off, p.len, buf);
      done += got;
      if (got < p.len) break;
    }
  } catch (const OsError&) {
    // Either side may have failed: the block is read and written again
    // from its start, so a write error is met there again.
    done = -1;
  }
  if (done == count) return done;
  if (::lseek(fd, at, SEEK_SET) < 0) throw_errno("lseek");
  return -1;
}

}  // namespace

CopyResult _write_item(const FoundItem& item, int fd, const FindSource& src, ReadBuffer& buf,
                       const std::function<bool()>& stop,
                       const std::function<void(std::int64_t)>& on_block) {
  CopyResult c;
  const std::int64_t size = item.size;
  if (method_info(item).at_offset && !src.medium && size > 0)
    throw std::logic_error("no medium reader for a deep-scan find");
  // The system copies from file to file while that works; a block it cannot
  // copy whole is read through the find reader, which salvages it.
  bool system_copy = true;
  while (c.written < size) {
    const std::int64_t count = std::min(RECOVER_BLOCK, size - c.written);
    std::int64_t got = -1;
    try {
      if (system_copy) got = copy_block(item, fd, c.written, count, src, buf);
      if (got < 0) {
        const SalvagedView v = read_find(item, c.written, count, buf, src, stop);
        write_all(fd, v.data.data(), v.data.size());
        add_unreadable(c.bad, v.bad);
        got = static_cast<std::int64_t>(v.data.size());
        if (v.stopped) c.stopped = true;
        // A copy that came short may have written more than the read gave.
        if (got < count && ::ftruncate(fd, c.written + got) != 0) throw_errno("ftruncate");
      }
    } catch (const MediumGone&) {
      // The drive stopped answering: what was written stays, the rest is
      // missing.
      c.medium_gone = true;
      break;
    } catch (const OsError&) {
      throw;  // the file cannot be written
    } catch (const std::exception&) {
      // A read that failed otherwise than with a system error (the library
      // gone, the reader closed): what was written stays, the rest is
      // missing.
      c.ended_early = true;
      break;
    }
    c.written += got;
    if (c.stopped) break;
    if (got < count) {
      c.ended_early = true;  // the medium or the file ends here
      break;
    }
    if (on_block) on_block(c.written);
    if (c.written < size && stop && stop()) {
      c.stopped = true;
      break;
    }
  }
  return c;
}

// ------------------------------------------------------------- commands

namespace {

// The finds at `rows` (indexes into `items`; others are passed over).
ItemList finds_at(const ItemList& items, const std::vector<std::int64_t>& rows) {
  ItemList out;
  for (std::int64_t i : rows) {
    if (i >= 0 && i < static_cast<std::int64_t>(items.size())) {
      out.push_back(items[static_cast<std::size_t>(i)]);
    }
  }
  return out;
}

}  // namespace

void Workflow::recover_selected() {
  ItemList sel = finds_at(session_.items(), window_.selected_rows());
  if (sel.empty()) return;
  if (!session_.busy()) _start_recover(std::move(sel));
}

void Workflow::recover_all() {
  const ItemList shown = finds_at(session_.items(), window_.shown_rows());
  ItemList use;
  for (const auto& it : shown) {
    if (usable(*it)) use.push_back(it);
  }
  const std::size_t skipped = shown.size() - use.size();
  if (skipped != 0) {
    window_.dialogs().show_info(HINT_TITLE, std::to_string(skipped) + SKIPPED_TEXT);
  }
  if (use.empty()) return;
  if (!session_.busy()) _start_recover(std::move(use));
}

void Workflow::_start_recover(ItemList chosen) {
  ui::WorkflowWindow& w = window_;
  const std::string home = env_.user_home ? env_.user_home() : std::string();
  std::optional<std::string> dest = w.dialogs().choose_folder(FOLDER_TITLE, home);
  if (!dest || dest->empty()) return;
  const std::string src = session_.scanned_source().value_or("");
  // A stop pressed during the test keeps the recovery from starting; a
  // refused destination leaves the stop signal as it was.
  const bool was_stopped = session_.stop_event.is_set();
  session_.stop_event.clear();
  set_activity(Activity::recovery);
  w.reset_progress();
  w.set_status(CHECKING_DEST_STATUS);
  // The same-drive test asks the disk tool, which can take many seconds on a
  // slow or failing drive (diskutil: a run per disk): it runs beside the
  // window, which shows that it checks and stays responsive, and the busy
  // state keeps anything else from starting meanwhile. Its answer comes back
  // through the queue.
  const auto same_disk = env_.same_disk;
  auto body = [this, same_disk, chosen = std::move(chosen), d = *dest, src, was_stopped]() mutable {
    bool same = false;
    try {
      same = same_disk && same_disk(src, d);
    } catch (const std::exception&) {
      same = false;  // as when the drives cannot be told apart
    }
    session_.q.put(WorkerMessage::make_call([this, same, chosen = std::move(chosen), d, src, was_stopped]() mutable {
      _recover_checked(std::move(chosen), d, src, same, was_stopped);
    }));
  };
  try {
    start_worker(std::move(body));
  } catch (const std::exception& e) {
    set_activity(Activity::idle);
    w.set_status("Fehler");
    w.dialogs().show_error("Fehler", FAILED_PREFIX + std::string(e.what()));
  }
}

void Workflow::_recover_checked(ItemList chosen, const std::string& dest, const std::string& src, bool same_disk,
                                bool was_stopped) {
  ui::WorkflowWindow& w = window_;
  w.set_status("");
  if (same_disk || session_.stop_event.is_set()) {
    w.end_progress();
    set_activity(Activity::idle);
    if (same_disk) {
      if (was_stopped) session_.stop_event.set();
      w.dialogs().show_error(DANGER_TITLE, DANGER_TEXT);
    }
    return;
  }
  const bool by_date = w.names_by_date();
  try {
    start_worker([this, chosen = std::move(chosen), d = dest, by_date, src] {
      _recover_worker(chosen, d, by_date, src);
    });
  } catch (const std::exception& e) {
    set_activity(Activity::idle);
    w.set_status("Fehler");
    w.dialogs().show_error("Fehler", FAILED_PREFIX + std::string(e.what()));
  }
}

// ------------------------------------------------------------- worker

namespace {

// After a stop, a read of the drive that has waited this long is taken as
// one that does not come back: the copy in hand is left to it.
constexpr std::int64_t LEAVE_WAIT_MS = 700;

// What the recovery's copy loop and the recovery worker share. The loop
// runs on a thread of its own, so that a read of the drive that does not
// return never holds the worker: after a stop the worker names the copies
// already complete and ends the run, and leaves the loop to its read. From
// then on (`left`) the loop touches neither the queue nor the destination
// again; its copy in hand keeps its incomplete name.
struct RecoveryRun {
  explicit RecoveryRun(WorkerQueue& queue) : q(&queue) {}

  std::mutex lock;  // q, finished, medium
  std::condition_variable cv;
  WorkerQueue* q;
  bool finished = false;
  std::shared_ptr<MediumState> medium;  // of the source, for telling a read that waits
  std::atomic<bool> left{false};

  // Held around every use of the destination and the counts, never around
  // a read of the medium.
  std::mutex dest_lock;
  std::unique_ptr<Destination> out;
  RecoveryCounts counts;
  std::int64_t handled = 0;  // finds handled to their end
  bool stopped = false;      // the stop came before the last find
  // A copy is being written: left to a read that does not come back (or cut
  // by the window's close), it keeps its incomplete name and counts among
  // the files that could not be read completely.
  bool copy_in_hand = false;
  std::optional<std::string> error;  // the run failed: the error's text

  void put(WorkerMessage m) {
    std::lock_guard<std::mutex> g(lock);
    if (q) q->put(std::move(m));
  }
  // Counts files once their data is on the destination (dest_lock held).
  void count(const std::vector<SavedFile>& files) {
    for (const SavedFile& f : files) {
      if (f.err != 0) {
        counts.add_not_saved(save_failure(f.err));
      } else if (f.whole) {
        ++counts.saved;
      } else {
        ++counts.unreadable;
      }
    }
  }
};

// The values the copy loop runs with; it holds them itself.
struct CopyArgs {
  ItemList chosen;
  std::string dest;
  bool by_date = false;
  std::string src;
  WorkflowEnv env;
  // The session's, which outlives the loop (the worker waits for it).
  std::mutex* fs_lock = nullptr;
  const ThreadEvent* stop_event = nullptr;
  // The state the readers of the scan share (its map of unreadable places).
  std::shared_ptr<MediumState> medium;
};

// The copy of every find, in list order: one file each, flushed in batches
// and named once its data is on the destination.
void copy_loop(RecoveryRun& run, const CopyArgs& a) {
  std::unique_ptr<MediumReader> reader;
  auto left = [&run] { return run.left.load(); };
  try {
    for (const auto& it : a.chosen) {
      if (method_info(*it).at_offset) {
        reader = a.env.open_medium(a.src, a.medium);
        break;
      }
    }
    {
      std::lock_guard<std::mutex> g(run.dest_lock);
      run.out = std::make_unique<Destination>(a.dest, a.env.save_calls);
    }
    std::shared_ptr<MediumState> medium = reader && reader->medium_state() ? reader->medium_state() : a.medium;
    {
      std::lock_guard<std::mutex> g(run.lock);
      run.medium = medium;
    }
    ReadBuffer buf;  // one block's memory for the whole run
    // Filesystem finds are read from the medium under their filesystem,
    // one block at a time under the lock that the previews take too.
    const FindSource src{reader.get(), a.fs_lock};
    const std::int64_t n_all = static_cast<std::int64_t>(a.chosen.size());
    auto progress = [&](std::int64_t p, double part, const std::string& name) {
      run.put(WorkerMessage::make_progress(
          100.0 * (static_cast<double>(p - 1) + part) / static_cast<double>(n_all),
          "Wiederherstellen: " + std::to_string(p) + " / " + std::to_string(n_all) + "  ·  " +
              name));
    };
    std::int64_t p = 0;
    bool gone = false;  // the drive stopped answering
    std::exception_ptr folder_error;
    for (const auto& itp : a.chosen) {
      // A stop leaves the finds not begun; the one in hand was finished.
      if (a.stop_event->is_set() || left()) {
        std::lock_guard<std::mutex> g(run.dest_lock);
        run.stopped = true;
        break;
      }
      ++p;
      const FoundItem& it = *itp;
      std::string shown = safe_file_name(recovery_name(it, a.by_date));
      if (gone) {
        // Nothing more comes from the drive: no file is made.
        {
          std::lock_guard<std::mutex> g(run.dest_lock);
          if (left()) break;
          ++run.counts.drive_unread;
          run.handled = p;
        }
        progress(p, 1.0, shown);
        continue;
      }
      try {
        NewFile file;
        {
          std::lock_guard<std::mutex> g(run.dest_lock);
          if (left()) break;
          int dir = -1;
          try {
            dir = run.out->folder(safe_file_name(type_name(it.ext)));
          } catch (const std::exception&) {
            // A type folder that cannot be made or used ends the run; the
            // files copied before it still get their names.
            folder_error = std::current_exception();
          }
          if (folder_error) {
            run.count(run.out->settle());
            run.out->flush_names();
            break;
          }
          file = run.out->create(dir, shown, it.size);
          run.copy_in_hand = true;
        }
        shown = file.wanted;
        const CopyResult c = _write_item(
            it, file.fd.get(), src, buf, left, [&](std::int64_t done) {
              if (done < it.size) {
                progress(p, static_cast<double>(done) / static_cast<double>(it.size), shown);
              }
            });
        file.size = c.written;
        std::lock_guard<std::mutex> g(run.dest_lock);
        if (c.stopped || left()) {
          // Left to a read that did not come back: the copy keeps its
          // incomplete name.
          (void)file.fd.close(a.env.save_calls.close);
          break;
        }
        run.copy_in_hand = false;
        if (c.medium_gone || (medium && medium->gone())) {
          gone = true;
          if (c.readable() == 0) {
            // Not one byte came from the drive: no file is left for it.
            run.out->discard(file);
            ++run.counts.drive_unread;
            run.handled = p;
            progress(p, 1.0, shown);
            continue;
          }
        }
        // Marked only when bytes may be missing: a deep-scan find listed
        // "partial" whose every byte was read is a whole copy of what the
        // medium holds. A filesystem find is listed "partial" when its
        // blocks are not known for sure (its FAT or run list unreadable,
        // its size beyond its blocks): its copy stays marked.
        const bool whole = c.whole(it) && !(!method_info(it).at_offset && it.status == FindStatus::partial);
        if (!whole) shown = file.name;
        run.out->settle_later(std::move(file), whole);
        run.count(run.out->settle_older());
      } catch (const OsError& e) {
        std::lock_guard<std::mutex> g(run.dest_lock);
        run.copy_in_hand = false;
        run.counts.add_not_saved(save_failure(e.err()));
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(run.dest_lock);
        run.copy_in_hand = false;
        run.counts.add_not_saved(save_failure(std::string(e.what())));
      }
      {
        std::lock_guard<std::mutex> g(run.dest_lock);
        run.handled = p;
      }
      progress(p, 1.0, shown);
    }
    if (folder_error) std::rethrow_exception(folder_error);
    std::lock_guard<std::mutex> g(run.dest_lock);
    if (!left()) {
      run.count(run.out->settle());
      run.out->flush_names();
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(run.dest_lock);
    run.error = FAILED_PREFIX + std::string(e.what());
  }
  reader.reset();
}

}  // namespace

void Workflow::_recover_worker(const ItemList& chosen, const std::string& dest, bool by_date,
                               const std::string& src) {
  ScanSession& s = session_;
  auto run = std::make_shared<RecoveryRun>(s.q);
  // The scan's state: no scan starts while the recovery runs.
  CopyArgs args{chosen, dest, by_date, src, env_, &s.fs_read_lock, &s.stop_event, s.medium()};
  std::thread body;
  try {
    body = std::thread([run, args = std::move(args)] {
      copy_loop(*run, args);
      std::lock_guard<std::mutex> g(run->lock);
      run->finished = true;
      run->cv.notify_all();
    });
  } catch (const std::exception& e) {
    s.q.put(WorkerMessage::make_error("Fehler", FAILED_PREFIX + std::string(e.what())));
    s.q.put(WorkerMessage::make_finished());
    return;
  }

  // Waits for the loop; tells when a read of the drive does not come back,
  // and leaves the loop to it after a stop (at once when the window closes).
  bool left = false;
  bool hangs = false;
  {
    std::int64_t told_secs = 0;
    std::unique_lock<std::mutex> lk(run->lock);
    while (!run->finished) {
      run->cv.wait_for(lk, std::chrono::milliseconds(50));
      if (run->finished) break;
      const std::int64_t waiting = run->medium ? run->medium->waiting_ms() : 0;
      if (s.closing.is_set() || (s.stop_event.is_set() && waiting >= LEAVE_WAIT_MS)) {
        left = true;
        hangs = waiting >= LEAVE_WAIT_MS;
        break;
      }
      if (waiting >= NO_ANSWER_MS && waiting / 1000 != told_secs) {
        told_secs = waiting / 1000;
        s.q.put(WorkerMessage::make_status(NO_ANSWER_STATUS + std::to_string(told_secs) + " s …"));
      } else if (waiting < NO_ANSWER_MS) {
        told_secs = 0;
      }
    }
    if (left) {
      run->left = true;
      run->q = nullptr;
    }
  }

  WorkerMessage end = WorkerMessage::make_finished();
  {
    std::lock_guard<std::mutex> g(run->dest_lock);
    if (left && run->out && !run->error) {
      // The copies complete so far get their names; the one in hand stays
      // marked.
      run->count(run->out->settle());
      run->out->flush_names();
    }
    if (run->error) {
      end = WorkerMessage::make_error("Fehler", *run->error);
    } else {
      RecoveryCounts counts = run->counts;
      if (left && run->copy_in_hand) ++counts.unreadable;
      counts.drive_hangs = hangs;
      end = WorkerMessage::make_recovery_done("Wiederherstellung", recovery_text(counts, dest));
    }
  }
  s.q.put(std::move(end));
  s.q.put(WorkerMessage::make_finished());
  // The loop uses the session's read lock and stop event: the worker ends
  // only with it (a loop left to a read that hangs keeps the worker, and so
  // the window's close, waiting for it).
  body.join();
}

}  // namespace pixelfund::app
