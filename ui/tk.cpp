/*
 * Wraps one Tcl interpreter with Tk in C++ objects that hold values, run commands and release what
 * they created. Obj holds a counted reference to a Tcl value; Interp::call runs a vector of them
 * as one command and turns Tcl's error result into a TclError. In the other direction Tcl enters
 * through command_proc and Interp::timer_proc, which run C++ callables under run_guarded so that
 * exceptions end in the interpreter's reporter. Widget, Var, Photo and Callbacks refer back to the
 * Interp without owning it, so it must outlive their use. Names for commands, variables and photos
 * draw on one counter in the Interp.
 */
#include "ui/tk.h"

#include <tcl.h>
#include <tk.h>

#include <climits>
#include <cstdio>
#include <mutex>

namespace pixelfund::ui::tk {

namespace {

// Runs before the first interpreter is created and also before an encoding conversion, which may
// happen with no interpreter at all. The once flag makes repeated calls harmless.
void init_library() {
  static std::once_flag once;
  // Sets up Tcl's encodings and finds its script library.
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

// Tcl 8.6 takes lengths as int, and a negative length means "up to the terminating NUL". Without
// the check, 2147483648 would typically turn into -2147483648 and be read that way.
int checked_length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for Tcl");
  return static_cast<int>(n);
}

// Copies the bytes, because the string belongs to the result object and the next command may
// replace that object.
std::string result_text(Tcl_Interp* interp) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &len);
  return std::string(s, static_cast<std::size_t>(len));
}

// Needs the result still untouched, so call it before anything resets the interpreter. An empty
// result or a null interpreter gives the generic text, so what() is not empty.
[[noreturn]] void throw_result(Tcl_Interp* interp) {
  std::string msg = interp ? result_text(interp) : std::string("Tcl error");
  throw TclError(msg.empty() ? std::string("Tcl error") : msg);
}

}  // namespace

// ---------------------------------------------------------------- Obj

Obj::Obj(Tcl_Obj* o, bool) : obj_(o ? o : Tcl_NewObj()) { Tcl_IncrRefCount(obj_); }
// A new Tcl object starts with a count of zero; the private constructor raises it to one, and the
// destructor's decrement frees it if nobody else holds it. The unnamed bool only gives that
// constructor a signature of its own.
Obj::Obj() : Obj(Tcl_NewObj(), true) {}
// A null pointer becomes the empty text, since a string_view must not be built from null.
Obj::Obj(const char* s) : Obj(std::string_view(s ? s : "")) {}
Obj::Obj(const std::string& s) : Obj(std::string_view(s)) {}
// The length is passed along, so the view need not end in a NUL.
Obj::Obj(std::string_view s) : Obj(Tcl_NewStringObj(s.data(), checked_length(s.size())), true) {}
Obj::Obj(int v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(long v) : Obj(Tcl_NewWideIntObj(v), true) {}
Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)), true) {}
Obj::Obj(unsigned v) : Obj(Tcl_NewWideIntObj(v), true) {}
// Goes in as decimal text because the value may not fit a signed wide integer:
// 18446744073709551615 keeps its digits instead of becoming -1.
Obj::Obj(unsigned long v) : Obj(std::to_string(v)) {}
Obj::Obj(unsigned long long v) : Obj(std::to_string(v)) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v), true) {}

Obj Obj::boolean(bool v) { return Obj(Tcl_NewBooleanObj(v ? 1 : 0), true); }

// Each string becomes exactly one element: "a b" stays a single element and is not split at the
// space.
Obj Obj::list(const std::vector<std::string>& items) {
  Obj l(Tcl_NewListObj(0, nullptr), true);
  for (const auto& s : items) {
    // Tcl allows appending only to an unshared object. The list was just made and `l` holds the
    // sole reference, so the condition holds.
    Tcl_ListObjAppendElement(nullptr, l.obj_,
                             Tcl_NewStringObj(s.data(), checked_length(s.size())));
  }
  return l;
}

Obj Obj::list(std::initializer_list<Obj> items) {
  Obj l(Tcl_NewListObj(0, nullptr), true);
  // The elements are shared by reference, not copied.
  for (const auto& o : items) Tcl_ListObjAppendElement(nullptr, l.obj_, o.obj_);
  return l;
}

