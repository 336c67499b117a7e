/*
 * Works out how much disk space a set of file writes needs and how much a volume still has.
 * WholeBlocks rounds lengths to the allocation unit. StillToAllocate and PeakOfReplacements sum
 * rounded FileSpace lengths for writes done in place and for replacements renamed over the old
 * file. SpaceBelow and AllocatedBelow read the volume and a single file through GameRoot.
 */
#include "core/disk_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace core {

std::uint64_t WholeBlocks(std::uint64_t size, std::uint64_t block) {
  // For example, size 5000 with a block of 4096 gives 8192, and size 0 gives 0.
  if (block == 0) return size;
  return (size + block - 1) / block * block;
}

std::uint64_t StillToAllocate(std::span<const FileSpace> files, std::uint64_t block) {
  std::uint64_t need = 0;
  for (const FileSpace& f : files) {
    const std::uint64_t wanted = WholeBlocks(f.size, block);
    // A file that already holds its final blocks adds nothing, and the space a shrinking file
    // would free is not subtracted.
    if (wanted > f.allocated) need += wanted - f.allocated;
  }
  return need;
}

std::uint64_t PeakOfReplacements(std::span<const FileSpace> steps, std::uint64_t block) {
  // Signed: deletions take the running total below the start.
  std::int64_t running = 0;
  std::int64_t peak = 0;
  for (const FileSpace& s : steps) {
    const auto written = static_cast<std::int64_t>(WholeBlocks(s.size, block));
    // The new file is complete while the old one still exists.
    peak = std::max(peak, running + written);
    running += written - static_cast<std::int64_t>(s.allocated);
  }
  return static_cast<std::uint64_t>(peak);
}

Outcome SpaceBelow(const GameRoot& root, std::string_view name, VolumeSpace& space) {
  std::string folded;
  if (const Refusal refusal = FoldName(name, true, folded); refusal != Refusal::none)
    return {refusal, 0};
  // The nearest part of the name that exists tells the file system the data will land on.
  for (;;) {
    UniqueFd fd;
    const Outcome opened = root.Open(folded, {}, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, fd);
    if (opened.refusal != Refusal::none) return opened;
    if (fd.valid()) {
      struct statvfs vfs {};
      if (fstatvfs(fd.get(), &vfs) != 0) return {Refusal::none, errno};
      space.block = vfs.f_frsize;
      // f_bavail counts the blocks free to unprivileged writers, in units of f_frsize.
      space.available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      return {};
    }
    // Any error other than ENOENT ends the search. On ENOENT the last path part is cut, so a/b/c
    // is tried as a/b, then a, then the empty name.
    if (opened.error != ENOENT || folded.empty()) return opened;
    const std::size_t slash = folded.rfind('/');
    folded.resize(slash == std::string::npos ? 0 : slash);
  }
}

std::uint64_t AllocatedBelow(const GameRoot& root, std::string_view name) {
  UniqueFd fd;
  if (!root.Open(name, {.allow_root = false}, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, fd).ok())
    return 0;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks counts 512-byte units, so this is the space the file occupies rather than its
  // length; anything that is not a regular file counts as 0.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace core
