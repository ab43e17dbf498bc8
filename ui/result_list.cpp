// The result list: one row per find of the session in arrival order, the
// display values of a find computed once when it arrives, and the filter
// that hides finds known to belong to existing files.
#include <string>
#include <utility>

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

// A status without an entry in the table is shown as it stands.
std::string status_label(const std::string& status) {
  auto it = STATUS_TEXT.find(status);
  return it != STATUS_TEXT.end() ? it->second : status;
}

}  // namespace

void PixelfundApp::_add_item(std::int64_t idx) {
  const std::shared_ptr<FoundItem> item = session_.item(idx);
  if (!item) return;
  FoundItem& it = *item;
  std::string method;
  std::string info;
  if (it.method == FindMethod::carve) {
    method = "Deep Scan";
    info = "Offset " + grouped_number(it.offset) + " Bytes";
  } else {
    method = "Dateisystem (" + it.fsname + ")";
    info = it.path;
  }
  const char* deleted = !it.deleted ? "?" : *it.deleted ? "Ja" : "Nein";
  std::string taken = it.taken && !it.taken->empty() ? taken_display(*it.taken) : "";
  // Stored even when the filter hides the find, because _refilter inserts this row later without
  // computing it again. The order of the values must match the tree's columns.
  it.row = {std::to_string(idx), it.name,       type_name(it.ext),
            deleted,             std::move(taken), std::move(method),
            human_size(static_cast<double>(it.size)), std::move(info),
            status_label(it.status)};
  if (_visible(it)) {
    // The find's index serves as the row id; the preview turns the id back into a number to look
    // up the item.
    tree.call({"insert", "", "end", "-id", idx, "-values", Obj::list(it.row)});
  }
}

// Only a find known not to be deleted is hidden. An empty `deleted` does not equal false, so
// undecided finds stay visible.
bool PixelfundApp::_visible(const FoundItem& item) const {
  return !(only_deleted->get() && item.deleted == false);
}

// Empties the tree and refills it in session order, with the same ids as _add_item, so a find
// keeps its id across filter changes.
void PixelfundApp::_refilter() {
  tree.call({"delete", tree.call({"children", ""})});
  const ItemList& items = session_.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (_visible(*items[i])) {
      tree.call({"insert", "", "end", "-id", static_cast<long long>(i), "-values",
                 Obj::list(items[i]->row)});
    }
  }
}

}  // namespace pixelfund::ui