// The caller keeps any reference it already had; this adds one that the returned Obj gives back by
// itself.
Obj Obj::wrap(Tcl_Obj* o) { return Obj(o, true); }

Obj::Obj(const Obj& o) : obj_(o.obj_) { Tcl_IncrRefCount(obj_); }
// The source receives a fresh empty value rather than null. The destructor and the accessors use
// obj_ unchecked, so it must not become null.
Obj::Obj(Obj&& o) noexcept : obj_(o.obj_) {
  o.obj_ = Tcl_NewObj();
  Tcl_IncrRefCount(o.obj_);
}
Obj& Obj::operator=(const Obj& o) {
  if (this != &o) {
    Tcl_IncrRefCount(o.obj_);
    Tcl_DecrRefCount(obj_);
    obj_ = o.obj_;
  }
  return *this;
}
Obj& Obj::operator=(Obj&& o) noexcept {
  // The old value stays alive in `o` until that object is destroyed or assigned again.
  if (this != &o) std::swap(obj_, o.obj_);
  return *this;
}
Obj::~Obj() { Tcl_DecrRefCount(obj_); }

std::string Obj::str() const {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(obj_, &len);
  return std::string(s, static_cast<std::size_t>(len));
}

// With an interpreter, Tcl writes its own message into the result and that text is thrown; without
// one, the message is made here from the value's text.
long long Obj::to_int(Tcl_Interp* interp) const {
  Tcl_WideInt v = 0;
  if (Tcl_GetWideIntFromObj(interp, obj_, &v) != TCL_OK) {
    if (interp) throw_result(interp);
    throw TclError("expected an integer but got \"" + str() + "\"");
  }
  return static_cast<long long>(v);
}

double Obj::to_double(Tcl_Interp* interp) const {
  double v = 0;
  if (Tcl_GetDoubleFromObj(interp, obj_, &v) != TCL_OK) {
    if (interp) throw_result(interp);
    throw TclError("expected a number but got \"" + str() + "\"");
  }
  return v;
}

// Accepts Tcl's truth words, such as yes, off or true, as well as numbers, where anything but zero
// is true.
bool Obj::to_bool(Tcl_Interp* interp) const {
  int v = 0;
  if (Tcl_GetBooleanFromObj(interp, obj_, &v) != TCL_OK) {
    if (interp) throw_result(interp);
    throw TclError("expected a boolean but got \"" + str() + "\"");
  }
  return v != 0;
}

// Tcl hands out a pointer into the list's own storage. Wrapping every element gives it its own
// reference, so the returned vector stays valid after the list changes or goes away.
std::vector<Obj> Obj::elements(Tcl_Interp* interp) const {
  int n = 0;
  Tcl_Obj** objv = nullptr;
  if (Tcl_ListObjGetElements(interp, obj_, &n, &objv) != TCL_OK) {
    if (interp) throw_result(interp);
    throw TclError("not a list: \"" + str() + "\"");
  }
  std::vector<Obj> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Obj::wrap(objv[i]));
  return out;
}

std::vector<std::string> Obj::strings(Tcl_Interp* interp) const {
  std::vector<std::string> out;
  for (const auto& o : elements(interp)) out.push_back(o.str());
  return out;
}

// ---------------------------------------------------------------- Interp

