/*
 * Looks up Chromium-style switches in the stored arguments: the first argument that matches wins,
 * and HasSwitch is just a SwitchValue lookup.
 */
#include "core/command_line.h"

namespace core {

CommandLine::CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

std::optional<std::string> CommandLine::SwitchValue(std::string_view name) const {
  for (const std::string& arg : args_) {
    std::string_view a = arg;
    // Arguments after a bare "--" are never read as switches.
    if (a == "--") break;
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    // After the name, only the end or '=' counts as a match, so "--urlx" does not match "url" and
    // the scan goes on.
    if (!a.starts_with(name)) continue;
    a.remove_prefix(name.size());
    if (a.empty()) return std::string();
    if (a.front() == '=') return std::string(a.substr(1));
  }
  return std::nullopt;
}

bool CommandLine::HasSwitch(std::string_view name) const { return SwitchValue(name).has_value(); }

std::string CommandLine::Raw() const {
  std::string raw;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i > 0) raw += ' ';
    raw += args_[i];
  }
  return raw;
}

}  // namespace core
