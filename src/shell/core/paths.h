#pragma once

#include <string>

namespace shell {

// The running executable's directory, without a trailing separator.
[[nodiscard]] const std::string& ExecutableDirectory();

}  // namespace shell
