#pragma once
// How the command is stopped from outside: Ctrl-C (SIGINT), `systemctl stop`, `timeout` or a
// shutdown (SIGTERM), a closed terminal or session (SIGHUP). Each cancels the run, which then
// cleans up after itself and writes its partial report; a second one while it does ends the
// process at once.

#include <atomic>

namespace vellumir::host {

// Installs the handler of the three stop signals. The first one sets `cancel_flag`; a second one
// of any of them ends the process at once by that signal's own default action (its status is
// then 128 + the signal's number, as a shell reports it). A SIGHUP the process inherited as
// ignored (nohup) stays ignored.
void install_stop_handlers(std::atomic<bool>& cancel_flag);

// The first stop signal the process received, or 0.
int first_stop_signal();

}  // namespace vellumir::host