struct Interp::Timer {
  // Tcl passes only the raw Timer pointer to timer_proc; owner and id lead from there back to the
  // map entry that owns it.
  Interp* owner;
  TimerId id;
  // Known only after the handler is registered; cancelling needs it.
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

namespace {

// Allocated once per command by create_command and freed by command_delete when Tcl drops the
// command.
struct CommandData {
  Interp* owner;
  CommandFn fn;
};

// Reports `text`; when the report's own text cannot be made (out of
// memory), the line goes to standard error instead.
void report_text(Interp& in, const char* text) noexcept {
  try {
    in.report_error(text);
  } catch (...) {
    std::fprintf(stderr, "Fehler: %s\n", text);
    std::fflush(stderr);
  }
}

// Runs `fn`, turning any exception into a report.
template <class F>
bool run_guarded(Interp& in, F&& fn) noexcept {
  // The second handler catches thrown types that do not derive from std::exception. Nothing may
  // escape, as the function is noexcept and the program would be terminated.
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    report_text(in, e.what());
  } catch (...) {
    report_text(in, "Unbekannter Fehler");
  }
  return false;
}

// Returns TCL_OK even after a failed callback, so the Tcl code that called the command carries on.
// `data` must not be touched after the callable has run, since the callable may have deleted its
// own command.
int command_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* data = static_cast<CommandData*>(cd);
  // Everything that can throw stays inside the guard, the argument list and
  // the copy of the callable included: an exception must never unwind
  // through Tcl.
  run_guarded(*data->owner, [&] {
    std::vector<Obj> args;
    // objc counts the command name too: for "cmd a b" it is 3 and two arguments are passed on.
    args.reserve(objc > 0 ? static_cast<std::size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i) args.push_back(Obj::wrap(objv[i]));
    // A copy, so that the callable stays alive should it delete its own command.
    CommandFn fn = data->fn;
    fn(args);
  });
  // Tcl calls made by the callback may have left a result behind; the reset keeps it from becoming
  // this command's result.
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// Tcl calls this when the command is deleted or replaced, and for the remaining commands when the
// interpreter is deleted.
void command_delete(ClientData cd) { delete static_cast<CommandData*>(cd); }

}  // namespace

bool guarded(Interp& in, const std::function<void()>& fn) noexcept { return run_guarded(in, fn); }

Interp::Interp(const std::string& app_name) {
  init_library();
  interp_ = Tcl_CreateInterp();
  if (!interp_) throw TclError("Tcl interpreter could not be created");
  try {
    // Tk reads its application name from argv0; argv stays unset so that no
    // word of the program's own command line is read as a Tk option.
    set_var("argv0", Obj(app_name));
    // Tcl's library has to be loaded first, because Tk's start-up scripts rely on it.
    if (Tcl_Init(interp_) != TCL_OK) throw_result(interp_);
    if (Tk_Init(interp_) != TCL_OK) throw_result(interp_);
    // Setting a variable such as ::pixelfund::var1 fails when its namespace does not exist, so the
    // namespace is made before any name is handed out.
    eval_fixed("namespace eval ::pixelfund {}");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the interpreter is
    // released here.
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw;
  }
}

// The order matters. Timers go first because their handlers hold raw pointers into timers_. The
// root window is destroyed while the commands still exist, so callbacks bound to its destruction
// can still run; deleting the interpreter then frees the remaining commands.
Interp::~Interp() {
  for (auto& [id, t] : timers_) Tcl_DeleteTimerHandler(t->token);
  timers_.clear();
  if (Tk_MainWindow(interp_) != nullptr) {
    // call() would turn an error into an exception, which must not leave a destructor, so the
    // command is evaluated directly and its return code dropped. The words need references of
    // their own during the evaluation.
    Tcl_Obj* words[2] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
    for (auto* w : words) Tcl_IncrRefCount(w);
    Tcl_EvalObjv(interp_, 2, words, TCL_EVAL_GLOBAL);
    for (auto* w : words) Tcl_DecrRefCount(w);
  }
  Tcl_ResetResult(interp_);
  Tcl_DeleteInterp(interp_);
}

Obj Interp::call(const Words& words) {
  if (words.empty()) throw std::invalid_argument("empty Tcl command");
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) objv.push_back(w.get());
  // Each word holds its own reference for the whole call.
  int rc = Tcl_EvalObjv(interp_, checked_length(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  if (rc != TCL_OK) throw_result(interp_);
  // Our extra reference makes the result object shared, so the reset below gives the interpreter a
  // new empty object instead of clearing this one.
  Obj result = Obj::wrap(Tcl_GetObjResult(interp_));
  Tcl_ResetResult(interp_);
  return result;
}

Obj Interp::eval_fixed(const char* script) {
  if (Tcl_EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) throw_result(interp_);
  Obj result = Obj::wrap(Tcl_GetObjResult(interp_));
  Tcl_ResetResult(interp_);
  return result;
}

// TCL_LEAVE_ERR_MSG makes Tcl store the reason for a failure in the result, where throw_result
// picks it up.
void Interp::set_var(const std::string& name, const Obj& value) {
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.get(),
                     TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw_result(interp_);
  }
}

