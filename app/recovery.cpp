// Choosing what to recover and saving it: the two recovery commands, the
// destination check, and the recovery worker that writes every find as a
// new file into a sub-folder of the destination named after its extension.
//
// Files are only ever created, never opened when they exist: the sub-folder
// is made with mkdirat and opened without following a link, each file with
// O_CREAT|O_EXCL|O_NOFOLLOW inside it, so nothing that is already in the
// destination (a file, a planted link) is followed, emptied or replaced,
// also when the program runs as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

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
const char* const DANGER_TEXT =
    "Der Zielordner liegt auf dem gescannten Laufwerk!\n"
    "Das würde gelöschte Daten überschreiben. Bitte ein anderes Laufwerk wählen.";
const char* const FAILED_PREFIX = "Wiederherstellung fehlgeschlagen:\n";

bool usable(const FoundItem& item) {
  return item.status != "fs_overwritten" && item.status != "fs_empty" &&
         item.status != "fs_nometa";
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Length of the longest prefix of `s` of at most `max` bytes that ends on a
// UTF-8 character boundary.
std::size_t utf8_cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// base + suffix + ext within `max` bytes: the base is cut (on a character
// boundary) to make room; the extension stays whole where it fits.
std::string fit_name(const std::string& base, const std::string& suffix, const std::string& ext,
                     std::size_t max) {
  std::string e = ext.size() + suffix.size() < max ? ext : std::string();
  const std::size_t room = max - e.size() - std::min(suffix.size(), max - e.size());
  return base.substr(0, utf8_cut(base, room)) + suffix + e;
}

// Name k of the sequence name, base_1 + ext, base_2 + ext, ...
std::string numbered(const std::string& name, std::int64_t k, std::size_t max = SIZE_MAX) {
  if (k == 0 && name.size() <= max) return name;
  auto [base, ext] = split_extension(name);
  return fit_name(base, k == 0 ? "" : "_" + std::to_string(k), ext, max);
}

// Most names tried for one file before it counts as not writable.
constexpr std::int64_t kMaxNameTries = 100000;

// Creates a new file in `dir` under the first free name of the sequence of
// `name`; the file's name goes to `chosen`. Raises OsError.
Fd create_new_file(int dir, const std::string& name, std::size_t max, std::string& chosen) {
  for (std::int64_t k = 0; k < kMaxNameTries; ++k) {
    std::string cand = numbered(name, k, max);
    int fd = ::openat(dir, cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd >= 0) {
      chosen = cand;
      return Fd(fd);
    }
    if (errno != EEXIST) throw_errno(cand);
  }
  throw OsError(EEXIST, name);
}

// Gives the file `from` in `dir` a new name that no entry has yet (never
// replacing one); `chosen` is the name it ends with.
void rename_exclusive(int dir, const std::string& from, const std::string& to_name,
                      std::size_t max, std::string& chosen) {
  for (std::int64_t k = 0; k < kMaxNameTries; ++k) {
    std::string cand = numbered(to_name, k, max);
#if defined(__linux__) && defined(SYS_renameat2)
    // RENAME_NOREPLACE (1): fails with EEXIST instead of replacing.
    long r = ::syscall(SYS_renameat2, dir, from.c_str(), dir, cand.c_str(), 1U);
    if (r == 0) {
      chosen = cand;
      return;
    }
    if (errno == EEXIST) continue;
    if (errno != ENOSYS && errno != EINVAL) return;
#endif
    // Without an atomic form: a new hard link never replaces, then the old
    // name goes.
    if (::linkat(dir, from.c_str(), dir, cand.c_str(), 0) == 0) {
      ::unlinkat(dir, from.c_str(), 0);
      chosen = cand;
      return;
    }
    if (errno != EEXIST) return;
  }
}

}  // namespace

// ------------------------------------------------------------- names

