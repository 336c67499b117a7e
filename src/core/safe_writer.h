#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/game_root.h"

namespace core {

// A file written under a short temporary name beside its target and renamed over the target
// only when complete: readers and a later start see the old contents or the new ones, never a
// torn file, and a failed write leaves the old file as it was. The temporary file is created
// exclusively and never through a link; the data and then the folder are flushed to disk around
// the rename; the file keeps the target's permission bits. Unless committed, the temporary file
// is removed again. Errors are errno values.
class SafeWriter {
 public:
  // `sync` flushes a descriptor to disk (fsync(2)); tests put a failing one in its place.
  explicit SafeWriter(int (*sync)(int) = nullptr);
  ~SafeWriter();

  SafeWriter(const SafeWriter&) = delete;
  SafeWriter& operator=(const SafeWriter&) = delete;

  // Creates the temporary file beside `leaf` in the folder `dir` (taken over). An existing
  // target lends its permission bits, a new file gets `mode`.
  [[nodiscard]] int Open(UniqueFd dir, std::string leaf, mode_t mode = 0644);
  // Opens for `name` below `root`: the folder by the one root rule, then as above.
  [[nodiscard]] Outcome Open(const GameRoot& root, std::string_view name, NameRules rules,
                             mode_t mode = 0644);
  // Appends every byte.
  [[nodiscard]] int Write(const void* data, std::size_t size);
  // Flushes the data, renames the temporary file over the target, flushes the folder. On
  // failure the temporary file is gone and the target is as it was.
  [[nodiscard]] int Commit();
  // Removes the temporary file; the target stays as it was.
  void Abandon();

  [[nodiscard]] const std::string& temp_name() const { return temp_; }

 private:
  int (*sync_)(int);
  UniqueFd dir_;
  UniqueFd file_;
  std::string leaf_;
  std::string temp_;  // empty while no temporary file exists
};

// Removes the temporary files that writers of processes no longer running left below `dir`
// (a run killed in the middle of a write), without following links. Returns how many went.
int RemoveStaleTemporaries(const std::string& dir);

}  // namespace core