// No error message is requested, so looking for a missing variable leaves the interpreter's result
// alone.
std::optional<Obj> Interp::get_var(const std::string& name) const {
  Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  if (!v) return std::nullopt;
  return Obj::wrap(v);
}

// The return code is ignored: removing a variable that does not exist is no error here.
void Interp::unset_var(const std::string& name) {
  Tcl_UnsetVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

// The counter is shared by all hints and only goes up: "photo" at 7 gives ::pixelfund::photo7, and
// a following "cmd" gives ::pixelfund::cmd8.
std::string Interp::unique_name(std::string_view hint) {
  return "::pixelfund::" + std::string(hint) + std::to_string(next_name_++);
}

std::string Interp::create_command(CommandFn fn, std::string_view hint) {
  std::string name = unique_name(hint);
  // Once the command exists, Tcl owns this block and command_delete frees it. If creation fails,
  // that callback never comes, hence the delete below.
  auto* data = new CommandData{this, std::move(fn)};
  if (!Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, data, command_delete)) {
    delete data;
    throw_result(interp_);
  }
  return name;
}

// The wrapper discards the arguments, so words that Tk appends to a callback do no harm.
std::string Interp::create_command(std::function<void()> fn, std::string_view hint) {
  return create_command(CommandFn([f = std::move(fn)](const std::vector<Obj>&) { f(); }), hint);
}

// Frees the callable through command_delete. A command may delete itself this way, because
// command_proc runs a copy. An unknown name is ignored.
void Interp::delete_command(const std::string& name) {
  Tcl_DeleteCommand(interp_, name.c_str());
}

// The callable is moved out and the entry erased before it runs. Inside `fn` the timer therefore
// no longer counts as pending, cancelling its own id does nothing, and it can start a new timer
// freely.
void Interp::timer_proc(void* data) {
  auto* t = static_cast<Timer*>(data);
  Interp* owner = t->owner;
  std::function<void()> fn = std::move(t->fn);
  owner->timers_.erase(t->id);  // t is gone from here on
  if (fn) guarded(*owner, fn);
}

TimerId Interp::after(int ms, std::function<void()> fn) {
  auto t = std::make_unique<Timer>();
  t->owner = this;
  t->id = next_timer_++;
  t->fn = std::move(fn);
  // Tcl keeps the raw pointer; the Timer lives on the heap, so its address stays the same when the
  // unique_ptr moves into the map. The handler fires only from the event loop, so token and map
  // entry are in place by then. A negative delay counts as 0.
  t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &Interp::timer_proc, t.get());
  TimerId id = t->id;
  timers_.emplace(id, std::move(t));
  return id;
}

void Interp::after_cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // The handler has to go before the Timer is freed, or Tcl would later call timer_proc with a
  // dangling pointer.
  Tcl_DeleteTimerHandler(it->second->token);
  timers_.erase(it);
}

bool Interp::timer_pending(TimerId id) const { return timers_.count(id) != 0; }

// Tk_MainLoop returns when no main window is left, so another Interp on this thread with its
// window still open keeps it running.
void Interp::main_loop() { Tk_MainLoop(); }

// Callbacks and timers run inside this call, so widgets may have changed or gone by the time it
// returns.
void Interp::update() {
  if (root_exists()) call({"update"});
}

bool Interp::root_exists() const {
  bool yes = Tk_MainWindow(interp_) != nullptr;
  // Tk_MainWindow leaves an error message in the result when there is no window. Clearing it also
  // discards any earlier result, so read that first.
  Tcl_ResetResult(interp_);
  return yes;
}

void Interp::set_error_reporter(std::function<void(const std::string&)> reporter) {
  reporter_ = std::move(reporter);
}

