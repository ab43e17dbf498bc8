// The queue poll: every 100 ms, and sooner while messages wait, the GUI
// thread handles worker messages for at most POLL_BUDGET_MS: progress,
// status texts and functions of the preview threads before finds, the
// finds of a batch one by one (a batch may take several ticks), the end
// boxes and the end of the busy state after the finds sent before them.
#include <chrono>
#include <exception>
#include <functional>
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

namespace {

// Reports a message that could not be handled. There is no log file:
// standard error is where such a fault can be seen.
void report_unhandled(MessageKind kind, const std::exception* e) {
  std::cerr << "pixelfund: Meldung \"" << kind_name(kind) << "\" nicht verarbeitet";
  if (e) std::cerr << ": " << error_kind(*e) << ": " << e->what();
  std::cerr << std::endl;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Workflow::_list_finds(const std::function<bool()>& time_left) {
  while (listed_ < listing_.size()) {
    if (!time_left()) return true;
    std::shared_ptr<FoundItem> item = std::move(listing_[listed_++]);
    try {
      if (item) window_._add_item(session_.add_item(std::move(item)));
    } catch (const std::exception& e) {
      report_unhandled(MessageKind::item, &e);
      return false;
    } catch (...) {
      report_unhandled(MessageKind::item, nullptr);
      return false;
    }
  }
  listing_ = {};
  listed_ = 0;
  return true;
}

void Workflow::poll() {
  // The window closes: no further tick.
  if (_watch_stop_signal()) return;
  const std::function<double()>& now = env_.tick_clock ? env_.tick_clock : steady_seconds;
  const double begun = now();
  const auto time_left = [&] { return (now() - begun) * 1000.0 < POLL_BUDGET_MS; };
  while (time_left()) {
    // While a batch is being listed, only what passes finds goes before it.
    const bool listing = listed_ < listing_.size();
    std::optional<WorkerMessage> msg =
        listing ? session_.q.get_passing_nowait() : session_.q.get_nowait();
    if (!msg) {
      if (!listing) break;
      if (!_list_finds(time_left)) break;
      continue;
    }
    if (msg->kind == MessageKind::item) {
      listing_ = std::move(msg->items);
      listed_ = 0;
      continue;
    }
    try {
      _handle(*msg);
    } catch (const std::exception& e) {
      // The message is lost and the tick ends; the poll goes on.
      report_unhandled(msg->kind, &e);
      break;
    } catch (...) {
      report_unhandled(msg->kind, nullptr);
      break;
    }
  }
  // While messages wait the next tick comes as soon as the window has
  // answered what came meanwhile; while a preview is being made it comes
  // sooner, so that the picture is shown as soon as it is ready instead of
  // up to a tick later.
  const bool waiting = listed_ < listing_.size() || !session_.q.empty();
  window_.schedule(waiting ? POLL_BUSY_MS : window_.preview_loading() ? PREVIEW_POLL_MS : POLL_MS,
                   [this] { poll(); });
}

namespace {
// A text up to its first line break (all of it when it has none).
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
}  // namespace

void Workflow::_handle(const WorkerMessage& msg) {
  switch (msg.kind) {
    case MessageKind::item:
      for (const auto& item : msg.items) {
        if (item) window_._add_item(session_.add_item(item));
      }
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
