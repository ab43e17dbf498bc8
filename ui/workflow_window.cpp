// What the window does for the workflow: the user's choices read out of its
// controls, and the progress bar, the status line and the result list set
// as the workflow asks.
#include <algorithm>
#include <string>
#include <vector>

#include "ui/app.h"

namespace pixelfund::ui {

std::optional<std::string> PixelfundApp::chosen_source() const {
  const std::string label = dev_combo.call({"get"}).str();
  auto found = device_map.find(label);
  if (found == device_map.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

ScanChoice PixelfundApp::scan_choice() const {
  ScanChoice c;
  c.mode = mode->get() == "fs" ? ScanMode::fs : ScanMode::carve;
  c.include_existing = include_existing->get();
  c.include_overwritten = include_overwritten->get();
  return c;
}

bool PixelfundApp::names_by_date() const { return name_by_date->get(); }

namespace {
std::vector<std::int64_t> row_indexes(const std::vector<std::string>& ids) {
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(std::stoll(id));
  return out;
}
}  // namespace

std::vector<std::int64_t> PixelfundApp::selected_rows() const {
  std::vector<std::int64_t> rows = row_indexes(tree.call({"selection"}).strings(root.raw()));
  std::sort(rows.begin(), rows.end());  // list order
  return rows;
}

std::vector<std::int64_t> PixelfundApp::shown_rows() const {
  return row_indexes(tree.call({"children", ""}).strings(root.raw()));
}

void PixelfundApp::set_progress(double percent) { progress.configure({"-value", percent}); }

void PixelfundApp::reset_progress() { progress.configure({"-mode", "determinate", "-value", 0}); }

void PixelfundApp::set_indeterminate() {
  progress.configure({"-mode", "indeterminate"});
  progress.call({"start", 15});
}

void PixelfundApp::end_progress() {
  // Tk's stop also sets the value to 0: a determinate bar keeps the value
  // it reached, only the animation of an indeterminate one ends.
  const bool moving = progress.cget("-mode").str() == "indeterminate";
  const double value = progress.cget("-value").to_double();
  progress.call({"stop"});
  progress.configure({"-mode", "determinate", "-value", moving ? 0.0 : value});
}

void PixelfundApp::set_status(const std::string& text) { status->set(text); }

void PixelfundApp::clear_results() {
  tree.call({"delete", tree.call({"children", ""})});
  _reset_preview();
}

}  // namespace pixelfund::ui
