#pragma once

#include <string>

namespace core {

// The running executable's directory, without a trailing separator.
[[nodiscard]] const std::string& ExecutableDirectory();

}  // namespace core
