// The workflow object: its services and how it starts worker threads.
#include "app/workflow.h"

#include <chrono>

#include "system/privileges.h"
#include "app/scan_methods.h"
#include "system/privileges_restart.h"
#include "system/terminal_session.h"

namespace pixelfund::app {

WorkflowEnv WorkflowEnv::system() {
  WorkflowEnv env;
  env.open_medium = [](const std::string& path,
                       const std::shared_ptr<MediumState>& medium) -> std::unique_ptr<MediumReader> {
    return std::make_unique<RawReader>(path, medium);
  };
  env.unmount = [](const std::string& dev) { return unmount_whole_disk(dev); };
  // Carving and the filesystem scan come from the same adapters that scan_methods() uses by
  // default, so both routes call the library with the same fixed arguments.
  const MethodServices methods = MethodServices::system();
  env.fs_scan = methods.fs_scan;
  env.make_checker = [](const std::string& src, MediumReader& reader, const StopFn& stop,
                        const StatusFn& status) {
    return make_deleted_checker(src, reader, stop, status);
  };
  env.carve = methods.carve;
  env.same_disk = [](const std::string& src, const std::string& dest) {
    // The qualified name is needed: inside this member function a plain same_disk would find the
    // std::function field of that name, not the free function. The same holds for
    // write_restart_script, is_root and user_home below.
    return pixelfund::same_disk(src, dest);
  };
  env.admin_route = [] { return find_admin_route(); };
  env.admin_routes = [] { return find_admin_routes(); };
  env.write_restart_script = [](const AdminRoute& route) { return pixelfund::write_restart_script(route); };
  env.run_terminal = [](const std::vector<std::string>& argv) { return open_terminal(argv); };
  env.clock = [] {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  };
  // Unlike clock, this never runs backwards when the system time is changed, so it suits measuring
  // elapsed time. Its zero point is arbitrary: only differences mean anything, such as 12.5 - 11.0
  // = 1.5 seconds.
  env.tick_clock = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  env.is_root = [] { return pixelfund::is_root(); };
  env.user_home = [] { return pixelfund::user_home(); };
  // Read once, when the environment is built, whereas is_root and user_home are asked anew at each
  // call.
  env.exe_path = running_executable();
  return env;
}

Workflow::Workflow(ui::WorkflowWindow& window, ScanSession& session, WorkflowEnv env)
    : window_(window), session_(session), env_(std::move(env)) {
  watch_stop_signals();
}

Workflow::~Workflow() {
  // A window closed while it waited for a restart leaves no sign behind;
  // a script still running removes the rest at its end.
  if (restart_) leave_restart_files(restart_->files);
}

void Workflow::start_worker(std::function<void()> body) {
  // system() does not set start_thread; when it is empty, the window starts the thread. The body
  // is moved into exactly one of the two.
  if (env_.start_thread) {
    env_.start_thread(std::move(body));
  } else {
    window_.start_thread(std::move(body));
  }
}

void Workflow::set_activity(Activity activity) {
  // The session changes first, so it already holds the new activity when the window is told. Every
  // activity except idle counts as busy.
  session_.set_activity(activity);
  window_._set_busy(activity != Activity::idle);
}

std::unique_ptr<ui::Workflow> make_workflow(ui::WorkflowWindow& window, ScanSession& session) {
  return std::make_unique<Workflow>(window, session);
}

}  // namespace pixelfund::app
