// What the window shows, read in one call, and the few actions of a user
// that tests drive the window with (ui/app.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.h"

namespace pixelfund::ui {

// The ids keep the order of `rows`, which shown() fills in list order.
std::vector<std::string> WindowShown::row_ids() const {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const ShownRow& r : rows) ids.push_back(r.id);
  return ids;
}

std::optional<std::vector<std::string>> PixelfundApp::row_values(const std::string& id) const {
  // Asked first because Tk raises an error when "item" names a row that isn't there; an unknown id
  // gives nullopt instead.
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

// Mixes what the label is configured with and what the object holds: text, image name and box size
// come from Tk, the picture's size from the photo.
ShownPreview PixelfundApp::preview_shown() const {
  ShownPreview p;
  p.text = preview_label.cget("-text").str();
  p.caption = preview_info->get();
  // Without a photo the picture fields keep their defaults.
  if (_preview_photo) {
    p.picture = true;
    p.picture_width = _preview_photo->width();
    p.picture_height = _preview_photo->height();
  }
  p.image = preview_label.cget("-image").str();
  // True only if the label displays the blank image at this moment; the pointer is tested first
  // because that image may not exist.
  p.blank = _preview_blank && p.image == _preview_blank->name();
  // The configured size of the label, not the one measured on the screen.
  p.box_width = static_cast<int>(preview_label.cget("-width").to_int(root.raw()));
  p.box_height = static_cast<int>(preview_label.cget("-height").to_int(root.raw()));
  p.pending = _preview_after.has_value();
  return p;
}

// The label must match exactly. An unknown label gives nullopt, which is different from false, a
// known type that is switched off.
std::optional<bool> ShownOptions::type(std::string_view label) const {
  for (const auto& [l, on] : types) {
    if (l == label) return on;
  }
  return std::nullopt;
}

ShownSource PixelfundApp::source_shown() const {
  ShownSource s;
  s.entries = dev_combo.cget("-values").strings(root.raw());
  // This text is the key chosen_source() looks up in `device_map`, so entries, text and paths
  // together show which source a scan would get.
  s.text = dev_combo.call({"get"}).str();
  s.paths = device_map;
  return s;
}

ShownOptions PixelfundApp::options_shown() const {
  ShownOptions o;
  // Any value other than "fs" counts as carve, the same reading as in scan_choice().
  o.mode = mode->get() == "fs" ? ScanMode::fs : ScanMode::carve;
  o.photo = want_photo->get();
  o.raw = want_raw->get();
  o.only_deleted = only_deleted->get();
  o.name_by_date = name_by_date->get();
  o.include_existing = include_existing->get();
  o.include_overwritten = include_overwritten->get();
  // Taken as it stands, without the normalizing that _min_size_bytes() can do.
  o.min_kb = min_kb->get();
  o.types.reserve(type_vars.size());
  for (const auto& [label, sw] : type_vars) o.types.emplace_back(label, sw.var.get());
  return o;
}

WindowShown PixelfundApp::shown() const {
  WindowShown w;
  for (const std::string& id : tree.call({"children", ""}).strings(root.raw())) {
    w.rows.push_back({id, tree.call({"item", id, "-values"}).strings(root.raw())});
  }
  // Kept in the order Tk reports; selected_rows() sorts its own copy.
  w.selection = tree.call({"selection"}).strings(root.raw());
  w.focus = tree.call({"focus"}).str();
  w.status = status_text();
  w.buttons = buttons();
  w.progress_mode = progress.cget("-mode").str();
  w.progress_value = progress.cget("-value").to_double(root.raw());
  w.preview = preview_shown();
  w.source = source_shown();
  w.options = options_shown();
  return w;
}

// Goes through the widget's own "invoke", so the button's command runs before press() returns, and
// a disabled button does nothing, as with a real click.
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
      // The admin button may not have been created; pressing it then has no effect.
      if (!admin_btn_.valid()) return;
      path = admin_btn_.path();
      break;
  }
  root.call({path, "invoke"});
}

void PixelfundApp::select_rows(const std::vector<std::string>& ids) {
  // "set" replaces the previous selection rather than adding to it. The ids travel as one list
  // argument, so an empty vector clears the selection.
  tree.call({"selection", "set", tk::Obj::list(ids)});
}

// Moves only the focus; the selection is a separate state and stays as it was.
void PixelfundApp::focus_row(const std::string& id) { tree.call({"focus", id}); }

void PixelfundApp::load_preview_now() {
  // A load still waiting on its timer is cancelled first, otherwise it would run again after this
  // one.
  if (_preview_after) cbs_->cancel(*_preview_after);
  _load_preview();
}

void PixelfundApp::set_mode(ScanMode m) {
  // Invoking a radio button sets its variable and runs its command, even if that mode was already
  // chosen.
  root.call({m == ScanMode::fs ? fs_rb_.path() : std::string(".opt.carve"), "invoke"});
}

// Each case must name the path and the variable of the same switch, since the variable decides
// whether the box is clicked. With `on` true and the switch already on, nothing is invoked; a
// click would turn it off.
void PixelfundApp::set_option(Option option, bool on) {
  const char* path = nullptr;
  const tk::BoolVar* var = nullptr;
  switch (option) {
    case Option::photo:
      path = ".opt.photo";
      var = &*want_photo;
      break;
    case Option::raw:
      path = ".opt.raw";
      var = &*want_raw;
      break;
    case Option::only_deleted:
      path = ".opt.only_deleted";
      var = &*only_deleted;
      break;
    case Option::name_by_date:
      path = ".opt.name_by_date";
      var = &*name_by_date;
      break;
    case Option::include_existing:
      path = ".opt.include_existing";
      var = &*include_existing;
      break;
    case Option::include_overwritten:
      path = ".opt.include_overwritten";
      var = &*include_overwritten;
      break;
  }
  // A click flips the switch and then runs the check box's command.
  if (var->get() != on) root.call({path, "invoke"});
}

// Checks nothing here: the text becomes a number of bytes only when _min_size_bytes() reads the
// field.
void PixelfundApp::set_min_kb(const std::string& text) {
  root.call({".scan.size.spin", "set", text});
}

bool PixelfundApp::set_type(const std::string& label, bool on) {
  TypeSwitch* sw = type_vars.find(label);
  // An unknown label changes nothing and is reported as false.
  if (!sw) return false;
  // The dialog's check box of the type is bound to this switch and has no
  // command of its own.
  sw->var.set(on);
  return true;
}

}  // namespace pixelfund::ui
