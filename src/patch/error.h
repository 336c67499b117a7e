#pragma once

#include <cerrno>
#include <system_error>

namespace patch {

// An integer value with its category: "system" (errno values), "generic", or "bz2".
using ErrorCode = std::error_code;

// Every step below the patcher's public operations returns nullptr on success or a constant
// text naming the step that failed, with the reason in its ErrorCode out-parameter.
using Tag = const char*;

// The value every malformed archive, stream or patch reports, kept from the Windows original.
inline constexpr int kBadFormat = 11;

[[nodiscard]] inline ErrorCode FormatError() { return {kBadFormat, std::system_category()}; }
[[nodiscard]] inline ErrorCode NoError() { return {0, std::system_category()}; }
// The errno of the call that just failed.
[[nodiscard]] inline ErrorCode LastError() { return {errno, std::system_category()}; }

}  // namespace patch
