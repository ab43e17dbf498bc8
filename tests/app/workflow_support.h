// Shared pieces of the workflow tests: the real window with the real
// workflow on a private X server, whose waits run its event loop (the tests
// that need no real window run on the fake one, tests/app/fake_window.h,
// which comes with this header); finds, media and messages of the tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/workflow.h"
#include "fsscan/sleuthkit.h"
#include "imaging/decode.h"
#include "tools/jpeg_fixture.h"
#include "tools/medium_tool.h"
#include "media/startup.h"
#include "tests/app/fake_window.h"
#include "tests/app/workflow_fixture.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tests/ui/window_support.h"
#include "ui/app.h"

namespace pixelfund::app::testing {

class WorkflowTest : public WindowFixture {
 protected:
  // The drive listing of the window (none: no drives).
  std::function<std::vector<DeviceEntry>()> list_devices;
  // How the previews open their medium (none: a RawReader).
  PreviewService::OpenMedium open_preview_medium;

  std::optional<ui::tk::Interp> in;
  std::unique_ptr<ui::PixelfundApp> app;

  ui::WorkflowWindow& window() override { return *app; }
  void run_window() override { in->update(); }

  void build() {
    start_build();
    in.emplace();
    ui::WindowEnv wenv;
    wenv.has_euid = true;
    wenv.is_root = [] { return false; };
    wenv.list_devices = list_devices ? list_devices : [] { return std::vector<DeviceEntry>{}; };
    wenv.user_home = [this] { return home; };
    wenv.exe_path = "/opt/pf/bin/pixelfund";
    wenv.open_preview_medium = open_preview_medium;
    app = std::make_unique<ui::PixelfundApp>(
        *in, *session, wenv, make_dialogs(),
        [this](ui::WorkflowWindow& w, ScanSession& s) {
          auto f = std::make_unique<Workflow>(w, s, env);
          flow = f.get();
          return f;
        });
    in->update();
  }

  void TearDown() override {
    if (app) app->join_threads();
    app.reset();
    session.reset();
    in.reset();
    startup_state.reset();
  }

