#include "app/startup.h"

#include <tcl.h>
#include <tk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "imaging/decode.h"
#include "imaging/decode_helper.h"
#include "system/mounts.h"
#include "system/privileges.h"
#if !defined(__linux__)
#include "system/privileges_restart.h"
#endif

#if !defined(__APPLE__)
#include <dlfcn.h>
#include <link.h>
#endif

namespace pixelfund::app {
namespace {

namespace fs = std::filesystem;

struct InterpDeleter {
  void operator()(Tcl_Interp* i) const { Tcl_DeleteInterp(i); }
};
using InterpPtr = std::unique_ptr<Tcl_Interp, InterpDeleter>;

// Tcl learns where it runs from (for its encodings and script library)
// once, before its first interpreter.
void start_tcl(const std::string& argv0) {
  static std::once_flag once;
  std::call_once(once, [&] { Tcl_FindExecutable(argv0.empty() ? nullptr : argv0.c_str()); });
}

// A Tcl interpreter with Tcl's own script library; TkNotFound when Tcl
// cannot find it.
InterpPtr tcl_interp() {
  start_tcl("");
  InterpPtr interp(Tcl_CreateInterp());
  if (!interp) throw std::runtime_error("Tcl_CreateInterp fehlgeschlagen");
  if (Tcl_Init(interp.get()) != TCL_OK)
    throw TkNotFound(std::string("Tcl: ") + Tcl_GetStringResult(interp.get()));
  return interp;
}

std::string tcl_eval(Tcl_Interp* interp, const char* script) {
  if (Tcl_Eval(interp, script) != TCL_OK) return "";
  return Tcl_GetStringResult(interp);
}

// The version that tk.tcl requires of Tk ("package require -exact Tk 8.6.13").
std::string script_library_version(const fs::path& tk_tcl) {
  std::ifstream in(tk_tcl);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("package require -exact Tk ");
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + 26));
    std::string v;
    rest >> v;
    return v;
  }
  return "";
}

bool step_mounts() { return system_mounts().has_value(); }

bool step_image() {
  init_decoding();
  return true;
}

// Pictures of the medium are decoded only in the program's own executable
// started in its helper mode, which runs as ORIG_USER (read when a helper
// starts; the helper of the start-up check, started before ORIG_USER is
// settled, is replaced for that user when the window opens).
std::optional<LoadError> step_decoder() {
  auto helper = std::make_shared<DecodeHelper>(decode_helper_launch());
  try {
    verify_decode_helper(*helper);
  } catch (const DecoderFailure& e) {
    return LoadError{e.kind(), e.what()};
  }
  use_decode_helper(std::move(helper));
  return std::nullopt;
}

bool step_heif() {
  std::shared_ptr<DecodeHelper> helper = decode_helper();
  return helper && helper->heif();
}

}  // namespace

HelperLaunch decode_helper_launch() {
  HelperLaunch launch;
#if defined(__linux__)
  // The file this process runs from, even if its path has been replaced
  // since.
  launch.executable = "/proc/self/exe";
#else
  launch.executable = running_executable();
#endif
  launch.user = []() -> std::optional<HelperUser> {
    if (const auto& u = startup().ORIG_USER) return HelperUser{u->uid, u->gid};
    return std::nullopt;
  };
  return launch;
}

std::vector<std::string> tk_library_candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("TK_LIBRARY"); env && *env) out.push_back(env);
  InterpPtr interp = tcl_interp();
  // Beside Tcl's own library (…/tcltk/tcl8.6 -> …/tcltk/tk8.6), then in
  // every folder of Tcl's package path.
  std::string lib = tcl_eval(interp.get(), "info library");
  if (!lib.empty()) out.push_back((fs::path(lib).parent_path() / ("tk" TK_VERSION)).string());
  Tcl_Obj* path = Tcl_GetVar2Ex(interp.get(), "auto_path", nullptr, TCL_GLOBAL_ONLY);
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (path && Tcl_ListObjGetElements(interp.get(), path, &n, &items) == TCL_OK)
    for (int i = 0; i < n; ++i)
      out.push_back((fs::path(Tcl_GetString(items[i])) / ("tk" TK_VERSION)).string());
  return out;
}

