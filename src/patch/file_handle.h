#pragma once

#include "core/game_root.h"

namespace patch {

// Owns one file descriptor; -1 means none.
using FileHandle = core::UniqueFd;

}  // namespace patch
