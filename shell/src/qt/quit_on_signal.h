// Ends the event loop when the system asks the process to stop (SIGTERM at
// log-out or shut-down, SIGINT, SIGHUP), so the normal way out runs: the
// pages' local storage is written and the run time is joined. Without it
// those signals kill the process and the last seconds of settings are lost.
//
// Call once on the GUI thread after the QApplication exists.
#pragma once

class QObject;

namespace quorvel::shell {

void quit_on_termination_signals(QObject* parent);

}  // namespace quorvel::shell
