// The administrator copy and its terminal, and the signals that end the
// program the way closing its window does.
//
// The restart script runs the administrator copy in a terminal window. That
// copy must not end with the terminal (closing it sends SIGHUP to its
// session) nor with Ctrl-C there: once it runs, it lives in a session and
// process group of its own, with standard input, output and error away
// from the terminal. The process the route's program (sudo, su, pkexec)
// started stays in the terminal only until the copy is up, so that the
// script learns from its exit status whether the copy came up.
#pragma once

namespace pixelfund {

// Called by main() first, only in a copy started as root by the restart
// script. Forks: the copy goes on in the child, which becomes the leader of
// a new session and process group, standard input /dev/null. The parent,
// in the terminal, waits until the child reports that it is up
// (admin_copy_up) and then exits with status 0; when the child ends first,
// it exits with the child's status (128 + signal when a signal ended it). A
// SIGHUP, SIGINT or SIGTERM that reaches the waiting parent ends the child
// with SIGTERM (it is still starting) and the parent with 128 + signal.
// When no pipe or process can be made, the copy stays as it is.
void leave_terminal_session();

// The copy is up (its window is on the screen): standard output and error
// go to /dev/null and the process waiting in the terminal ends. Does
// nothing in a process that did not leave its terminal's session.
void admin_copy_up();

// Installs handlers for SIGTERM and SIGHUP (once): a handler only notes the
// signal. The window's timer asks take_stop_signal and closes the window as
// its close box does.
void watch_stop_signals();
// True once after a SIGTERM or SIGHUP came (the note is taken).
bool take_stop_signal();

}  // namespace pixelfund
