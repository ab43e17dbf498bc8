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
    std::optional<WorkerMessage> msg = app_.q.get_nowait();
    if (!msg) break;
    try {
      _handle(*msg);
    } catch (const std::exception& e) {
      // The message is lost and the tick ends; the poll goes on. There is
      // no log file: standard error is where such a fault can be seen.
      std::cerr << "pixelfund: Meldung \"" << msg->kind << "\" nicht verarbeitet: "
                << error_kind(e) << ": " << e.what() << std::endl;
      break;
    } catch (...) {
      std::cerr << "pixelfund: Meldung \"" << msg->kind << "\" nicht verarbeitet" << std::endl;
      break;
    }
  }
  // While a preview is being made the next tick comes sooner, so that the
  // picture is shown as soon as it is ready instead of up to a tick later.
  app_.schedule(app_.preview_loading() ? PREVIEW_POLL_MS : POLL_MS, [this] { app_._poll(); });
}

void Workflow::_handle(const WorkerMessage& msg) {
  const std::string& kind = msg.kind;
  if (kind == "item") {
    if (msg.item) app_._add_item(msg.item);
  } else if (kind == "progress") {
    app_.progress.configure({"-value", msg.percent});
    app_.status->set(msg.text);
  } else if (kind == "status") {
    app_.status->set(msg.text);
  } else if (kind == "call") {
    if (msg.call) msg.call();
  } else if (kind == "done" && msg.title.compare(0, 4, "Scan") != 0) {
    app_.status->set(msg.text.substr(0, msg.text.find('\n')));
    app_.dialogs().show_info(msg.title, msg.text);
  } else if (kind == "done") {
    const std::string summary = scan_summary(app_.items);
    app_.status->set(msg.text.substr(0, msg.text.find('\n')) + "  ·  " + summary);
    std::string text = msg.text + "\n" + summary + ".";
    if (!app_.scan_note.empty()) text += "\n\n" + app_.scan_note;
    app_.dialogs().show_info(msg.title, text);
  } else if (kind == "error") {
    app_.status->set(msg.title);
    app_.dialogs().show_error(msg.title, msg.text);
  } else if (kind == "finished") {
    // Tk's stop also sets the value to 0: a determinate bar keeps the value
    // it reached, only the animation of an indeterminate one ends.
    const bool moving = app_.progress.cget("-mode").str() == "indeterminate";
    const double value = app_.progress.cget("-value").to_double();
    app_.progress.call({"stop"});
    app_.progress.configure({"-mode", "determinate", "-value", moving ? 0.0 : value});
    app_._set_busy(false);
  }
}

}  // namespace pixelfund::app
