// The preview pane: a short delay after each selection change, the box's
// texts and caption, the box's size, and the hand-over of the shrunk picture
// to Tk. The previews themselves, their reading, decoding and cache, are the
// PreviewService's (imaging/preview_service.h).
#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "media/startup.h"
#include "system/disks_size_text.h"
#include "ui/app.h"
#include "ui/result_texts.h"

namespace pixelfund::ui {

namespace {

constexpr int kSelectDelayMs = 150;
// Smallest side of the preview box.
constexpr int kMinPreviewSide = 48;
// Smallest height of the box while it shows the loading text in the place of
// a picture (two lines of text).
constexpr int kMinTextHeight = 40;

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

}  // namespace

void PixelfundApp::_on_select() {
  if (_preview_after) cbs_->cancel(*_preview_after);
  _preview_after = cbs_->after(kSelectDelayMs, [this] { _load_preview(); });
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
  std::shared_ptr<const FoundItem> item = session_.item(idx);
  if (!item) return;
  PreviewService::Outcome got;
  try {
    // A running scan reads through the image under its filesystem finds
    // without a lock. A recovery takes fs_read_lock for each read, as the
    // preview does: its finds can be previewed meanwhile.
    got = previews_.request(idx, item, preview_box_, session_.scanned_source().value_or(""),
                             session_.activity() == Activity::scan, session_.medium());
  } catch (const std::exception& e) {
    _set_preview("Vorschau nicht möglich (" + error_kind(e) + ")", _preview_caption(*item));
    return;
  }
  switch (got.answer) {
    case PreviewService::Answer::cached:
      _show_preview(idx, got.result, got.made_for);
      break;
    case PreviewService::Answer::after_scan:
      _set_preview("Vorschau nach dem Scan verfügbar", _preview_caption(*item));
      break;
    case PreviewService::Answer::started:
      if (!keep_shown) show_text("Lade Vorschau …", _preview_caption(*item), true);
      break;
  }
}

void PixelfundApp::_set_preview(const std::string& text, const std::string& info) {
  show_text(text, info, false);
}

void PixelfundApp::show_text(const std::string& text, const std::string& info, bool keep_height) {
  preview_label.configure({"-image", _preview_blank->name(), "-text", text});
  _preview_photo.reset();
  size_box(keep_height);
  preview_info->set(info);
}

void PixelfundApp::size_box(bool keep_height) {
  int height = preview_box_.height;
  if (_preview_photo) {
    height = std::min(height, std::max(1, _preview_photo->height()));
  } else if (keep_height) {
    const int now = static_cast<int>(preview_label.cget("-height").to_int(root.raw()));
    height = std::min(height, std::max(now, kMinTextHeight));
  }
  if (preview_label.cget("-width").to_int(root.raw()) != preview_box_.width ||
      preview_label.cget("-height").to_int(root.raw()) != height) {
    preview_label.configure({"-width", preview_box_.width, "-height", height});
  }
}

std::string PixelfundApp::_preview_caption(const FoundItem& item, const std::string& extra) const {
  std::string text = item.name + "\n" + human_size(static_cast<double>(item.size));
  if (item.taken && !item.taken->empty()) text += "\nAufnahme: " + taken_display(*item.taken);
  if (!extra.empty()) text += "\n" + extra;
  return text;
}

void PixelfundApp::_show_preview(std::int64_t idx, const PreviewResult& pair, PreviewBox made_for) {
  const std::shared_ptr<const FoundItem> found = session_.item(idx);
  if (!found) return;
  const FoundItem& item = *found;
  if (!pair.img) {
    _set_preview(pair.info, _preview_caption(item));
    return;
  }
  // The box has changed its size since the request: the picture is made
  // anew for it (shown meanwhile only when it fits).
  if (!preview_serves(*pair.img, made_for, preview_box_)) {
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
  size_box();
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
  // The label's frame around its picture; with a text over the picture it
  // adds its padding too, so that is counted always and the box does not
  // change its size with what it shows.
  const int ring = option("-borderwidth") + option("-highlightthickness");
  const int frame_h = 2 * (ring + option("-pady"));
  // The caption, which wraps at the box's width, has a frame of its own.
  auto caption_option = [&](const char* name) {
    return static_cast<int>(preview_info_label_.cget(name).to_int(in.raw()));
  };
  const int caption_w = 2 * (caption_option("-borderwidth") + caption_option("-highlightthickness") +
                             caption_option("-padx"));
  const int frame_w = std::max(2 * (ring + option("-padx")), caption_w);
  // What the pane holds besides the box keeps its room: the caption, the
  // frame's title and padding.
  const int room_h = fr_h - (winfo_px(in, "reqheight", prev_fr_) - box_req_h) - frame_h;
  const int widest = std::max(box_req_w, winfo_px(in, "reqwidth", preview_info_label_));
  const int room_w =
      winfo_px(in, "width", prev_fr_) - (winfo_px(in, "reqwidth", prev_fr_) - widest) - frame_w;
  const PreviewBox box{std::clamp(room_w, kMinPreviewSide, PREVIEW_PX),
                       std::clamp(room_h, kMinPreviewSide, PREVIEW_PX)};
  if (box == preview_box_) return;
  // The caption wraps within the box's width, so that a narrowed pane does
  // not cut its lines.
  if (box.width != preview_box_.width) preview_info_label_.configure({"-wraplength", box.width});
  preview_box_ = box;
  size_box();
  // The picture shown is made anew for the new box, once the size has
  // settled; a pending request for a row makes it anyway.
  if (_preview_photo && !_preview_after && previews_.wanted()) {
    _preview_after = cbs_->after(kSelectDelayMs, [this] {
      _preview_after.reset();
      if (std::optional<std::int64_t> idx = previews_.wanted()) request_preview(*idx, true);
    });
  }
}

void PixelfundApp::_reset_preview() {
  // The service lets go of a read under way rather than waiting for it.
  previews_.reset();
  _set_preview(std::string(PREVIEW_PLACEHOLDER), "");
}

}  // namespace pixelfund::ui
