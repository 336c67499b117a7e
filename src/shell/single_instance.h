#pragma once

#include <string_view>

#include <QString>

namespace shell {

// What a second start sends to the primary instance, one line per connection.
inline constexpr char kRaiseRequest[] = "raise";
inline constexpr char kQuickRunRequest[] = "quick-run";

// The primary instance's local socket: named after the main window's class, in the user's
// runtime directory, so there is one per user session.
[[nodiscard]] QString InstanceServerName();

// Whether the raw command line asks for a quick run: "quick-run" or else "fast" anywhere in it,
// case-sensitive (so --quick-run, /fast and longer words holding them count).
[[nodiscard]] bool AsksForQuickRun(std::string_view raw_command_line);

// True when a primary instance runs; it has then been asked to quick-run (`quick`) or to
// restore and raise its window. False when this process is the first.
[[nodiscard]] bool FindPrimaryInstance(bool quick);

}  // namespace shell
