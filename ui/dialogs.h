// The modal dialogs the window opens: message boxes and file and folder
// choosers. The window reaches them only through this interface, so tests
// can put answers in their place.
#pragma once

#include <optional>
#include <string>

#include "ui/tk.h"

namespace pixelfund::ui {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Message boxes with one OK button and the icon of their kind.
  virtual void show_info(const std::string& title, const std::string& text) = 0;
  virtual void show_warning(const std::string& title, const std::string& text) = 0;
  virtual void show_error(const std::string& title, const std::string& text) = 0;
  // A question with yes and no; true for yes.
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  // The file-open dialog without file-type filter; none when cancelled.
  // Paths are in the system's encoding.
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::string& initial_dir) = 0;
  // The folder chooser; none when cancelled.
  virtual std::optional<std::string> choose_folder(const std::string& title,
                                                   const std::string& initial_dir) = 0;
};

// Tk's own dialogs, parented to the root window.
class TkDialogs : public Dialogs {
 public:
  explicit TkDialogs(tk::Interp& in) : in_(in) {}
  void show_info(const std::string& title, const std::string& text) override {
    tk::message_box(in_, tk::Icon::info, title, text);
  }
  void show_warning(const std::string& title, const std::string& text) override {
    tk::message_box(in_, tk::Icon::warning, title, text);
  }
  void show_error(const std::string& title, const std::string& text) override {
    tk::message_box(in_, tk::Icon::error, title, text);
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    return tk::ask_yes_no(in_, title, text);
  }
  std::optional<std::string> open_file(const std::string& title,
                                       const std::string& initial_dir) override {
    return tk::open_file_dialog(in_, title, initial_dir);
  }
  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& initial_dir) override {
    return tk::choose_directory_dialog(in_, title, initial_dir);
  }

 private:
  tk::Interp& in_;
};

}  // namespace pixelfund::ui
