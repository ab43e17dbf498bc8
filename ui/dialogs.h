// The modal dialogs the window opens: message boxes and file and folder
// choosers. The window and the workflow reach them only through this
// interface (Tk's own are TkDialogs, ui/tk_dialogs.h), so tests can put
// answers in their place.
#pragma once

#include <optional>
#include <string>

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

}  // namespace pixelfund::ui
