// The result list: one row per find of the session in arrival order, the
// display values of a row made of its find when the row is inserted, and the
// filter that hides finds known to belong to existing files.
//
// The values are held once, by Tk: the find keeps none of them. Values that
// many rows share (type, deleted state, method, size, status, an empty
// capture date) are one Tcl value each, referred to by every row that shows
// it; the index goes in as a number, whose text Tk makes only for rows it
// draws.
#include <tcl.h>

#include <array>
#include <string>
#include <utility>

#include "media/scan_method.h"
#include "system/disks_size_text.h"
#include "ui/app.h"
#include "ui/result_texts.h"

namespace pixelfund::ui {

using tk::Obj;

// Works by position: ten characters of date, one separator, then the time. "2024-05-01_12-30-05"
// becomes "2024-05-01 12:30:05"; a text of 11 characters or fewer yields the date part alone.
std::string taken_display(const std::string& taken) {
  if (taken.size() <= 11) return taken.substr(0, 10);
  std::string time = taken.substr(11);
  for (char& c : time) {
    if (c == '-') c = ':';
  }
  return taken.substr(0, 10) + " " + time;
}

namespace {

// The texts of a row, columns 2 to 9 (the index is the caller's).
struct RowTexts {
  std::string name, type, deleted, taken, method, size, info, status;
};

RowTexts row_texts(const FoundItem& it) {
  RowTexts t;
  t.name = it.name;
  t.type = type_name(it.ext);
  t.deleted = !it.deleted ? "?" : *it.deleted ? "Ja" : "Nein";
  t.taken = it.taken && !it.taken->empty() ? taken_display(*it.taken) : "";
  const FindMethodInfo& m = method_info(it);
  if (m.at_offset) {
    t.method = m.label;
    t.info = "Offset " + grouped_number(it.offset) + " Bytes";
  } else {
    t.method = std::string(m.label) + " (" + it.fsname + ")";
    t.info = it.path;
  }
  t.size = human_size(static_cast<double>(it.size));
  t.status = status_text(it.status);
  return t;
}

}  // namespace

std::vector<std::string> row_values(const FoundItem& item, std::int64_t idx) {
  RowTexts t = row_texts(item);
  return {std::to_string(idx), std::move(t.name),   std::move(t.type),
          std::move(t.deleted), std::move(t.taken), std::move(t.method),
          std::move(t.size),    std::move(t.info),  std::move(t.status)};
}

Obj PixelfundApp::shared_text(std::string text) {
  auto it = shared_texts_.find(text);
  if (it == shared_texts_.end()) {
    Obj o(text);
    it = shared_texts_.emplace(std::move(text), std::move(o)).first;
  }
  return it->second;
}

Obj PixelfundApp::row_obj(const FoundItem& item, std::int64_t idx) {
  RowTexts t = row_texts(item);
  const std::array<Obj, 9> values = {
      Obj(static_cast<long long>(idx)),
      Obj(t.name),
      shared_text(std::move(t.type)),
      shared_text(std::move(t.deleted)),
      t.taken.empty() ? shared_text("") : Obj(t.taken),
      shared_text(std::move(t.method)),
      shared_text(std::move(t.size)),
      Obj(t.info),
      shared_text(std::move(t.status)),
  };
  std::array<Tcl_Obj*, 9> objv{};
  for (std::size_t i = 0; i < values.size(); ++i) objv[i] = values[i].get();
  // A list of exactly nine elements (appending one by one leaves room for more).
  return Obj::wrap(Tcl_NewListObj(static_cast<int>(objv.size()), objv.data()));
}

void PixelfundApp::_add_item(std::int64_t idx) {
  const std::shared_ptr<FoundItem> item = session_.item(idx);
  if (!item) return;
  if (_visible(*item)) {
    tree.call({"insert", "", "end", "-id", idx, "-values", row_obj(*item, idx)});
  }
}

// Only a find known not to be deleted is hidden. An empty `deleted` does not equal false, so
// undecided finds stay visible.
bool PixelfundApp::_visible(const FoundItem& item) const {
  return !(only_deleted->get() && item.deleted == false);
}

void PixelfundApp::_refilter() {
  tree.call({"delete", tree.call({"children", ""})});
  const ItemList& items = session_.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (_visible(*items[i])) {
      const auto idx = static_cast<long long>(i);
      tree.call({"insert", "", "end", "-id", idx, "-values", row_obj(*items[i], idx)});
    }
  }
}

}  // namespace pixelfund::ui
