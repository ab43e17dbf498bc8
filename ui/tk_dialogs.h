// Tk's own modal dialogs behind the window's Dialogs interface.
#pragma once

#include <optional>
#include <string>

#include "ui/dialogs.h"
#include "ui/tk.h"

namespace pixelfund::ui {

// Tk's own dialogs, parented to the root window.
class TkDialogs : public Dialogs {
 public:
  // The class keeps a reference and no copy, so the interpreter must outlive this object.
  // `explicit` stops an Interp from turning into a dialog set by implicit conversion.
  explicit TkDialogs(tk::Interp& in) : in_(in) {}
  // The three show_ methods differ only in the icon they hand to tk::message_box.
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
  // The optional comes back from the Tk wrapper unchanged, so a caller must test it before using
  // the path; the same goes for choose_folder().
  std::optional<std::string> open_file(const std::string& title,
                                       const std::string& initial_dir) override {
    return tk::open_file_dialog(in_, title, initial_dir);
  }
  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& initial_dir) override {
    return tk::choose_directory_dialog(in_, title, initial_dir);
  }

 private:
  // Not owned. As a reference it can't be rebound, which also rules out assigning one TkDialogs to
  // another.
  tk::Interp& in_;
};

}  // namespace pixelfund::ui
