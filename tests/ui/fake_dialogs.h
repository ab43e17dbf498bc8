// Dialogs that answer from a script, for the tests of the window and of the
// workflow (without Tk).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialogs.h"

namespace pixelfund::ui::testing {

struct DialogCall {
  std::string kind;  // "info", "warning", "error", "yesno", "open", "folder"
  std::string title;
  std::string text;  // message, or the start folder of a chooser
};

// Dialogs that record what they were asked and answer from queues.
class FakeDialogs : public Dialogs {
 public:
  std::vector<DialogCall>* calls;
  std::deque<std::optional<std::string>>* file_answers;
  // The answer to yes/no questions (no when not set).
  const bool* yes = nullptr;

  FakeDialogs(std::vector<DialogCall>* c, std::deque<std::optional<std::string>>* a)
      : calls(c), file_answers(a) {}
  void show_info(const std::string& t, const std::string& m) override {
    calls->push_back({"info", t, m});
  }
  void show_warning(const std::string& t, const std::string& m) override {
    calls->push_back({"warning", t, m});
  }
  void show_error(const std::string& t, const std::string& m) override {
    calls->push_back({"error", t, m});
  }
  bool ask_yes_no(const std::string& t, const std::string& m) override {
    calls->push_back({"yesno", t, m});
    return yes && *yes;
  }
  std::optional<std::string> open_file(const std::string& t, const std::string& dir) override {
    calls->push_back({"open", t, dir});
    return next();
  }
  std::optional<std::string> choose_folder(const std::string& t, const std::string& dir) override {
    calls->push_back({"folder", t, dir});
    return next();
  }

 private:
  std::optional<std::string> next() {
    if (file_answers->empty()) return std::nullopt;
    auto a = file_answers->front();
    file_answers->pop_front();
    return a;
  }
};

}  // namespace pixelfund::ui::testing