void Interp::report_error(const std::string& text) noexcept {
  // A reporter that throws drops out of this block and reaches the same printing code as a missing
  // reporter.
  try {
    if (reporter_) {
      reporter_(text);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "Fehler: %s\n", text.c_str());
  std::fflush(stderr);
}

// ---------------------------------------------------------------- Callbacks

Callbacks::~Callbacks() {
  // Ids of timers that have already run may still be listed; after_cancel ignores them.
  for (auto id : timers_) in_.after_cancel(id);
  for (const auto& name : commands_) in_.delete_command(name);
}

// The name is recorded so that the destructor can delete the command; until then it stays
// registered, even if the widget using it is gone.
std::string Callbacks::command(std::function<void()> fn, std::string_view hint) {
  commands_.push_back(in_.create_command(std::move(fn), hint));
  return commands_.back();
}

std::string Callbacks::command(CommandFn fn, std::string_view hint) {
  commands_.push_back(in_.create_command(std::move(fn), hint));
  return commands_.back();
}

TimerId Callbacks::after(int ms, std::function<void()> fn) {
  // Forget ids of timers that have run, so the list stays short.
  std::erase_if(timers_, [this](TimerId id) { return !in_.timer_pending(id); });
  timers_.push_back(in_.after(ms, std::move(fn)));
  return timers_.back();
}

// Ids are numbered per Interp, not per owner, so pass only ids that came from this object's
// after().
void Callbacks::cancel(TimerId id) {
  in_.after_cancel(id);
  std::erase(timers_, id);
}

// ---------------------------------------------------------------- Widget

Widget Widget::create(Interp& in, const char* type, const std::string& path, const Words& opts) {
  // Gives words such as ttk::button .f.ok -text OK. The returned Widget is only a handle: copying
  // or dropping it leaves the Tk widget in place until destroy() or the end of its parent.
  Words words{Obj(type), Obj(path)};
  words.insert(words.end(), opts.begin(), opts.end());
  in.call(words);
  return Widget(in, path);
}

// A default-made Widget has no interpreter; going through here turns its use into an exception
// instead of a null dereference.
Interp& Widget::interp() const {
  if (!in_) throw std::logic_error("widget not created");
  return *in_;
}

// The root needs its own case, since "." + "." + "ok" would give "..ok". The results are ".ok"
// under the root and ".f.ok" under ".f".
std::string Widget::child(std::string_view name) const {
  if (path_ == ".") return "." + std::string(name);
  return path_ + "." + std::string(name);
}

Obj Widget::call(const Words& words) const {
  Words all{Obj(path_)};
  all.insert(all.end(), words.begin(), words.end());
  return interp().call(all);
}

void Widget::configure(const Words& opts) const {
  Words all{Obj("configure")};
  all.insert(all.end(), opts.begin(), opts.end());
  call(all);
}

Obj Widget::cget(const char* option) const { return call({"cget", option}); }

// Layout commands take the path as an argument, so this goes straight to the interpreter and not
// through the widget command that call() runs.
void Widget::pack(const Words& opts) const {
  Words all{Obj("pack"), Obj(path_)};
  all.insert(all.end(), opts.begin(), opts.end());
  interp().call(all);
}

void Widget::grid(const Words& opts) const {
  Words all{Obj("grid"), Obj(path_)};
  all.insert(all.end(), opts.begin(), opts.end());
  interp().call(all);
}

// Tk ignores a path that has no window, but once the root is gone the command itself fails and
// this throws.
void Widget::destroy() const { interp().call({"destroy", path_}); }

bool Widget::exists() const {
  // The root is checked first because winfo fails after the application has been destroyed.
  if (!in_ || !in_->root_exists()) return false;
  return in_->call({"winfo", "exists", path_}).to_bool();
}

void Widget::set_enabled(bool on) const { configure({"-state", on ? "normal" : "disabled"}); }

// On a themed widget the disabled flag can change without the -state option following, so the flag
// itself is queried: a TButton is asked with instate, a Button through -state.
bool Widget::enabled() const {
  std::string cls = interp().call({"winfo", "class", path_}).str();
  if (!cls.empty() && cls[0] == 'T') return !call({"instate", "disabled"}).to_bool();
  return cget("-state").str() != "disabled";
}

// ---------------------------------------------------------------- Var

Var::Var(Interp& in, const Obj& initial, std::string_view hint)
    : in_(&in), name_(in.unique_name(hint)) {
  in.set_var(name_, initial);
}

Var::~Var() {
  if (in_) in_->unset_var(name_);
}

// A null in_ marks the source as owning nothing, so its destructor leaves the variable alone. The
// Tcl name stays the same, so widgets linked to it keep working. A moved-from Var may only be
// destroyed or assigned to.
Var::Var(Var&& o) noexcept : in_(o.in_), name_(std::move(o.name_)) { o.in_ = nullptr; }

Var& Var::operator=(Var&& o) noexcept {
  if (this != &o) {
    // The variable held so far is removed first; once its name is overwritten nothing could find
    // it again.
    if (in_) in_->unset_var(name_);
    in_ = o.in_;
    name_ = std::move(o.name_);
    o.in_ = nullptr;
  }
  return *this;
}

Obj Var::get_obj() const {
  auto v = in_->get_var(name_);
  return v ? *v : Obj();
}

void Var::set_obj(const Obj& v) const { in_->set_var(name_, v); }

// Other code or a widget can store any text in the variable: "on" reads as true, "0" and "maybe"
// as false. The null interpreter keeps a failed conversion from leaving a message.
bool BoolVar::get() const {
  int b = 0;
  if (Tcl_GetBooleanFromObj(nullptr, get_obj().get(), &b) != TCL_OK) return false;
  return b != 0;
}

// ---------------------------------------------------------------- Photo

Photo Photo::blank(Interp& in, int width, int height) {
  // Zero is allowed: Tk then lets the image size follow its contents.
  if (width < 0 || height < 0) throw std::invalid_argument("negative photo size");
  std::string name = in.unique_name("photo");
  in.call({"image", "create", "photo", name, "-width", width, "-height", height});
  return Photo(in, name);
}

// All size checks come before the image is created, so rejected input leaves nothing behind. After
// that, the local Photo deletes the image if a later step throws. Data longer than needed is
// accepted and the rest ignored.
Photo Photo::from_pixels(Interp& in, int width, int height, int channels,
                         std::span<const std::uint8_t> pixels) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("photo size must be positive");
  if (channels != 3 && channels != 4) throw std::invalid_argument("photo needs 3 or 4 channels");
  // The row length must fit the int pitch set below. The product is taken in 64 bits: 1000000000
  // pixels of 4 channels are 4000000000 bytes, above the limit of 2147483647.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels) > INT_MAX) {
    throw std::invalid_argument("photo row too long");
  }
  // Cannot overflow: the check above keeps width * channels below 2^31, and height is below 2^31
  // too. A 2 by 2 RGB picture needs 12 bytes.
  std::uint64_t need = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                       static_cast<std::uint64_t>(channels);
  if (pixels.size() < need) throw std::invalid_argument("photo data shorter than its size");

  Photo photo = blank(in, width, height);
  Tk_PhotoHandle handle = Tk_FindPhoto(in.raw(), photo.name_.c_str());
  if (!handle) throw TclError("photo image not found: " + photo.name_);
  Tk_PhotoImageBlock block;
  // Tk reads the block only; the cast drops const for its C interface.
  block.pixelPtr = const_cast<unsigned char*>(pixels.data());
  block.width = width;
  block.height = height;
  // The distance in bytes from one row to the next; rows follow each other without padding.
  block.pitch = width * channels;
  block.pixelSize = channels;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  // An alpha offset outside the pixel marks the picture as opaque.
  block.offset[3] = channels == 4 ? 3 : channels;
  // The SET rule replaces the blank pixels, alpha included, instead of blending over them. Tk
  // copies the block, so `pixels` need not outlive this call.
  if (Tk_PhotoPutBlock(in.raw(), handle, &block, 0, 0, width, height,
                       TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw_result(in.raw());
  }
  return photo;
}

