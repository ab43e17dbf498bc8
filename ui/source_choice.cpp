// Step 1 of the window: the drive list and the image-file choice.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ui/app.h"
#include "ui/platform_texts.h"

namespace pixelfund::ui {

using tk::Obj;

namespace {

const char* const LISTING_STATUS = "Laufwerke werden gesucht …";
const char* const DETECT_BUTTON = ".src.detect";

}  // namespace

// The listing runs external tools with time-outs of many seconds: it runs on
// a thread of its own and hands its result to the window through the queue,
// so the window goes on drawing and reacting. One listing runs at a time;
// the button comes back with its result.
void PixelfundApp::detect_devices() {
  if (listing_devices_) return;
  std::function<std::vector<DeviceEntry>()> list = env_.list_devices;
  if (!list) list = [] { return std::vector<DeviceEntry>{}; };
  tk::Widget button(root, DETECT_BUTTON);
  status_before_listing_ = status->get();
  try {
    start_thread([this, list] {
      std::vector<DeviceEntry> devices;
      std::optional<std::string> error;
      try {
        devices = list();
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "Die Laufwerksliste konnte nicht gelesen werden.";
      }
      session_.q.put(WorkerMessage::make_call([this, devices = std::move(devices), error] {
        _devices_listed(devices, error);
      }));
    });
  } catch (const std::system_error& e) {
    dialogs_->show_error("Fehler", e.what());
    return;
  }
  listing_devices_ = true;
  button.set_enabled(false);
  status->set(LISTING_STATUS);
}

void PixelfundApp::_devices_listed(const std::vector<DeviceEntry>& devices,
                                   const std::optional<std::string>& error) {
  listing_devices_ = false;
  tk::Widget(root, DETECT_BUTTON).set_enabled(true);
  // The status line had the search note only meanwhile (unless a scan has
  // written to it since).
  if (status->get() == LISTING_STATUS) status->set(status_before_listing_);
  // An error of the listing changes nothing.
  if (error) {
    dialogs_->show_error("Fehler", *error);
    return;
  }
  std::map<std::string, std::string> map;
  std::vector<std::string> labels;
  for (const auto& d : devices) {
    map[d.label] = d.path;
    labels.push_back(d.label);
  }
  device_map = std::move(map);
  if (!labels.empty()) {
    dev_combo.configure({"-values", Obj::list(labels)});
    dev_combo.call({"set", labels.front()});
    // While a scan or a recovery runs the button stays disabled; the end of
    // the busy state enables it.
    if (!session_.busy()) scan_btn.set_enabled(true);
    status->set(drive_list_hint());
  } else {
    dev_combo.configure({"-values", Obj::list({Obj(NO_DRIVES)})});
    dev_combo.call({"set", NO_DRIVES});
    scan_btn.set_enabled(false);
  }
}

void PixelfundApp::choose_image() {
  std::string home = env_.user_home ? env_.user_home() : std::string();
  std::optional<std::string> path =
      dialogs_->open_file("Disk-Image wählen (.img, .dd, .raw, .bin …)", home);
  if (!path || path->empty()) return;
  add_image(*path);
}

void PixelfundApp::add_image(const std::string& path) {
  // Tcl holds file names as UTF-8 text: the bytes of a name that are no
  // UTF-8 become other characters on the way in, and the path handed back
  // then names no file. Such a choice is refused before it becomes a source.
  // A path whose state cannot be read (no access) goes through; the scan
  // reports what it meets there.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec) {
    dialogs_->show_warning("Image-Datei",
                           "Dieser Dateiname kann nicht verwendet werden (er enthält Zeichen, die "
                           "das Programm nicht lesen kann). Bitte die Datei umbenennen und erneut "
                           "wählen.");
    return;
  }
  // The label is shown (Tcl's text); the map keeps the path as the system
  // spells it, which is what the scan opens.
  std::string label = tk::native_to_utf(path) + std::string(IMAGE_SUFFIX);
  device_map[label] = path;
  std::vector<std::string> values = dev_combo.cget("-values").strings(root.raw());
  values.push_back(label);
  dev_combo.configure({"-values", Obj::list(values)});
  dev_combo.call({"set", label});
  if (!session_.busy()) scan_btn.set_enabled(true);
}

void PixelfundApp::choose_source(const std::string& source) {
  const std::vector<std::string> entries = dev_combo.cget("-values").strings(root.raw());
  auto pick = [&](const std::string& label) {
    auto at = std::find(entries.begin(), entries.end(), label);
    if (at == entries.end()) return false;
    // As a pick in the drop-down list: it sets the text and triggers
    // nothing else.
    dev_combo.call({"current", static_cast<int>(at - entries.begin())});
    return true;
  };
  if (pick(source)) return;
  for (const auto& [label, path] : device_map) {
    if (path == source && pick(label)) return;
  }
  add_image(source);
}

}  // namespace pixelfund::ui
