#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mkpatch {

// One entry of a patch archive, in the order the launcher will process it.
struct PatchItem {
  std::string name;  // relative, forward slashes, with the kind's extension or marker
  std::vector<std::uint8_t> data;
  // For file items: the new file's st_mode, so that execute bits reach the installation; 0 for
  // removals and directories.
  std::uint32_t mode = 0;
};

// What turns an old installation tree into a new one: removals first (files, then directories
// deepest first, each already empty by then), then new empty directories, then each new file
// as "lzma2_p" and each changed file (content or execute bits) as "bsdiff_crc2" or, when that is
// smaller, "lzma2_p".
// Throws std::runtime_error for what a patch cannot carry (links, special files).
std::vector<PatchItem> DiffTrees(const std::filesystem::path& old_root,
                                 const std::filesystem::path& new_root);

// Writes the items as a patch archive (stored entries).
void WritePatch(const std::filesystem::path& archive, const std::vector<PatchItem>& items);

// Copies `old_root` to a scratch directory, applies `archive` there with the launcher's
// patcher and compares the result (content and execute bits) with `new_root`. Returns an empty text
// when they match, else what differs.
std::string VerifyPatch(const std::filesystem::path& archive, const std::filesystem::path& old_root,
                        const std::filesystem::path& new_root);

}  // namespace mkpatch
