#pragma once

#include <string>
#include <vector>

namespace core {

// Remembers the running executable's path and `args` (without the program) for a restart. The
// path is read now, so an executable replaced later is the one that starts.
void SaveRestartCommandLine(std::vector<std::string> args);

// Asks for the saved command line to be started again after shutdown.
void RequestRestart();

// The very last act of shutdown: starts the saved command line as a new process if a restart
// was asked for. Failures are not reported; the old process simply ends.
void RunRestartCommand();

}  // namespace core
