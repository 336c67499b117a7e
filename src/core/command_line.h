#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The process's switches as Chromium spells them: "--name" or "--name=value" (one leading dash
// works too); a bare "--" ends the switches.
class CommandLine {
 public:
  CommandLine() = default;
  // `args` without the program path.
  explicit CommandLine(std::vector<std::string> args);

  [[nodiscard]] bool HasSwitch(std::string_view name) const;
  // The value of the switch, empty when it has none; nullopt when it is absent.
  [[nodiscard]] std::optional<std::string> SwitchValue(std::string_view name) const;
  // The arguments joined by blanks, as the page and a restart see them.
  [[nodiscard]] std::string Raw() const;
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

}  // namespace core
