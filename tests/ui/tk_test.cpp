// The Tcl/Tk layer: values reach Tcl as data, callbacks never let an
// exception into Tcl, timers, variables and photo images.
#include "ui/tk.h"

#include <tcl.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tk = pixelfund::ui::tk;

// Allocation failures on demand: while fail_allocations is above zero, each
// operator new of this thread counts it down and throws std::bad_alloc. The
// whole set of plain (not over-aligned) forms is replaced, all of them on
// malloc and free, so that every new meets its own delete (also under
// AddressSanitizer, which checks that they match).
namespace {
thread_local int fail_allocations = 0;

void* allocate(std::size_t n) {
  if (fail_allocations > 0) {
    --fail_allocations;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Texts that would run code or break a script if they were pasted into one.
const std::vector<std::string> kHostile = {
    "[exec rm -rf ~].jpg",
    "[set ::pf_canary 1]",
    "$::pf_canary",
    "{unbalanced",
    "unbalanced}",
    "\"quoted\" \\ backslash \\n",
    "a;b\nset ::pf_canary 1",
    "-text",
    "",
    "Größe · „Dateitypen“ …",
};

class TkLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    in.emplace();
    in->set_error_reporter([this](const std::string& t) { reports.push_back(t); });
    in->eval_fixed("set ::pf_canary 0");
  }
  void TearDown() override {
    if (in) {
      EXPECT_EQ(in->get_var("::pf_canary")->str(), "0") << "a text was run as a script";
    }
  }
  std::optional<tk::Interp> in;
  std::vector<std::string> reports;
};

TEST_F(TkLayer, HostileTextsAreShownVerbatimAndNeverRun) {
  auto label = tk::Widget::create(*in, "label", ".l");
  auto combo = tk::Widget::create(*in, "ttk::combobox", ".c", {"-state", "readonly"});
  for (const auto& s : kHostile) {
    label.configure({"-text", s});
    EXPECT_EQ(label.cget("-text").str(), s);
    combo.call({"set", s});
    EXPECT_EQ(combo.call({"get"}).str(), s);
  }
  combo.configure({"-values", tk::Obj::list(kHostile)});
  EXPECT_EQ(combo.cget("-values").strings(), kHostile);
  // A result-list row holding such names keeps them as its values.
  auto tree = tk::Widget::create(*in, "ttk::treeview", ".t", {"-columns", tk::Obj::list({"a"})});
  tree.call({"insert", "", "end", "-id", "0", "-values", tk::Obj::list(kHostile)});
  EXPECT_EQ(tree.call({"item", "0", "-values"}).strings(), kHostile);
  tk::Widget::create(*in, "ttk::button", ".hb", {"-text", kHostile[0]}).call({"invoke"});
  // A variable text is shown by a label and read back unchanged.
  tk::StringVar v(*in, kHostile[0]);
  label.configure({"-textvariable", v.name()});
  in->update();
  EXPECT_EQ(label.cget("-text").str(), kHostile[0]);
}

TEST_F(TkLayer, CommandsReceiveTheirArgumentsAsData) {
  std::vector<std::string> got;
  std::string cmd = in->create_command(tk::CommandFn([&](const std::vector<tk::Obj>& args) {
    for (const auto& a : args) got.push_back(a.str());
  }));
  tk::Words words{cmd};
  for (const auto& s : kHostile) words.push_back(s);
  in->call(words);
  EXPECT_EQ(got, kHostile);
  // A button runs its command when invoked.
  int runs = 0;
  auto b = tk::Widget::create(*in, "ttk::button", ".b",
                              {"-command", in->create_command([&] { ++runs; })});
  b.call({"invoke"});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(b.enabled());
  b.set_enabled(false);
  EXPECT_FALSE(b.enabled());
  b.call({"invoke"});  // a disabled button does nothing
  EXPECT_EQ(runs, 1);
}

TEST_F(TkLayer, ExceptionsOfCallbacksAreReportedAndStayOutOfTcl) {
  std::string cmd = in->create_command([] { throw std::runtime_error("kaputt [x]"); });
  EXPECT_NO_THROW(in->call({cmd}));
  std::string cmd2 = in->create_command([] { throw 42; });
  EXPECT_NO_THROW(in->call({cmd2}));
  in->after(0, [] { throw std::runtime_error("timer kaputt"); });
  in->update();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "kaputt [x]");
  EXPECT_EQ(reports[1], "Unbekannter Fehler");
  EXPECT_EQ(reports[2], "timer kaputt");
  // A reporter that throws itself does not break the call either.
  in->set_error_reporter([](const std::string&) { throw std::runtime_error("again"); });
  EXPECT_NO_THROW(in->call({cmd}));
}

