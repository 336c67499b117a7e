#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkpatch {

// A BSDIFF40 patch from `old_data` to `new_data`: the classic suffix-array matcher (suffixes
// sorted by libdivsufsort) with bzip2-compressed control, diff and extra blocks.
std::vector<std::uint8_t> MakeBsdiff(std::span<const std::uint8_t> old_data,
                                     std::span<const std::uint8_t> new_data);

// Appends the CRC-32 trailer: for mode 1 the old file's, for mode 2 the new file's, then the
// old file's.
void AppendCrcTrailer(std::vector<std::uint8_t>& patch, std::span<const std::uint8_t> old_data,
                      std::span<const std::uint8_t> new_data, int mode);

// One bzip2 stream (block size 900k) holding `data`.
std::vector<std::uint8_t> Bzip2(std::span<const std::uint8_t> data);

// The 8-byte signed-magnitude form BSDIFF40 uses for lengths and offsets.
void PutOffset(std::vector<std::uint8_t>& out, std::int64_t value);

}  // namespace mkpatch
