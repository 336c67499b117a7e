/*
 * Builds the application object's arguments: all of `args` as given, then every switch before "--"
 * repeated behind "--webEngineArgs".
 */
#include "core/engine_switches.h"

#include "core/command_line.h"

namespace core {

std::vector<std::string> EngineArguments(const std::string& program,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> out{program};
  out.insert(out.end(), args.begin(), args.end());
  out.emplace_back("--webEngineArgs");
  for (const std::string& arg : args) {
    // Example: args {"-v", "file", "--", "-x"} give {program, "-v", "file", "--", "-x",
    // "--webEngineArgs", "-v"}.
    if (arg == "--") break;
    if (arg.starts_with('-') && arg != "--webEngineArgs") out.push_back(arg);
  }
  // The engine's GPU process cannot live inside a single process.
  if (CommandLine(args).HasSwitch("single-process")) out.emplace_back("--disable-gpu");
  return out;
}

}  // namespace core
