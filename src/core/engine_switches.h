#pragma once

#include <string>
#include <vector>

namespace core {

// The arguments the application object gets: the program, the launcher's own arguments, and
// behind "--webEngineArgs" (where Qt WebEngine looks for the engine's switches) every switch of
// the command line, plus "--disable-gpu" when "--single-process" is among them.
[[nodiscard]] std::vector<std::string> EngineArguments(const std::string& program,
                                                       const std::vector<std::string>& args);

}  // namespace core
