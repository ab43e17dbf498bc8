// The preview pane: a short delay after each selection change, one preview
// thread at a time reading and decoding under _preview_lock, a cache of the
// last 60 results, and the hand-over of the shrunk picture to Tk.
#include <openssl/evp.h>

#include <exception>
#include <string>
#include <utility>

#include "fsscan/fs_scan.h"
#include "media/startup.h"
#include "system/disks_size_text.h"
#include "ui/app.h"
#include "ui/result_texts.h"

namespace pixelfund::ui {

namespace {

constexpr int kSelectDelayMs = 150;
constexpr std::size_t kCacheSize = 60;
constexpr std::int64_t kNone = -1;

std::string base64(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

tk::Photo to_photo(tk::Interp& in, const Picture& pic) {
  if (startup().TK_BRIDGE_OK) {
    return tk::Photo::from_pixels(in, pic.width, pic.height, pic.channels, pic.pixels);
  }
  return tk::Photo::from_png_base64(in, base64(encode_png(pic)));
}

}  // namespace

void PixelfundApp::start_preview_helper() {
  std::shared_ptr<DecodeHelper> helper = decode_helper();
  if (!helper || !startup().IMAGE_OK) return;
  try {
    start_thread([helper] {
      try {
        helper->start();
      } catch (const std::exception&) {
        // The first preview tries again and tells why it cannot.
      }
    });
  } catch (const std::exception&) {
  }
}

void PixelfundApp::_on_select() {
  if (_preview_after) cbs_->cancel(*_preview_after);
  _preview_after = schedule(kSelectDelayMs, [this] { _load_preview(); });
}

void PixelfundApp::_load_preview() {
  _preview_after.reset();
  std::string row = tree.call({"focus"}).str();
  if (row.empty()) {
    std::vector<std::string> sel = tree.call({"selection"}).strings(root.raw());
    if (sel.empty()) return;
    row = sel.front();
  }
  const std::int64_t idx = std::stoll(row);
  if (idx < 0 || idx >= static_cast<std::int64_t>(items.size())) return;
  std::shared_ptr<const FoundItem> item = items[static_cast<std::size_t>(idx)];
  _preview_want = idx;
  cancel_stale_preview(idx);
  if (const PreviewResult* hit = _preview_cache.find(idx)) {
    PreviewResult pair = *hit;  // the show may replace the entry
    _show_preview(idx, pair, false);
    return;
  }
  if (item->method == "fs" && busy) {
    _set_preview("Vorschau nach dem Scan verfügbar", _preview_caption(*item));
    return;
  }
  _set_preview("Lade Vorschau …", _preview_caption(*item));
  const std::uint64_t gen = _preview_gen.load();
  auto cancel = std::make_shared<DecodeCancel>();
  last_request_idx_ = idx;
  last_request_cancel_ = cancel;
  ++previews_in_flight_;
  try {
    start_thread([this, idx, item, gen, cancel] { _preview_work(idx, item, gen, cancel); });
  } catch (const std::exception& e) {
    --previews_in_flight_;
    _set_preview("Vorschau nicht möglich (" + error_kind(e) + ")", _preview_caption(*item));
  }
}

void PixelfundApp::cancel_stale_preview(std::optional<std::int64_t> idx) {
  if (last_request_cancel_ && (!idx || *idx != last_request_idx_)) {
    last_request_cancel_->cancel();
    last_request_cancel_.reset();
  }
}

void PixelfundApp::_preview_work(std::int64_t idx, std::shared_ptr<const FoundItem> item,
                                 std::uint64_t gen, std::shared_ptr<DecodeCancel> cancel) {
  PreviewResult pair;
  {
    std::lock_guard<std::mutex> lock(_preview_lock);
    if (_preview_want.load() != idx || _preview_gen.load() != gen) {
      --previews_in_flight_;
      return;
    }
    bool have_reader = true;
    if (item->method == "carve") {
      const std::string src = scanned_source.value_or("");
      if (!_preview_reader || _preview_reader->path() != src) {
        if (_preview_reader) _preview_reader->close();
        _preview_reader.reset();
        try {
          _preview_reader = std::make_unique<RawReader>(src);
        } catch (const std::exception& e) {
          pair = {nullptr, std::string("Lesefehler: ") + e.what()};
          have_reader = false;
        }
      }
    }
    if (have_reader) {
      try {
        pair = make_preview(
            *item, _preview_reader.get(), PREVIEW_PX,
            [this](const FoundItem& it, std::int64_t off, std::int64_t n) {
              std::lock_guard<std::mutex> fs_lock(fs_read_lock);
              return read_fs_find(it, off, n);
            },
            cancel.get());
      } catch (const std::exception& e) {
        pair = {nullptr, std::string(PREVIEW_FAILED) + "\n(" + error_kind(e) + ")"};
      }
    }
  }
  // A decode given up because the user moved on yields nothing to keep.
  if (pair.cancelled) {
    --previews_in_flight_;
    return;
  }
  q.put(WorkerMessage::make_call([this, idx, pair = std::move(pair), gen] {
    --previews_in_flight_;
    // A pair of an earlier list is dropped: its index names another find now.
    if (_preview_gen.load() == gen) _show_preview(idx, pair, true);
  }));
}

void PixelfundApp::_set_preview(const std::string& text, const std::string& info) {
  preview_label.configure({"-image", _preview_blank->name(), "-text", text});
  _preview_photo.reset();
  preview_info->set(info);
}

std::string PixelfundApp::_preview_caption(const FoundItem& item, const std::string& extra) const {
  std::string text = item.name + "\n" + human_size(static_cast<double>(item.size));
  if (item.taken && !item.taken->empty()) text += "\nAufnahme: " + taken_display(*item.taken);
  if (!extra.empty()) text += "\n" + extra;
  return text;
}

void PixelfundApp::_show_preview(std::int64_t idx, const PreviewResult& pair, bool store) {
  if (store) {
    _preview_cache.insert_or_assign(idx, pair);
    if (_preview_cache.size() > kCacheSize) _preview_cache.erase_first();
  }
  if (idx != _preview_want.load()) return;
  if (idx < 0 || idx >= static_cast<std::int64_t>(items.size())) return;
  const FoundItem& item = *items[static_cast<std::size_t>(idx)];
  if (!pair.img) {
    _set_preview(pair.info, _preview_caption(item));
    return;
  }
  std::optional<tk::Photo> photo;
  try {
    photo.emplace(to_photo(root, *pair.img));
  } catch (const std::exception& e) {
    _set_preview("Vorschau nicht möglich (" + error_kind(e) + ")", _preview_caption(item));
    return;
  }
  preview_label.configure({"-image", photo->name(), "-text", ""});
  _preview_photo = std::move(photo);
  preview_info->set(_preview_caption(item, pair.info));
}

void PixelfundApp::_reset_preview() {
  _preview_cache.clear();
  _preview_want = kNone;
  ++_preview_gen;
  // A decode under way is ended rather than waited for.
  cancel_stale_preview(std::nullopt);
  {
    std::lock_guard<std::mutex> lock(_preview_lock);
    if (_preview_reader) _preview_reader->close();
    _preview_reader.reset();
  }
  _set_preview(std::string(PREVIEW_PLACEHOLDER), "");
}

}  // namespace pixelfund::ui
