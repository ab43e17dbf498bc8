// A thin C++ layer over the C interface of Tcl/Tk 8.6.
//
// Every value reaches Tcl as a Tcl_Obj of its own: commands are run with
// Tcl_EvalObjv from a vector of words, lists are list objects, variables are
// set with Tcl_SetVar2Ex. No Tcl script is ever pasted together from text, so
// a text such as "[exec rm -rf ~].jpg" is only ever shown, never run.
//
// C++ callables become Tcl commands (and timer handlers) that catch every
// exception; a caught exception goes to the interpreter's error reporter and
// never crosses into Tcl.
//
// Everything here belongs to the thread that created the interpreter (the
// GUI thread) and must be used on that thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;
struct Tcl_Obj;

namespace pixelfund::ui::tk {

// An error reported by Tcl or Tk; what() is the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A counted reference to one Tcl value. Implicit constructors make a word of
// a command from a text or a number; Obj::list makes a list object.
class Obj {
 public:
  Obj();  // the empty text
  Obj(const char* s);
  Obj(const std::string& s);
  Obj(std::string_view s);
  Obj(int v);
  Obj(long v);
  Obj(long long v);
  Obj(unsigned v);
  Obj(unsigned long v);
  Obj(unsigned long long v);
  Obj(double v);
  static Obj boolean(bool v);
  static Obj list(const std::vector<std::string>& items);
  static Obj list(std::initializer_list<Obj> items);
  // Takes a new reference on an existing object (nullptr gives the empty text).
  static Obj wrap(Tcl_Obj* o);

  Obj(const Obj& o);
  Obj(Obj&& o) noexcept;
  Obj& operator=(const Obj& o);
  Obj& operator=(Obj&& o) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  // The value as UTF-8 text.
  std::string str() const;
  // The value as a number or a truth value; throws TclError when it is none.
  long long to_int(Tcl_Interp* interp = nullptr) const;
  double to_double(Tcl_Interp* interp = nullptr) const;
  bool to_bool(Tcl_Interp* interp = nullptr) const;
  // The elements of the value read as a list; throws TclError when it is no list.
  std::vector<Obj> elements(Tcl_Interp* interp = nullptr) const;
  std::vector<std::string> strings(Tcl_Interp* interp = nullptr) const;

 private:
  explicit Obj(Tcl_Obj* o, bool);
  Tcl_Obj* obj_;
};

using Words = std::vector<Obj>;
using TimerId = std::uint64_t;
// A command's arguments: the words after its name.
using CommandFn = std::function<void(const std::vector<Obj>& args)>;

// Owner of one Tcl interpreter with Tk loaded: the Tk root window ".".
class Interp {
 public:
  // Creates the interpreter and loads Tcl's and Tk's start-up scripts. Tk
  // opens the display here: without one this throws TclError with Tk's own
  // message (such as: couldn't connect to display ":99"). `app_name` names
  // the application (and its window class).
  explicit Interp(const std::string& app_name = "pixelfund");
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }

  // Runs one command given as its words (the first word is the command name)
  // in the global scope and returns its result; throws TclError on an error.
  Obj call(const Words& words);
  Obj call(std::initializer_list<Obj> words) { return call(Words(words)); }
  // Runs a fixed script of the program's own (never a text from data).
  Obj eval_fixed(const char* script);

  // Global variables.
  void set_var(const std::string& name, const Obj& value);
  // The value, or nullopt when the variable does not exist.
  std::optional<Obj> get_var(const std::string& name) const;
  void unset_var(const std::string& name);

  // Creates a Tcl command that runs `fn` and returns its fully qualified
  // name (in the namespace ::pixelfund). An exception of `fn` is caught and
  // reported; the command then returns normally with an empty result.
  std::string create_command(CommandFn fn, std::string_view hint = "cmd");
  std::string create_command(std::function<void()> fn, std::string_view hint = "cmd");
  void delete_command(const std::string& name);

  // Runs `fn` once, `ms` milliseconds from now, from the event loop.
  TimerId after(int ms, std::function<void()> fn);
  // Cancels a pending timer; an id that has run or was cancelled is ignored.
  void after_cancel(TimerId id);
  bool timer_pending(TimerId id) const;

  // Runs the Tk event loop until the root window has been destroyed.
  void main_loop();
  // Handles every pending event, idle tasks included, and returns.
  void update();
  // True while the root window exists.
  bool root_exists() const;

  // Where exceptions caught in callbacks go. The default writes the text to
  // standard error. A reporter that throws falls back to standard error.
  void set_error_reporter(std::function<void(const std::string&)> reporter);
  void report_error(const std::string& text) noexcept;

  // A new name for a variable or a widget of the program, made from `hint`
  // (a fixed word of the program) and a counter.
  std::string unique_name(std::string_view hint);

 private:
  struct Timer;
  static void timer_proc(void* data);

  Tcl_Interp* interp_ = nullptr;
  std::function<void(const std::string&)> reporter_;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;
  TimerId next_timer_ = 1;
  std::uint64_t next_name_ = 1;
};

// Runs `fn`, turning any exception into a report through `in`. Returns false
// when an exception was caught.
bool guarded(Interp& in, const std::function<void()>& fn) noexcept;