  // Picks `path` as the source through the image-file dialog.
  void choose(const std::string& path) {
    file_answers.push_back(path);
    app->choose_image();
  }
  // Presses "Scan starten" and waits until the window is idle again.
  void scan_and_wait(double seconds = 120) {
    app->press(ui::Button::scan);
    ASSERT_TRUE(pump_until([&] { return !session->busy(); }, seconds)) << "the scan did not end";
  }
  // The values of one row of the list.
  std::vector<std::string> row_values(const std::string& id) {
    return app->row_values(id).value();
  }
  // The result list by its path (the layout the screenshot tests pin), for
  // what is measured on screen.
  ui::tk::Widget result_list() { return ui::tk::Widget(*in, ".paned.list.tree"); }
  ui::tk::Widget list_menu() { return ui::tk::Widget(*in, ".paned.list.tree.menu"); }
  std::vector<std::string> row_ids() { return app->shown().row_ids(); }
};

// A picture of w × h pixels whose bytes run through all values.
inline Picture gradient(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = 3;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

// A JPEG of about `entropy` bytes with an EXIF capture date
// ("YYYY:MM:DD hh:mm:ss").
inline Bytes dated_jpeg(const std::string& exif_date, std::uint64_t seed,
                        std::size_t entropy = 20000) {
  tools::SyntheticJpeg spec;
  spec.entropy_size = entropy;
  spec.seed = seed;
  return tools::insert_segments(tools::synthetic_jpeg(spec), tools::exif_segment(exif_date));
}

// Every message on the queue, taken off it (the window does not see them).
inline std::vector<WorkerMessage> take_all(ScanSession& session) {
  std::vector<WorkerMessage> out;
  while (auto m = session.q.get_nowait()) out.push_back(std::move(*m));
  return out;
}

// The finds of the "item" messages among `msgs`, in the order sent.
inline ItemList finds_in(const std::vector<WorkerMessage>& msgs) {
  ItemList out;
  for (const auto& m : msgs) {
    if (m.kind == MessageKind::item) out.insert(out.end(), m.items.begin(), m.items.end());
  }
  return out;
}

// The "done" message among `msgs`, or null.
inline const WorkerMessage* done_message(const std::vector<WorkerMessage>& msgs) {
  for (const auto& m : msgs) {
    if (m.kind == MessageKind::done) return &m;
  }
  return nullptr;
}

// The note and the text of the "done" message among `msgs`.
inline std::string note_of_done(const std::vector<WorkerMessage>& msgs) {
  const WorkerMessage* m = done_message(msgs);
  return m ? m->note : "(no done message)";
}
inline std::string done_text(const std::vector<WorkerMessage>& msgs) {
  const WorkerMessage* m = done_message(msgs);
  return m ? m->text : "(no done message)";
}

// The line of a recovery's report after the count of files that could not
// be read completely.
inline const std::string UNREADABLE_NOTE =
    "\nDer lesbare Teil liegt jeweils unter „…_unvollstaendig“, Unlesbares ist mit Nullen gefüllt.";

// Every regular file under `dir` (links not followed), as sorted paths
// relative to it.
inline std::vector<std::string> files_under(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes of every regular file under `dir` (links not followed), by
// their paths relative to it.
inline std::map<std::string, Bytes> saved_files(const std::string& dir) {
  std::map<std::string, Bytes> out;
  for (const std::string& f : files_under(dir)) out[f] = pixelfund::testing::read_file(dir + "/" + f);
  return out;
}

// A picture placed on a test medium, with the capture date it carries.
struct PlacedPicture {
  std::int64_t offset;
  Bytes data;
  std::string ext;
  std::optional<std::string> taken;
};

// Writes a medium of `size` bytes of random filler (from `seed`) with the
// pictures placed on it.
inline void write_picture_medium(const std::string& path, std::int64_t size, std::uint64_t seed,
                                 const std::vector<PlacedPicture>& pics) {
  tools::MediumSpec spec;
  spec.size = size;
  spec.filler = tools::Filler::random;
  spec.seed = seed;
  for (const auto& p : pics) spec.files.push_back({p.offset, p.data, -1, p.ext});
  tools::write_medium(path, spec);
}

// The mtools and mkfs.fat are there, and the build has The Sleuth Kit.
inline std::string fat_tools_missing() {
  for (const char* t : {"mkfs.fat", "mmd", "mcopy", "mdel"}) {
    if (pixelfund::testing::find_program(t).empty()) return std::string(t) + " is not installed";
  }
  if (!PIXELFUND_HAVE_TSK) return "built without The Sleuth Kit";
  return "";
}

// A FAT image of 8 MiB at `image` with the folders `dirs` ("::/A"), the
// files (bytes, "::/A/name") put in, then the files `deleted` deleted.
inline void make_fat_image(const std::string& image, const std::vector<std::string>& dirs,
                           const std::vector<std::pair<Bytes, std::string>>& files,
                           const std::vector<std::string>& deleted) {
  auto run = [](std::vector<std::string> argv) {
    std::string log;
    argv[0] = pixelfund::testing::find_program(argv[0]);
    ASSERT_EQ(pixelfund::testing::run_program(argv, &log), 0) << log;
  };
  run({"mkfs.fat", "-C", image, "8192"});
  std::vector<std::string> mmd = {"mmd", "-i", image};
  mmd.insert(mmd.end(), dirs.begin(), dirs.end());
  if (!dirs.empty()) run(mmd);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string src = image + ".in" + std::to_string(i);
    pixelfund::testing::write_file(src, files[i].first);
    run({"mcopy", "-i", image, src, files[i].second});
  }
  std::vector<std::string> mdel = {"mdel", "-i", image};
  mdel.insert(mdel.end(), deleted.begin(), deleted.end());
  if (!deleted.empty()) run(mdel);
}

// A find as a scan hands it over.
inline FoundItem carve_find(std::int64_t offset, std::int64_t size, const std::string& ext,
                            std::optional<bool> deleted = std::nullopt,
                            std::optional<std::string> taken = std::nullopt,
                            FindStatus status = FindStatus::ok) {
  FoundItem f = FoundItem::carved(offset, size, ext, status);
  f.deleted = deleted;
  f.taken = std::move(taken);
  return f;
}

inline FoundItem fs_find(const std::string& name, const std::string& path, std::int64_t size,
                         bool deleted, FindStatus status = FindStatus::fs_good) {
  FoundItem f;
  f.method = FindMethod::fs;
  f.name = name;
  f.path = path;
  f.fsname = "FAT32";
  f.size = size;
  f.ext = name.substr(name.rfind('.') + 1);
  for (char& c : f.ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  f.status = status;
  f.deleted = deleted;
  return f;
}

}  // namespace pixelfund::app::testing
