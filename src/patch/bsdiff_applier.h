#pragma once

#include "core/game_root.h"
#include "patch/error.h"

#include <cstdint>
#include <span>
#include <string>

namespace patch {

// Applies one BSDIFF40 item to a file in place. Mode 0 checks nothing, mode 1 the old file's
// CRC-32 (the item's last 4 bytes), mode 2 also the new content's (the 4 bytes before them).
// The new content goes to a temporary file beside the target and replaces it only when it is
// complete and checked; every failure leaves the target as it was.
class BsdiffApplier {
 public:
  // The target `name` below `root`, never the root itself.
  static Tag Apply(const core::GameRoot& root, std::string_view name,
                   std::span<const std::uint8_t> item, int mode, ErrorCode& ec);
  // The file at `target`, in the folder that holds it.
  static Tag Apply(const std::string& target, std::span<const std::uint8_t> item, int mode,
                   ErrorCode& ec);
  // The length of the file the item makes, as its header records it; "bsdiff.header" for an
  // item too short or with a negative length.
  static Tag NewSize(std::span<const std::uint8_t> item, std::uint64_t& size);
};

}  // namespace patch
