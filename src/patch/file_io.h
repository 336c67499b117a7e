#pragma once

#include "patch/error.h"

#include <cstddef>
#include <cstdint>

namespace patch {

// Reads exactly `count` bytes at `offset`. On failure `ec` holds the OS error, or the value 0
// when the file ended first.
bool ReadAt(int fd, std::uint64_t offset, void* to, std::size_t count, ErrorCode& ec);

// Writes all `count` bytes; on failure `ec` holds the OS error.
bool WriteAll(int fd, const void* from, std::size_t count, ErrorCode& ec);

}  // namespace patch
