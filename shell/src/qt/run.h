// The desktop application from its entry to the end of its event loop.
#pragma once

namespace quorvel::shell {

// Builds the shell, runs the set-up, shows the windows and runs the event
// loop; returns the process's exit code. Start-up failures end it with 101
// after the error dialog (outside test mode); no display ends it with 1.
int run(int argc, char** argv);

}  // namespace quorvel::shell