std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= start) return {name, ""};
  // Something other than "." must stand before the dot within the name.
  bool other = false;
  for (std::size_t i = start; i < dot; ++i) other = other || name[i] != '.';
  if (!other) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string _unique_path(const std::string& path,
                         const std::function<bool(const std::string&)>& exists) {
  auto there = [&](const std::string& p) {
    if (exists) return exists(p);
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::string cand = path;
  for (std::int64_t k = 1; there(cand); ++k) cand = numbered(path, k);
  return cand;
}

std::string safe_file_name(const std::string& name, std::size_t max_bytes) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    s += (c == '/' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  if (s.empty() || s == "." || s == "..") s = "unbenannt";
  if (s.size() <= max_bytes) return s;
  auto [base, ext] = split_extension(s);
  return fit_name(base, "", ext, max_bytes);
}

std::string recovery_name(const FoundItem& item, bool by_date) {
  if (by_date && item.method == "carve" && item.taken && !item.taken->empty()) {
    return *item.taken + "." + item.ext;
  }
  const std::size_t slash = item.name.rfind('/');
  return slash == std::string::npos ? item.name : item.name.substr(slash + 1);
}

std::string recovery_text(std::int64_t ok, std::int64_t failed, const std::string& dest,
                          std::int64_t not_handled) {
  std::string text = std::to_string(ok) + " Dateien gespeichert in:\n" + dest;
  if (failed != 0) text += "\n" + std::to_string(failed) + " Dateien konnten nicht gelesen werden.";
  if (not_handled > 0) {
    text += "\nAbgebrochen: " + std::to_string(not_handled) + " Funde wurden nicht bearbeitet.";
  }
  return text;
}

// ------------------------------------------------------------- copy

std::int64_t _write_item(const FoundItem& item, int fd, MediumReader* reader,
                         const std::function<Bytes(const FoundItem&, std::int64_t, std::int64_t)>&
                             fs_read,
                         ReadBuffer& buf) {
  std::int64_t done = 0;
  const std::int64_t size = item.size;
  const bool carved = item.method == "carve";
  if (carved && !reader && size > 0) throw std::logic_error("no medium reader for a deep-scan find");
  while (done < size) {
    const std::int64_t count = std::min(RECOVER_BLOCK, size - done);
    if (carved) {
      const std::int64_t got = reader->copy_to(fd, item.offset + done, count, buf);
      if (got == 0) break;
      done += got;
    } else {
      Bytes got = fs_read(item, done, count);
      if (got.empty()) break;
      write_all(fd, got.data(), got.size());
      done += static_cast<std::int64_t>(got.size());
    }
  }
  return done;
}

// ------------------------------------------------------------- commands

void Workflow::recover_selected() {
  ui::PixelfundApp& w = app_;
  std::vector<std::int64_t> rows;
  for (const std::string& id : w.tree.call({"selection"}).strings(w.root.raw())) {
    rows.push_back(std::stoll(id));
  }
  std::sort(rows.begin(), rows.end());  // list order
  ItemList sel;
  for (std::int64_t i : rows) {
    if (i >= 0 && i < static_cast<std::int64_t>(w.items.size())) {
      sel.push_back(w.items[static_cast<std::size_t>(i)]);
    }
  }
  if (sel.empty()) return;
  if (!w.busy) _start_recover(std::move(sel));
}

void Workflow::recover_all() {
  ui::PixelfundApp& w = app_;
  ItemList shown;
  for (const std::string& id : w.tree.call({"children", ""}).strings(w.root.raw())) {
    const std::int64_t i = std::stoll(id);
    if (i >= 0 && i < static_cast<std::int64_t>(w.items.size())) {
      shown.push_back(w.items[static_cast<std::size_t>(i)]);
    }
  }
  ItemList use;
  for (const auto& it : shown) {
    if (usable(*it)) use.push_back(it);
  }
  const std::size_t skipped = shown.size() - use.size();
  if (skipped != 0) w.dialogs().show_info(HINT_TITLE, std::to_string(skipped) + SKIPPED_TEXT);
  if (use.empty()) return;
  if (!w.busy) _start_recover(std::move(use));
}

void Workflow::_start_recover(ItemList chosen) {
  ui::PixelfundApp& w = app_;
  const std::string home = w.env().user_home ? w.env().user_home() : std::string();
  std::optional<std::string> dest = w.dialogs().choose_folder(FOLDER_TITLE, home);
  if (!dest || dest->empty()) return;
  const std::string src = w.scanned_source.value_or("");
  if (env_.same_disk(src, *dest)) {
    w.dialogs().show_error(DANGER_TITLE, DANGER_TEXT);
    return;
  }
  w.stop_event.clear();
  w._set_busy(true);
  w.progress.configure({"-mode", "determinate", "-value", 0});
  const bool by_date = w.name_by_date->get();
  try {
    start_worker([this, chosen = std::move(chosen), d = *dest, by_date, src] {
      _recover_worker(chosen, d, by_date, src);
    });
  } catch (const std::exception& e) {
    w._set_busy(false);
    w.status->set("Fehler");
    w.dialogs().show_error("Fehler", FAILED_PREFIX + std::string(e.what()));
  }
}

// ------------------------------------------------------------- worker

void Workflow::_recover_worker(const ItemList& chosen, const std::string& dest, bool by_date,
                               const std::string& src) {
  ui::PixelfundApp& w = app_;
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  std::unique_ptr<MediumReader> reader;
  try {
    for (const auto& it : chosen) {
      if (it->method == "carve") {
        reader = env_.open_medium(src);
        break;
      }
    }
    Fd dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dest_fd.get() < 0) throw_errno(dest);
    std::map<std::string, Fd> subs;  // sub-folder name -> open folder
    ReadBuffer buf;                  // one block's memory for the whole run
    auto fs_read = [&w](const FoundItem& item, std::int64_t off, std::int64_t n) {
      std::lock_guard<std::mutex> lock(w.fs_read_lock);
      return read_fs_find(item, off, n);
    };
    const std::int64_t n_all = static_cast<std::int64_t>(chosen.size());
    std::int64_t p = 0;
    for (const auto& itp : chosen) {
      if (w.stop_event.is_set()) break;
      ++p;
      const FoundItem& it = *itp;
      const std::string sub = safe_file_name(upper_ascii(it.ext));
      auto found = subs.find(sub);
      if (found == subs.end()) {
        const bool made = ::mkdirat(dest_fd.get(), sub.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) throw_errno(dest + "/" + sub);
        Fd sub_fd(::openat(dest_fd.get(), sub.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub_fd.get() < 0) throw_errno(dest + "/" + sub);
        if (made) give_to_user_fd(sub_fd.get());
        found = subs.emplace(sub, std::move(sub_fd)).first;
      }
      const int dir = found->second.get();
      long max_name = ::fpathconf(dir, _PC_NAME_MAX);
      const std::size_t max = max_name > 16 ? static_cast<std::size_t>(max_name) : 255;
      const std::string wanted = safe_file_name(recovery_name(it, by_date), max);
      std::string chosen_name = wanted;
      try {
        Fd fd = create_new_file(dir, wanted, max, chosen_name);
        give_to_user_fd(fd.get());
        std::int64_t written = 0;
        bool broke = false;
        try {
          written = _write_item(it, fd.get(), reader.get(), fs_read, buf);
        } catch (...) {
          broke = true;
        }
        fd.reset();
        if (broke || written < it.size) {
          // The copy broke off: the readable part stays, under a name that
          // says so; a file that got no byte at all goes.
          ++failed;
          if (written == 0 && it.size > 0) {
            ::unlinkat(dir, chosen_name.c_str(), 0);
          } else {
            auto [base, ext] = split_extension(wanted);
            rename_exclusive(dir, chosen_name, base + INCOMPLETE_SUFFIX + ext, max, chosen_name);
          }
        } else {
          ++ok;
        }
      } catch (const std::exception&) {
        ++failed;  // the file could not be created
      }
      w.q.put(WorkerMessage::make_progress(
          100.0 * static_cast<double>(p) / static_cast<double>(n_all),
          "Wiederherstellen: " + std::to_string(p) + " / " + std::to_string(n_all) + "  ·  " +
              chosen_name));
    }
    const std::int64_t left = w.stop_event.is_set() ? n_all - p : 0;
    w.q.put(WorkerMessage::make_done("Wiederherstellung", recovery_text(ok, failed, dest, left)));
  } catch (const std::exception& e) {
    w.q.put(WorkerMessage::make_error("Fehler", FAILED_PREFIX + std::string(e.what())));
  }
  reader.reset();
  w.q.put(WorkerMessage::make_finished());
}

}  // namespace pixelfund::app
