// What the window shows, read in one call, and the few actions of a user
// that tests drive the window with (ui/app.h).
#include <string>
#include <vector>

#include "ui/app.h"

namespace pixelfund::ui {

std::vector<std::string> WindowShown::row_ids() const {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const ShownRow& r : rows) ids.push_back(r.id);
  return ids;
}

std::optional<std::vector<std::string>> PixelfundApp::row_values(const std::string& id) const {
  if (!tree.call({"exists", id}).to_bool(root.raw())) return std::nullopt;
  return tree.call({"item", id, "-values"}).strings(root.raw());
}

std::string PixelfundApp::status_text() const { return status->get(); }

ButtonStates PixelfundApp::buttons() const {
  ButtonStates b;
  b.scan = scan_btn.enabled();
  b.stop = stop_btn.enabled();
  b.recover_selected = rec_sel_btn.enabled();
  b.recover_all = rec_all_btn.enabled();
  return b;
}

ShownPreview PixelfundApp::preview_shown() const {
  ShownPreview p;
  p.text = preview_label.cget("-text").str();
  p.caption = preview_info->get();
  if (_preview_photo) {
    p.picture = true;
    p.picture_width = _preview_photo->width();
    p.picture_height = _preview_photo->height();
  }
  p.image = preview_label.cget("-image").str();
  p.blank = _preview_blank && p.image == _preview_blank->name();
  p.box_width = static_cast<int>(preview_label.cget("-width").to_int(root.raw()));
  p.box_height = static_cast<int>(preview_label.cget("-height").to_int(root.raw()));
  p.pending = _preview_after.has_value();
  return p;
}

WindowShown PixelfundApp::shown() const {
  WindowShown w;
  for (const std::string& id : tree.call({"children", ""}).strings(root.raw())) {
    w.rows.push_back({id, tree.call({"item", id, "-values"}).strings(root.raw())});
  }
  w.selection = tree.call({"selection"}).strings(root.raw());
  w.focus = tree.call({"focus"}).str();
  w.status = status_text();
  w.buttons = buttons();
  w.progress_mode = progress.cget("-mode").str();
  w.progress_value = progress.cget("-value").to_double(root.raw());
  w.preview = preview_shown();
  return w;
}

void PixelfundApp::press(Button button) {
  std::string path;
  switch (button) {
    case Button::detect: path = ".src.detect"; break;
    case Button::image: path = ".src.image"; break;
    case Button::types: path = ".scan.types"; break;
    case Button::scan: path = scan_btn.path(); break;
    case Button::stop: path = stop_btn.path(); break;
    case Button::recover_selected: path = rec_sel_btn.path(); break;
    case Button::recover_all: path = rec_all_btn.path(); break;
    case Button::admin:
      if (!admin_btn_.valid()) return;
      path = admin_btn_.path();
      break;
  }
  root.call({path, "invoke"});
}

void PixelfundApp::select_rows(const std::vector<std::string>& ids) {
  tree.call({"selection", "set", tk::Obj::list(ids)});
}

void PixelfundApp::focus_row(const std::string& id) { tree.call({"focus", id}); }

void PixelfundApp::load_preview_now() {
  if (_preview_after) cbs_->cancel(*_preview_after);
  _load_preview();
}

}  // namespace pixelfund::ui
