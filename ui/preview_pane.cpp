// The preview pane: a short delay after each selection change, one preview
// thread at a time reading and decoding under _preview_lock, a cache of the
// last 60 results, and the hand-over of the shrunk picture to Tk.
#include <openssl/evp.h>

#include <algorithm>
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
// Smallest side of the preview box.
constexpr int kMinPreviewSide = 48;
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

int winfo_px(tk::Interp& in, const char* what, const tk::Widget& w) {
  return static_cast<int>(in.call({"winfo", what, w.path()}).to_int(in.raw()));
}

// Whether a picture made for box `made_for` is the one a new request for
// `now` would give: it fits `now`, and either was not shrunk (it fills no
// side of its box) or fills `now` on one side.
bool serves(const Picture& pic, PreviewBox made_for, PreviewBox now) {
  if (pic.width > now.width || pic.height > now.height) return false;
  if (made_for == now) return true;
  const bool shrunk = pic.width == made_for.width || pic.height == made_for.height;
  return !shrunk || pic.width == now.width || pic.height == now.height;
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
  request_preview(std::stoll(row));
}

void PixelfundApp::request_preview(std::int64_t idx, bool keep_shown) {
  if (idx < 0 || idx >= static_cast<std::int64_t>(items.size())) return;
  std::shared_ptr<const FoundItem> item = items[static_cast<std::size_t>(idx)];
  _preview_want = idx;
  cancel_stale_preview(idx);
  // A message fits every box; a picture the box it was made for, or one
  // for which it would come out the same.
  if (const CachedPreview* hit = _preview_cache.find(idx);
      hit && (!hit->pair.img || serves(*hit->pair.img, hit->box, preview_box_))) {
    PreviewResult pair = hit->pair;  // the show may replace the entry
    _show_preview(idx, pair, false, hit->box);
    return;
  }
  // A running scan reads through the image under its filesystem finds
  // without a lock. A recovery takes fs_read_lock for each read, as the
  // preview does: its finds can be previewed meanwhile.
  if (item->method == FindMethod::fs && busy && scanning) {
    _set_preview("Vorschau nach dem Scan verfügbar", _preview_caption(*item));
    return;
  }
  if (!keep_shown) _set_preview("Lade Vorschau …", _preview_caption(*item));
  const std::uint64_t gen = _preview_gen.load();
  const PreviewBox box = preview_box_;
  auto cancel = std::make_shared<DecodeCancel>();
  last_request_idx_ = idx;
  last_request_cancel_ = cancel;
  ++previews_in_flight_;
  try {
    start_thread([this, idx, item, gen, box, cancel] {
      _preview_work(idx, item, gen, box, cancel);
    });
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
                                 std::uint64_t gen, PreviewBox box,
                                 std::shared_ptr<DecodeCancel> cancel) {
  PreviewResult pair;
  {
    std::lock_guard<std::mutex> lock(_preview_lock);
    if (_preview_want.load() != idx || _preview_gen.load() != gen) {
      --previews_in_flight_;
      return;
    }
    bool have_reader = true;
    if (item->method == FindMethod::carve) {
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
            *item, _preview_reader.get(), box,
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
  q.put(WorkerMessage::make_call([this, idx, pair = std::move(pair), gen, box] {
    --previews_in_flight_;
    // A pair of an earlier list is dropped: its index names another find now.
    if (_preview_gen.load() == gen) _show_preview(idx, pair, true, box);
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

void PixelfundApp::_show_preview(std::int64_t idx, const PreviewResult& pair, bool store,
                                 std::optional<PreviewBox> made_for) {
  const PreviewBox box = made_for.value_or(preview_box_);
  if (store) {
    _preview_cache.insert_or_assign(idx, CachedPreview{pair, box});
    if (_preview_cache.size() > kCacheSize) _preview_cache.erase_first();
  }
  if (idx != _preview_want.load()) return;
  if (idx < 0 || idx >= static_cast<std::int64_t>(items.size())) return;
  const FoundItem& item = *items[static_cast<std::size_t>(idx)];
  if (!pair.img) {
    _set_preview(pair.info, _preview_caption(item));
    return;
  }
  // The box has changed its size since the request: the picture is made
  // anew for it (shown meanwhile only when it fits).
  if (!serves(*pair.img, box, preview_box_)) {
    const bool fits = pair.img->width <= preview_box_.width && pair.img->height <= preview_box_.height;
    if (!fits) _set_preview("Lade Vorschau …", _preview_caption(item));
    request_preview(idx, fits);
    if (!fits) return;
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

void PixelfundApp::fit_preview_box() {
  tk::Interp& in = root;
  const int fr_h = winfo_px(in, "height", prev_fr_);
  if (fr_h <= 1) return;  // not laid out yet
  auto option = [&](const char* name) {
    return static_cast<int>(preview_label.cget(name).to_int(in.raw()));
  };
  const int box_req_h = winfo_px(in, "reqheight", preview_label);
  const int box_req_w = winfo_px(in, "reqwidth", preview_label);
  const int inner_w = option("-width");
  const int inner_h = option("-height");
  // The label's frame around its picture; with a text over the picture it
  // adds its padding too, so that is counted always and the box does not
  // change its size with what it shows.
  const int ring = option("-borderwidth") + option("-highlightthickness");
  const int frame_h = 2 * (ring + option("-pady"));
  const int frame_w = 2 * (ring + option("-padx"));
  // What the pane holds besides the box keeps its room: the caption, the
  // frame's title and padding.
  const int room_h = fr_h - (winfo_px(in, "reqheight", prev_fr_) - box_req_h) - frame_h;
  const int widest = std::max(box_req_w, winfo_px(in, "reqwidth", preview_info_label_));
  const int room_w =
      winfo_px(in, "width", prev_fr_) - (winfo_px(in, "reqwidth", prev_fr_) - widest) - frame_w;
  const PreviewBox box{std::clamp(room_w, kMinPreviewSide, PREVIEW_PX),
                       std::clamp(room_h, kMinPreviewSide, PREVIEW_PX)};
  if (box == preview_box_ && box.width == inner_w && box.height == inner_h) return;
  preview_label.configure({"-width", box.width, "-height", box.height});
  // The caption wraps within the box's width, so that a narrowed pane does
  // not cut its lines.
  if (box.width != inner_w) preview_info_label_.configure({"-wraplength", box.width});
  if (box == preview_box_) return;
  preview_box_ = box;
  // The picture shown is made anew for the new box, once the size has
  // settled; a pending request for a row makes it anyway.
  if (_preview_photo && !_preview_after && _preview_want.load() >= 0) {
    _preview_after = schedule(kSelectDelayMs, [this] {
      _preview_after.reset();
      request_preview(_preview_want.load(), true);
    });
  }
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
