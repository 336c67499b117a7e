#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/game_root.h"

namespace core {

// One file as the disk holds it now and as a step will leave it, in bytes.
struct FileSpace {
  std::uint64_t allocated = 0;  // blocks the file takes now (0 when it does not exist)
  std::uint64_t size = 0;       // its length afterwards (0 when the step removes it)
};

// `size` rounded up to whole blocks of `block` bytes (no rounding when `block` is 0).
[[nodiscard]] std::uint64_t WholeBlocks(std::uint64_t size, std::uint64_t block);

// Files written in place (the torrent's payload): what their final lengths take beyond the
// blocks they hold already.
[[nodiscard]] std::uint64_t StillToAllocate(std::span<const FileSpace> files, std::uint64_t block);

// Files replaced one after the other, each written whole beside the old one and renamed over
// it: the most the run takes at any moment beyond what the disk held at its start. A step that
// frees more than it writes lowers what the later steps need.
[[nodiscard]] std::uint64_t PeakOfReplacements(std::span<const FileSpace> steps,
                                               std::uint64_t block);

// The file system that holds a folder.
struct VolumeSpace {
  std::uint64_t available = 0;  // bytes an unprivileged writer may still take
  std::uint64_t block = 0;      // its allocation unit
};

// The file system of `name` below `root`, or of its nearest existing folder when the name does
// not exist yet.
[[nodiscard]] Outcome SpaceBelow(const GameRoot& root, std::string_view name, VolumeSpace& space);

// The blocks the file `name` below `root` takes now; 0 when it does not exist.
[[nodiscard]] std::uint64_t AllocatedBelow(const GameRoot& root, std::string_view name);

}  // namespace core
