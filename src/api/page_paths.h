#pragma once

#include <string>
#include <string_view>

namespace api {

// Throws boost::system::system_error with `error` (an errno value) in the system category;
// `context` names the failed step ("file_read"), nullptr gives a plain system error.
[[noreturn]] void ThrowSystemError(int error, const char* context);

// The full path of a name the page handed over, below the game root `root`. Names that would
// leave the root (absolute names, "..", links leading out) are refused with EPERM and `context`:
// nothing outside the root is ever read, written, listed, removed or started for a page.
[[nodiscard]] std::string ResolvePagePath(const std::string& root, std::u16string_view name,
                                          const char* context);

}  // namespace api