Photo Photo::from_png_base64(Interp& in, std::string_view base64) {
  std::string name = in.unique_name("photo");
  // Data that Tk cannot decode makes this throw before a Photo exists.
  in.call({"image", "create", "photo", name, "-format", "png", "-data", Obj(base64)});
  return Photo(in, name);
}

Photo::Photo(Photo&& o) noexcept : in_(o.in_), name_(std::move(o.name_)) { o.in_ = nullptr; }

Photo& Photo::operator=(Photo&& o) noexcept {
  if (this != &o) {
    // Moving the current image into a local leaves this object empty; the local's destructor
    // deletes the old image at the end of the block, after the new one has been taken over.
    Photo old(std::move(*this));
    in_ = o.in_;
    name_ = std::move(o.name_);
    o.in_ = nullptr;
  }
  return *this;
}

Photo::~Photo() {
  // Skips moved-from objects and the time after the root is gone, when the image command no longer
  // works. A widget showing the image goes blank once it is deleted, so keep the Photo alive as
  // long as it is displayed.
  if (!in_ || !in_->root_exists()) return;
  try {
    in_->call({"image", "delete", name_});
  } catch (...) {
  }
}

int Photo::width() const {
  return static_cast<int>(in_->call({"image", "width", name_}).to_int());
}

