#pragma once

#include <string>

namespace torrent {

// `root` + "/" + `name`, with backslashes in `name` turned into slashes. Names from the page must
// stay below the game root: an absolute name, ".." above the root or a link leading out throws a
// system error (EACCES) with the context word `context`.
[[nodiscard]] std::string ResolveBelowRoot(const std::string& root, const std::string& name,
                                           const char* context);

}  // namespace torrent