std::string find_tk(const std::vector<std::string>& candidates) {
  // What the themed widgets, the message boxes and the file dialogs need
  // of the script library on this platform.
  static const char* const needed[] = {
      "ttk/ttk.tcl",
#if !defined(__APPLE__) && !defined(_WIN32)
      "msgbox.tcl", "tkfbox.tcl", "dialog.tcl",
#endif
  };
  std::error_code ec;
  for (const auto& dir : candidates) {
    fs::path tk_tcl = fs::path(dir) / "tk.tcl";
    if (!fs::is_regular_file(tk_tcl, ec)) continue;
    for (const char* part : needed)
      if (!fs::is_regular_file(fs::path(dir) / part, ec))
        throw TkNotFound(std::string("Tk-Skriptbibliothek unvollständig: ") + (fs::path(dir) / part).string() +
                         " fehlt");
    std::string v = script_library_version(tk_tcl);
    if (v != TK_PATCH_LEVEL)
      throw TkNotFound("Tk-Skriptbibliothek " + dir + " gehört zu Tk " + (v.empty() ? "?" : v) +
                       ", nicht zu " TK_PATCH_LEVEL);
    return v.substr(0, v.find('.', v.find('.') + 1));
  }
  std::string list;
  for (const auto& d : candidates) list += (list.empty() ? "" : ", ") + d;
  throw TkNotFound("Tk-Skriptbibliothek (tk.tcl) nicht gefunden in: " + list);
}

std::string find_tk() { return find_tk(tk_library_candidates()); }

std::vector<std::string> dyld_search_path(const char* library_path, const char* fallback_path) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view list) {
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      if (!dir.empty()) out.emplace_back(dir);
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  };
  if (library_path) add(library_path);
  add(fallback_path && *fallback_path ? fallback_path : "/usr/local/lib:/usr/lib");
  return out;
}

#if defined(__APPLE__)

// dyld has no call that lists its search path: it is that of the
// environment.
std::vector<std::string> library_search_path() {
  return dyld_search_path(std::getenv("DYLD_LIBRARY_PATH"), std::getenv("DYLD_FALLBACK_LIBRARY_PATH"));
}

#else

std::vector<std::string> library_search_path() {
  std::vector<std::string> out;
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (!self) return out;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::unique_ptr<char[]> buf(new char[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.get());
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        if (info->dls_serpath[i].dls_name) out.emplace_back(info->dls_serpath[i].dls_name);
  }
  ::dlclose(self);
  return out;
}

#endif

StartupSteps real_startup_steps(const std::string& argv0) {
  StartupSteps s;
  s.sleuthkit = load_sleuthkit;
  s.mounts = step_mounts;
  s.tk = [argv0] {
    start_tcl(argv0);
    try {
      find_tk();
      return true;
    } catch (const TkNotFound&) {
      return false;
    }
  };
  s.image = step_image;
  s.decoder = step_decoder;
  // Tk's photo images take decoded pixels directly; that needs Tk.
  s.tk_bridge = [] { return true; };
  s.heif = step_heif;
  s.search_path = library_search_path;
  s.is_root = is_root;
  s.original_user = [] { return original_user(); };
  return s;
}

StartupState build_startup_state(const std::vector<std::string>& argv, const StartupSteps& steps) {
  StartupState st;
  st.argv = argv;

  // 1. The Sleuth Kit: any error leaves it absent with its error text.
  SleuthKitLoad tsk = load_sleuthkit_with(steps.sleuthkit);
  st.tsk_error = tsk.error;
  if (!tsk.error) {
    st.TSK_VERSION_STR = tsk.version;
    st.tsk_library_file = tsk.library_file;
  }
  st.library_search_path = steps.search_path ? steps.search_path() : std::vector<std::string>{};

  // 2. The mounted-filesystem service; 3. Tk with its parts.
  st.MOUNTS_OK = steps.mounts();
  st.TK_OK = steps.tk();

  // 9.-12. The decoding facility (started and configured, with the helper
  // it decodes in), then its Tk hand-over and the HEIF loader, both only
  // when it is present.
  if (steps.image()) {
    if (steps.decoder) st.decoder_error = steps.decoder();
    st.IMAGE_OK = !st.decoder_error;
  }
  if (st.IMAGE_OK) {
    st.TK_BRIDGE_OK = st.TK_OK && steps.tk_bridge();
    st.HEIF_OK = steps.heif();
  }

  // 14. The invoking user, read only when running as root.
  st.ORIG_USER = compute_orig_user(steps.is_root(), steps.original_user);
  return st;
}

void run_startup(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  set_startup(build_startup_state(args, real_startup_steps(args.empty() ? "" : args[0])));
}

}  // namespace pixelfund::app
