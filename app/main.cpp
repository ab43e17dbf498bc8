#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/entry.h"
#include "app/startup.h"
#include "imaging/decode_helper.h"
#include "media/startup.h"
#include "system/root_environment.h"
#include "system/terminal_session.h"

namespace {

// An interrupt from the keyboard ends the program with status 130.
extern "C" void on_interrupt(int) { ::_exit(130); }

void report(const std::string& kind, const std::string& message) {
  std::cout.flush();
  std::cerr << "pixelfund: " << kind << ": " << message << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own decoding helper, started by the program itself: it
  // runs no start-up of its own.
  if (argc >= 2 && std::strcmp(argv[1], pixelfund::DECODE_HELPER_SWITCH) == 0)
    std::_Exit(pixelfund::decode_helper_main(argc, argv));

  // Running as root, the program takes no place of code or scripts from the
  // environment of the user who started it, unless it is root's own; this
  // comes before Tcl and Tk read their settings.
  if (::geteuid() == 0) pixelfund::drop_foreign_code_settings();

  // The copy that the restart script started with administrator rights
  // leaves the terminal's session, so that closing the terminal or Ctrl-C
  // there does not end it.
  bool elevated = false;
  for (int i = 1; i < argc; ++i) elevated = elevated || std::strcmp(argv[i], "--elevated") == 0;
  if (elevated && ::geteuid() == 0 && std::getenv("PIXELFUND_READY")) pixelfund::leave_terminal_session();

  // An ignored SIGCHLD survives exec; the system would then reap the
  // commands the program starts before it can wait for them.
  ::signal(SIGCHLD, SIG_DFL);

  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);

  int status = 1;
  try {
    pixelfund::app::run_startup(argc, argv);
    status = pixelfund::app::program_main();
  } catch (const std::exception& e) {
    report(pixelfund::error_kind(e), e.what());
    status = 1;
  } catch (...) {
    report(pixelfund::current_error_kind(), "");
    status = 1;
  }
  // Worker threads of the window may still run: end without running the
  // destructors of objects they might use.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
