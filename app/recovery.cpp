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
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "app/workflow.h"
#include "fsscan/fs_scan.h"
#include "media/errors.h"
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

bool usable(const FoundItem& item) {
  return item.status != "fs_overwritten" && item.status != "fs_empty" &&
         item.status != "fs_nometa";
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
  if (by_date && item.method == FindMethod::carve && item.taken && !item.taken->empty()) {
    return *item.taken + "." + item.ext;
  }
  const std::size_t slash = item.name.rfind('/');
  return slash == std::string::npos ? item.name : item.name.substr(slash + 1);
}

void RecoveryCounts::add_not_saved(const std::string& reason) {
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
    text += "\n" + files(n) + could(n) + " nicht gespeichert werden: " + reason + ".";
  }
  return text;
}

// ------------------------------------------------------------- copy

namespace {

// The unreadable ranges of a read at `base` of the find, as offsets within
// the find, appended to `out` (adjacent ones merged).
void add_bad(std::vector<UnreadableRange>& out, const std::vector<UnreadableRange>& got,
             std::int64_t shift) {
  for (UnreadableRange r : got) {
    r.start -= shift;
    r.end -= shift;
    if (!out.empty() && out.back().end == r.start) {
      out.back().end = r.end;
    } else {
      out.push_back(r);
    }
  }
}

}  // namespace

CopyResult _write_item(const FoundItem& item, int fd, MediumReader* reader, const FsRead& fs_read,
                       ReadBuffer& buf, const std::function<bool()>& stop,
                       const std::function<void(std::int64_t)>& on_block) {
  CopyResult c;
  const std::int64_t size = item.size;
  const bool carved = item.method == FindMethod::carve;
  if (carved && !reader && size > 0) throw std::logic_error("no medium reader for a deep-scan find");
  // The system copies from file to file while that works; a block it cannot
  // copy is read again in smaller parts.
  bool system_copy = carved;
  while (c.written < size) {
    const std::int64_t count = std::min(RECOVER_BLOCK, size - c.written);
    std::int64_t got = -1;
    try {
      if (system_copy) {
        try {
          got = reader->copy_to(fd, item.offset + c.written, count, buf);
        } catch (const OsError&) {
          // Either side may have failed: the block is read again below and
          // written from its start, so a write error is met there again.
          if (::lseek(fd, c.written, SEEK_SET) < 0) throw_errno("lseek");
        }
      }
      if (got < 0 && carved) {
        const SalvagedView v = pread_salvaged(*reader, item.offset + c.written, count, buf,
                                              SALVAGE_SECTOR, stop);
        write_all(fd, v.data.data(), v.data.size());
        add_bad(c.bad, v.bad, item.offset);
        got = static_cast<std::int64_t>(v.data.size());
        if (v.stopped) c.stopped = true;
      } else if (got < 0) {
        const SalvagedBytes v = read_salvaged(
            [&](std::int64_t o, std::int64_t k) { return fs_read(item, o, k); }, c.written, count,
            SALVAGE_SECTOR, stop);
        write_all(fd, v.data.data(), v.data.size());
        add_bad(c.bad, v.bad, 0);
        got = static_cast<std::int64_t>(v.data.size());
        if (v.stopped) c.stopped = true;
      }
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
  const std::string home = w.env().user_home ? w.env().user_home() : std::string();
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

void Workflow::_recover_worker(const ItemList& chosen, const std::string& dest, bool by_date,
                               const std::string& src) {
  ScanSession& s = session_;
  RecoveryCounts counts;
  std::unique_ptr<MediumReader> reader;
  try {
    for (const auto& it : chosen) {
      if (it->method == FindMethod::carve) {
        reader = env_.open_medium(src);
        break;
      }
    }
    Destination out(dest, env_.save_calls);
    ReadBuffer buf;  // one block's memory for the whole run
    const FsRead fs_read = [&s](const FoundItem& item, std::int64_t off, std::int64_t n) {
      std::lock_guard<std::mutex> lock(s.fs_read_lock);
      return read_fs_find(item, off, n);
    };
    const std::function<bool()> stop = [&s] { return s.stop_event.is_set(); };
    // Files count once their data is on the destination.
    auto count = [&](const std::vector<SavedFile>& files) {
      for (const SavedFile& f : files) {
        if (f.err != 0) {
          counts.add_not_saved(save_failure_reason(f.err));
        } else if (f.whole) {
          ++counts.saved;
        } else {
          ++counts.unreadable;
        }
      }
    };
    const std::int64_t n_all = static_cast<std::int64_t>(chosen.size());
    auto progress = [&](std::int64_t p, double part, const std::string& name) {
      s.q.put(WorkerMessage::make_progress(
          100.0 * (static_cast<double>(p - 1) + part) / static_cast<double>(n_all),
          "Wiederherstellen: " + std::to_string(p) + " / " + std::to_string(n_all) + "  ·  " +
              name));
    };
    std::int64_t p = 0;
    for (const auto& itp : chosen) {
      if (stop()) break;
      ++p;
      const FoundItem& it = *itp;
      std::string shown = safe_file_name(recovery_name(it, by_date));
      int dir = -1;
      try {
        dir = out.folder(safe_file_name(type_name(it.ext)));
      } catch (const std::exception&) {
        // A type folder that cannot be made or used ends the run; the files
        // copied before it still get their names.
        count(out.settle());
        throw;
      }
      try {
        NewFile file = out.create(dir, shown, it.size);
        shown = file.wanted;
        const CopyResult c = _write_item(
            it, file.fd.get(), reader.get(), fs_read, buf, stop, [&](std::int64_t done) {
              if (done < it.size) {
                progress(p, static_cast<double>(done) / static_cast<double>(it.size), shown);
              }
            });
        file.size = c.written;
        if (c.stopped) {
          // The copy in hand stays under its incomplete name.
          (void)file.fd.close(env_.save_calls.close);
          break;
        }
        // Marked only when bytes are missing: a find listed "partial" whose
        // every byte was read is a whole copy of what the medium holds.
        const bool whole = c.whole(it);
        if (!whole) shown = file.name;
        out.settle_later(std::move(file), whole);
      } catch (const OsError& e) {
        counts.add_not_saved(save_failure_reason(e.err()));
      } catch (const std::exception& e) {
        counts.add_not_saved(e.what());
      }
      count(out.settle_older());
      progress(p, 1.0, shown);
    }
    count(out.settle());
    s.q.put(WorkerMessage::make_recovery_done("Wiederherstellung", recovery_text(counts, dest)));
  } catch (const std::exception& e) {
    s.q.put(WorkerMessage::make_error("Fehler", FAILED_PREFIX + std::string(e.what())));
  }
  reader.reset();
  s.q.put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