// A callable whose copy throws once `armed` is set.
struct CopyFails {
  bool* armed;
  int* runs;
  CopyFails(bool* a, int* r) : armed(a), runs(r) {}
  CopyFails(const CopyFails& o) : armed(o.armed), runs(o.runs) {
    if (*armed) throw std::runtime_error("Kopie fehlgeschlagen");
  }
  CopyFails(CopyFails&&) noexcept = default;
  void operator()(const std::vector<tk::Obj>&) const { ++*runs; }
};

// Every step of a command, not only the callable's own run, is guarded: the
// copy of the callable, the argument list, and the report's own text. Tcl
// then sees a normal return, and the interpreter stays usable (an exception
// unwinding through Tcl would leave it with an evaluation that never ended).
TEST_F(TkLayer, NoStepOfACommandLetsAnExceptionIntoTcl) {
  bool armed = false;
  int runs = 0;
  std::string copy_cmd = in->create_command(tk::CommandFn(CopyFails(&armed, &runs)));
  int plain_runs = 0;
  std::string plain_cmd =
      in->create_command(tk::CommandFn([&](const std::vector<tk::Obj>&) { ++plain_runs; }));
  std::string unknown_cmd = in->create_command([] {
    fail_allocations = 1;  // the report's text "Unbekannter Fehler" cannot be made
    throw 42;
  });
  // Runs a command from Tcl straight away, with no allocation of ours in
  // between: the first operator new after `fails` is armed is the command's.
  auto run_from_tcl = [&](const std::string& name, int fails) {
    Tcl_Obj* objv[3] = {Tcl_NewStringObj(name.c_str(), -1), Tcl_NewStringObj("a", -1),
                        Tcl_NewStringObj("b", -1)};
    for (auto* o : objv) Tcl_IncrRefCount(o);
    fail_allocations = fails;
    int rc = Tcl_EvalObjv(in->raw(), 3, objv, TCL_EVAL_GLOBAL);
    fail_allocations = 0;
    for (auto* o : objv) Tcl_DecrRefCount(o);
    return rc;
  };

  armed = true;
  EXPECT_EQ(run_from_tcl(copy_cmd, 0), TCL_OK);
  armed = false;
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(run_from_tcl(plain_cmd, 1), TCL_OK);  // its argument list fails
  EXPECT_EQ(plain_runs, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_from_tcl(unknown_cmd, 0), TCL_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Fehler: Unbekannter Fehler\n");
  EXPECT_EQ(reports, (std::vector<std::string>{"Kopie fehlgeschlagen", "std::bad_alloc"}));

  // Afterwards each command works as before, called from C++ and from Tcl.
  in->call({copy_cmd});
  EXPECT_EQ(run_from_tcl(plain_cmd, 0), TCL_OK);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(plain_runs, 1);
  EXPECT_EQ(in->call({"expr", "6 * 7"}).to_int(), 42);
}

TEST_F(TkLayer, TclErrorsBecomeTclErrorWithTheMessage) {
  try {
    in->call({"no_such_command_here", "x"});
    FAIL() << "no error";
  } catch (const tk::TclError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_command_here"), std::string::npos);
  }
  EXPECT_THROW(tk::Widget(*in, ".missing").cget("-text"), tk::TclError);
}

TEST_F(TkLayer, TimersRunOnceAndCanBeCancelled) {
  int a = 0, b = 0;
  tk::TimerId ta = in->after(5, [&] { ++a; });
  tk::TimerId tb = in->after(5, [&] { ++b; });
  EXPECT_TRUE(in->timer_pending(ta));
  in->after_cancel(tb);
  EXPECT_FALSE(in->timer_pending(tb));
  in->eval_fixed("after 30 {set ::pf_waited 1}; vwait ::pf_waited");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(in->timer_pending(ta));
  in->after_cancel(ta);  // already run: ignored
  in->after_cancel(12345);
}

TEST_F(TkLayer, CallbackScopeRemovesItsCommandsAndTimers) {
  int runs = 0;
  std::string name;
  {
    tk::Callbacks cbs(*in);
    name = cbs.command([&] { ++runs; });
    cbs.after(0, [&] { ++runs; });
    EXPECT_EQ(in->call({"info", "commands", name}).str(), name);
  }
  in->update();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(in->call({"info", "commands", name}).str(), "");
}

TEST_F(TkLayer, VariablesFollowTheirWidgets) {
  tk::BoolVar on(*in, true);
  tk::StringVar text(*in, "8");
  EXPECT_TRUE(on.get());
  EXPECT_EQ(text.get(), "8");
  auto cb = tk::Widget::create(*in, "ttk::checkbutton", ".cb", {"-variable", on.name()});
  cb.call({"invoke"});
  EXPECT_FALSE(on.get());
  cb.call({"invoke"});
  EXPECT_TRUE(on.get());
  on.set_obj(tk::Obj("no truth value"));
  EXPECT_FALSE(on.get());
  std::string name = text.name();
  {
    tk::StringVar gone(*in, "x");
    name = gone.name();
  }
  EXPECT_FALSE(in->get_var(name).has_value());
}

TEST_F(TkLayer, PhotoGetsRgbAndRgbaPixels) {
  const std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  auto p = tk::Photo::from_pixels(*in, 2, 2, 3, rgb);
  EXPECT_EQ(p.width(), 2);
  EXPECT_EQ(p.height(), 2);
  EXPECT_EQ(in->call({p.name(), "get", 0, 0}).str(), "255 0 0");
  EXPECT_EQ(in->call({p.name(), "get", 1, 1}).str(), "10 20 30");
  EXPECT_FALSE(in->call({p.name(), "transparency", "get", 1, 1}).to_bool());

  const std::vector<std::uint8_t> rgba = {1, 2, 3, 255, 4, 5, 6, 0};
  auto q = tk::Photo::from_pixels(*in, 2, 1, 4, rgba);
  EXPECT_EQ(in->call({q.name(), "get", 0, 0}).str(), "1 2 3");
  EXPECT_FALSE(in->call({q.name(), "transparency", "get", 0, 0}).to_bool());
  EXPECT_TRUE(in->call({q.name(), "transparency", "get", 1, 0}).to_bool());

  EXPECT_THROW(tk::Photo::from_pixels(*in, 2, 2, 3, std::span(rgb).first(11)),
               std::invalid_argument);
  EXPECT_THROW(tk::Photo::from_pixels(*in, 0, 2, 3, rgb), std::invalid_argument);
  EXPECT_THROW(tk::Photo::from_pixels(*in, 1, 1, 2, rgb), std::invalid_argument);
  EXPECT_THROW(tk::Photo::from_pixels(*in, 1 << 30, 4, 4, rgb), std::invalid_argument);

  // The PNG route: the same picture through PNG data in Base64.
  std::string b64 = in->call({p.name(), "data", "-format", "png"}).str();
  auto r = tk::Photo::from_png_base64(*in, b64);
  EXPECT_EQ(r.width(), 2);
  EXPECT_EQ(in->call({r.name(), "get", 0, 1}).str(), "0 0 255");
  EXPECT_THROW(tk::Photo::from_png_base64(*in, "bm90IGEgcG5n"), tk::TclError);

  // A photo goes with its object.
  std::string name = r.name();
  { tk::Photo gone = std::move(r); }
  EXPECT_EQ(in->call({"lsearch", "-exact", in->call({"image", "names"}), name}).to_int(), -1);
}

TEST_F(TkLayer, FileNamesRoundTripThroughTheSystemEncoding) {
  for (const std::string s : {"/tmp/a b/[x]$y{z}.img", "/tmp/Bilder/Größe.dd", ""}) {
    EXPECT_EQ(tk::utf_to_native(tk::native_to_utf(s)), s);
  }
}

// Aqua's alerts show no window title: there the title is the headline and
// the text its detail; elsewhere the title is the window's title and the
// text the message.
TEST_F(TkLayer, MessageBoxOnAquaHasTheTitleAsItsMessageAndTheTextAsItsDetail) {
  auto texts = [](const tk::Words& w) {
    std::vector<std::string> out;
    for (const auto& o : w) out.push_back(o.str());
    return out;
  };
  struct Case {
    const char* ws;
    tk::Icon icon;
    const char* type;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"aqua", tk::Icon::error, "ok",
            {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Kein Zugriff",
             "-message", "Kein Zugriff", "-detail", "Auf /dev/rdisk4 …", "-parent", "."}},
           {"aqua", tk::Icon::question, "yesno",
            {"tk_messageBox", "-icon", "question", "-type", "yesno", "-title", "Kein Zugriff",
             "-message", "Kein Zugriff", "-detail", "Auf /dev/rdisk4 …", "-parent", "."}},
           {"x11", tk::Icon::error, "ok",
            {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Kein Zugriff",
             "-message", "Auf /dev/rdisk4 …", "-parent", "."}},
           {"win32", tk::Icon::info, "ok",
            {"tk_messageBox", "-icon", "info", "-type", "ok", "-title", "Kein Zugriff",
             "-message", "Auf /dev/rdisk4 …", "-parent", "."}},
       }) {
    EXPECT_EQ(texts(tk::message_box_words(c.ws, c.icon, c.type, "Kein Zugriff",
                                          "Auf /dev/rdisk4 …")),
              c.want)
        << c.ws << " " << c.type;
  }
}

TEST(TkWithoutDisplay, CreatingTheRootThrowsTheTkError) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":31999", 1);
  try {
    tk::Interp in;
    ADD_FAILURE() << "Tk started without a display";
  } catch (const tk::TclError& e) {
    EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
  }
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
