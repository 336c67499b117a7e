#pragma once

#include <cerrno>
#include "core/game_root.h"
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

// The tag of an item name the root rule refused; nullptr for none.
[[nodiscard]] inline Tag RefusalTag(core::Refusal refusal) {
  switch (refusal) {
    case core::Refusal::none: return nullptr;
    case core::Refusal::absolute: return "name.absolute";
    case core::Refusal::outside: return "name.outside";
    case core::Refusal::link: return "name.symlink";
    case core::Refusal::nul: return "name.nul";
  }
  return "name.outside";
}

// `failed` with the errno value `error` in `ec`; nullptr for no error.
[[nodiscard]] inline Tag ErrnoTag(int error, Tag failed, ErrorCode& ec) {
  if (error == 0) return nullptr;
  ec = {error, std::system_category()};
  return failed;
}

// Tags for an Outcome of the root rule: its refusal's tag, or `failed` with the error in `ec`.
[[nodiscard]] inline Tag OutcomeTag(const core::Outcome& outcome, Tag failed, ErrorCode& ec) {
  if (outcome.refusal != core::Refusal::none) return RefusalTag(outcome.refusal);
  return ErrnoTag(outcome.error, failed, ec);
}

}  // namespace patch
