// The queue poll: every 100 ms the GUI thread takes up to 500 worker
// messages off the queue and handles each: finds, progress, status texts,
// functions of the preview threads, the end boxes and the end of the busy
// state.
#include <exception>
#include <iostream>
#include <string>

#include "app/workflow.h"
#include "media/startup.h"

namespace pixelfund::app {

std::string scan_summary(const ItemList& items) {
  std::int64_t n_del = 0;
  std::int64_t n_ex = 0;
  for (const auto& it : items) {
    if (it->deleted == true) ++n_del;
    if (it->deleted == false) ++n_ex;
  }
  const std::int64_t n = static_cast<std::int64_t>(items.size());
  const std::int64_t n_unk = n - n_del - n_ex;
  std::string summary = pictures_found(n) + ": " + std::to_string(n_del) +
                        " gelöscht, " + std::to_string(n_ex) + " noch vorhanden";
  if (n_unk != 0) summary += ", " + std::to_string(n_unk) + " unbekannt";
  return summary;
}

void Workflow::poll() {
  for (int i = 0; i < POLL_BATCH; ++i) {
    std::optional<WorkerMessage> msg = session_.q.get_nowait();
    if (!msg) break;
    try {
      _handle(*msg);
    } catch (const std::exception& e) {
      // The message is lost and the tick ends; the poll goes on. There is
      // no log file: standard error is where such a fault can be seen.
      std::cerr << "pixelfund: Meldung \"" << kind_name(msg->kind) << "\" nicht verarbeitet: "
                << error_kind(e) << ": " << e.what() << std::endl;
      break;
    } catch (...) {
      std::cerr << "pixelfund: Meldung \"" << kind_name(msg->kind) << "\" nicht verarbeitet"
                << std::endl;
      break;
    }
  }
  // While a preview is being made the next tick comes sooner, so that the
  // picture is shown as soon as it is ready instead of up to a tick later.
  window_.schedule(window_.preview_loading() ? PREVIEW_POLL_MS : POLL_MS, [this] { poll(); });
}

namespace {
// A text up to its first line break (all of it when it has none).
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
}  // namespace

void Workflow::_handle(const WorkerMessage& msg) {
  switch (msg.kind) {
    case MessageKind::item:
      if (msg.item) window_._add_item(session_.add_item(msg.item));
      break;
    case MessageKind::progress:
      window_.set_progress(msg.percent);
      window_.set_status(msg.text);
      break;
    case MessageKind::status:
      window_.set_status(msg.text);
      break;
    case MessageKind::call:
      if (msg.call) msg.call();
      break;
    case MessageKind::done:
      if (msg.run == RunKind::recovery) {
        window_.set_status(first_line(msg.text));
        window_.dialogs().show_info(msg.title, msg.text);
      } else {
        const std::string summary = scan_summary(session_.items());
        window_.set_status(first_line(msg.text) + "  ·  " + summary);
        std::string text = msg.text + "\n" + summary + ".";
        if (!msg.note.empty()) text += "\n\n" + msg.note;
        window_.dialogs().show_info(msg.title, text);
      }
      break;
    case MessageKind::error:
      window_.set_status(msg.title);
      window_.dialogs().show_error(msg.title, msg.text);
      break;
    case MessageKind::finished:
      window_.end_progress();
      set_activity(Activity::idle);
      break;
  }
}

}  // namespace pixelfund::app