int Photo::height() const {
  return static_cast<int>(in_->call({"image", "height", name_}).to_int());
}

// ---------------------------------------------------------------- dialogs

namespace {
const char* icon_name(Icon icon) {
  switch (icon) {
    case Icon::info: return "info";
    case Icon::warning: return "warning";
    case Icon::error: return "error";
    case Icon::question: return "question";
  }
  // Reached only by a value outside the enumerators, for instance from a cast.
  return "info";
}
}  // namespace

// Only builds the words and needs no interpreter, so the layout for any windowing system can be
// produced on any platform.
Words message_box_words(std::string_view windowing_system, Icon icon, const char* type,
                        const std::string& title, const std::string& message,
                        const std::string& parent) {
  Words w = {"tk_messageBox", "-icon", icon_name(icon), "-type", type, "-title", title};
  if (windowing_system == "aqua") {
    // Aqua's alerts show no window title: the title becomes the alert's
    // headline and the text goes below it.
    w.insert(w.end(), {"-message", title, "-detail", message});
  } else {
    w.insert(w.end(), {"-message", message});
  }
  w.insert(w.end(), {"-parent", parent});
  return w;
}

namespace {
std::string windowing_system(Interp& in) { return in.call({"tk", "windowingsystem"}).str(); }
}  // namespace

// Returns only after the user has closed the box; events may be handled meanwhile, so other
// callbacks can run during the call.
void message_box(Interp& in, Icon icon, const std::string& title, const std::string& message,
                 const std::string& parent) {
  in.call(message_box_words(windowing_system(in), icon, "ok", title, message, parent));
}

bool ask_yes_no(Interp& in, const std::string& title, const std::string& message,
                const std::string& parent) {
  return in.call(message_box_words(windowing_system(in), Icon::question, "yesno", title, message,
                                   parent))
             .str() == "yes";
}

std::optional<std::string> open_file_dialog(Interp& in, const std::string& title,
                                            const std::string& initial_dir,
                                            const std::string& parent) {
  std::string r = in.call({"tk_getOpenFile", "-title", title, "-initialdir",
                           native_to_utf(initial_dir), "-parent", parent})
                      .str();
  // Tk reports a cancelled dialog as an empty result, not as an error.
  if (r.empty()) return std::nullopt;
  return utf_to_native(r);
}

std::optional<std::string> choose_directory_dialog(Interp& in, const std::string& title,
                                                   const std::string& initial_dir,
                                                   const std::string& parent) {
  // The option -mustexist keeps the user from choosing a directory that does not exist.
  std::string r = in.call({"tk_chooseDirectory", "-title", title, "-initialdir",
                           native_to_utf(initial_dir), "-parent", parent, "-mustexist", 1})
                      .str();
  if (r.empty()) return std::nullopt;
  return utf_to_native(r);
}

namespace {
// `text` through one of Tcl's conversions between the system's encoding
// and UTF-8 (Tcl_ExternalToUtfDString, Tcl_UtfToExternalDString).
template <class Convert>
std::string convert_encoding(Convert convert, const std::string& text) {
  init_library();
  Tcl_DString ds;
  // The null encoding stands for the system's own. The conversion initialises `ds` itself, so a
  // throw from checked_length, which comes earlier, leaves nothing to free.
  convert(nullptr, text.data(), checked_length(text.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}
}  // namespace

std::string native_to_utf(const std::string& native) {
  return convert_encoding(Tcl_ExternalToUtfDString, native);
}

// Characters missing from the system's encoding are replaced by a fallback, so such a path may not
// come back unchanged.
std::string utf_to_native(const std::string& utf) {
  return convert_encoding(Tcl_UtfToExternalDString, utf);
}

}  // namespace pixelfund::ui::tk