// The commands and timers of one owner (a window object, a dialog): they are
// removed when the owner goes, so no callback outlives what it refers to.
class Callbacks {
 public:
  explicit Callbacks(Interp& in) : in_(in) {}
  ~Callbacks();
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  std::string command(std::function<void()> fn, std::string_view hint = "cmd");
  std::string command(CommandFn fn, std::string_view hint = "cmd");
  TimerId after(int ms, std::function<void()> fn);
  void cancel(TimerId id);
  Interp& interp() const { return in_; }

 private:
  Interp& in_;
  std::vector<std::string> commands_;
  std::vector<TimerId> timers_;
};

// A widget: its path name and the interpreter it lives in.
class Widget {
 public:
  Widget() = default;
  Widget(Interp& in, std::string path) : in_(&in), path_(std::move(path)) {}

  // Creates a widget of `type` (such as "ttk::button") at `path` with the
  // option words `opts`.
  static Widget create(Interp& in, const char* type, const std::string& path,
                       const Words& opts = {});

  const std::string& path() const { return path_; }
  Interp& interp() const;
  bool valid() const { return in_ != nullptr; }
  // The path of a child: path + "." + name (the root's children are ".name").
  std::string child(std::string_view name) const;

  // Runs the widget command: path, then `words`.
  Obj call(const Words& words) const;
  Obj call(std::initializer_list<Obj> words) const { return call(Words(words)); }
  void configure(const Words& opts) const;
  Obj cget(const char* option) const;
  void pack(const Words& opts = {}) const;
  void grid(const Words& opts = {}) const;
  void destroy() const;
  bool exists() const;

  // Themed widgets: the state flag "disabled" on or off.
  void set_enabled(bool on) const;
  bool enabled() const;

 private:
  Interp* in_ = nullptr;
  std::string path_;
};

// A global Tcl variable of the program, named by the program; it is removed
// when its owner goes.
class Var {
 public:
  Var(Interp& in, const Obj& initial, std::string_view hint = "var");
  ~Var();
  Var(Var&& o) noexcept;
  Var& operator=(Var&& o) noexcept;
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;

  const std::string& name() const { return name_; }
  Obj get_obj() const;  // the empty text when it does not exist
  void set_obj(const Obj& v) const;

 protected:
  Interp* in_;
  std::string name_;
};

class StringVar : public Var {
 public:
  StringVar(Interp& in, const std::string& initial = "") : Var(in, Obj(initial), "str") {}
  std::string get() const { return get_obj().str(); }
  void set(const std::string& v) const { set_obj(Obj(v)); }
};

class BoolVar : public Var {
 public:
  BoolVar(Interp& in, bool initial) : Var(in, Obj::boolean(initial), "bool") {}
  // A value that is no truth value reads as false.
  bool get() const;
  void set(bool v) const { set_obj(Obj::boolean(v)); }
};

// A Tk photo image, deleted when the object goes.
class Photo {
 public:
  // A blank photo of the given size.
  static Photo blank(Interp& in, int width, int height);
  // A photo holding an RGB (3 channels) or RGBA (4 channels) picture given
  // as rows of width * channels bytes, handed over with Tk_PhotoPutBlock.
  // Throws std::invalid_argument for sizes that do not match the data.
  static Photo from_pixels(Interp& in, int width, int height, int channels,
                           std::span<const std::uint8_t> pixels);
  // A photo made by Tk from PNG data encoded in Base64.
  static Photo from_png_base64(Interp& in, std::string_view base64);

  Photo(Photo&& o) noexcept;
  Photo& operator=(Photo&& o) noexcept;
  Photo(const Photo&) = delete;
  Photo& operator=(const Photo&) = delete;
  ~Photo();

  const std::string& name() const { return name_; }
  int width() const;
  int height() const;

 private:
  Photo(Interp& in, std::string name) : in_(&in), name_(std::move(name)) {}
  Interp* in_;
  std::string name_;
};

// Tk's modal dialogs, parented to `parent`.
enum class Icon { info, warning, error, question };
// The words of a tk_messageBox call of `type` ("ok", "yesno") under the
// windowing system `windowing_system` (what `tk windowingsystem` says). On
// "aqua", whose alerts show no window title, the title goes into -message
// (the alert's headline) and the text into -detail.
Words message_box_words(std::string_view windowing_system, Icon icon, const char* type,
                        const std::string& title, const std::string& message,
                        const std::string& parent = ".");
// tk_messageBox with one OK button.
void message_box(Interp& in, Icon icon, const std::string& title, const std::string& message,
                 const std::string& parent = ".");
// tk_messageBox with yes and no; true for yes.
bool ask_yes_no(Interp& in, const std::string& title, const std::string& message,
                const std::string& parent = ".");
// tk_getOpenFile without file-type filter; nullopt when cancelled. The path
// is returned in the system's encoding.
std::optional<std::string> open_file_dialog(Interp& in, const std::string& title,
                                            const std::string& initial_dir,
                                            const std::string& parent = ".");
// tk_chooseDirectory; nullopt when cancelled.
std::optional<std::string> choose_directory_dialog(Interp& in, const std::string& title,
                                                   const std::string& initial_dir,
                                                   const std::string& parent = ".");

// Text in the system's encoding (file names) as Tcl's UTF-8 and back.
std::string native_to_utf(const std::string& native);
std::string utf_to_native(const std::string& utf);

}  // namespace pixelfund::ui::tk
