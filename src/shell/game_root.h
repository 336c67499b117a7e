#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The full path of `name` (either separator) below the game root `root`, or nothing when the
// name would leave the root: an absolute name, ".." above the root, or a symbolic link on the
// way that leads outside it. Names come from pages and patch files, so they are never trusted.
// An empty name stands for the root itself.
[[nodiscard]] std::optional<std::string> ResolveBelowRoot(const std::string& root,
                                                          std::string_view name);

}  // namespace shell
