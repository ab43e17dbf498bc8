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
#include "media/errors.h"
#include "media/find_reader.h"
#include "system/privileges.h"

namespace pixelfund::app {

namespace {

const char* const HINT_TITLE = "Hinweis";
const char* const SKIPPED_TEXT = " Einträge sind überschrieben oder leer und werden übersprungen.";
const char* const FOLDER_TITLE = "Zielordner (auf einem ANDEREN Laufwerk!)";
const char* const DANGER_TITLE = "Gefährliches Ziel";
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
  auto files = [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " Datei" : " Dateien"); };
  auto could = [](std::int64_t n) { return n == 1 ? " konnte" : " konnten"; };
  std::string text = files(c.saved) + " gespeichert in:\n" + dest;
  if (c.unreadable != 0) {
    text += "\n" + files(c.unreadable) + could(c.unreadable) + " nicht gelesen werden.";
    text += "\nDer lesbare Teil liegt jeweils unter „…" + std::string(INCOMPLETE_SUFFIX) +
            "“, Unlesbares ist mit Nullen gefüllt.";
  }
  for (const auto& [reason, n] : c.not_saved) {
    text += "\n" + files(n) + could(n) + " nicht gespeichert werden: " + reason + ".";
  }
  if (c.not_handled > 0) {
    text += "\nAbgebrochen: " + std::to_string(c.not_handled) +
            (c.not_handled == 1 ? " Fund wurde" : " Funde wurden") + " nicht bearbeitet.";
  }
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
  if (item.method == FindMethod::fs && src.fs_lock) lock = std::unique_lock<std::mutex>(*src.fs_lock);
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
  if (item.method == FindMethod::carve && !src.medium && size > 0)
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
  if (env_.same_disk(src, *dest)) {
    w.dialogs().show_error(DANGER_TITLE, DANGER_TEXT);
    return;
  }
  session_.stop_event.clear();
  set_activity(Activity::recovery);
  w.reset_progress();
  const bool by_date = w.names_by_date();
  try {
    start_worker([this, chosen = std::move(chosen), d = *dest, by_date, src] {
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
    // Filesystem finds are read from the medium under their filesystem,
    // one block at a time under the lock that the previews take too.
    const FindSource src{reader.get(), &s.fs_read_lock};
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
    bool stopped = false;
    for (const auto& itp : chosen) {
      if (stop()) {
        stopped = true;
        break;
      }
      ++p;
      const FoundItem& it = *itp;
      std::string shown = safe_file_name(recovery_name(it, by_date));
      try {
        const int dir = out.folder(safe_file_name(type_name(it.ext)));
        NewFile file = out.create(dir, shown);
        shown = file.wanted;
        const CopyResult c = _write_item(
            it, file.fd.get(), src, buf, stop, [&](std::int64_t done) {
              if (done < it.size) {
                progress(p, static_cast<double>(done) / static_cast<double>(it.size), shown);
              }
            });
        file.size = c.written;
        if (c.stopped) {
          // The copy in hand stays under its incomplete name.
          (void)file.fd.close(env_.save_calls.close);
          stopped = true;
          --p;
          break;
        }
        // A find the deep scan could not follow to its end is kept marked.
        const bool whole = c.whole(it) && it.status != "partial";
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
    if (stopped) counts.not_handled = n_all - p;
    s.q.put(WorkerMessage::make_recovery_done("Wiederherstellung", recovery_text(counts, dest)));
  } catch (const std::exception& e) {
    s.q.put(WorkerMessage::make_error("Fehler", FAILED_PREFIX + std::string(e.what())));
  }
  reader.reset();
  s.q.put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
