#pragma once

#include "shell/core/game_root.h"

namespace patch {

// Owns one file descriptor; -1 means none.
using FileHandle = shell::UniqueFd;

}  // namespace patch
