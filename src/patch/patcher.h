#pragma once

#include <cstdint>
#include <string>

namespace patch {

// One open patch archive, driven by the patch component from its background thread: open, then
// process and name items by index, then drop the object to close the archive. Failures are
// thrown: std::system_error whose what() starts with the failed step's tag and whose code()
// is that step's error code; std::out_of_range("file index") for a bad index; std::logic_error
// for an operation on a patcher that is not open.
class Patcher {
 public:
  virtual ~Patcher() = default;

  // Opens the archive at `path`; returns the number of items. Called once per object.
  virtual int open(const std::string& path) = 0;
  // Applies item `index` to the game root.
  virtual void process(int index) = 0;
  // Item `index`'s name as stored in the archive (either separator, unchanged), UTF-8.
  [[nodiscard]] virtual std::string name(int index) = 0;
  // The most disk space applying every item in order takes at any moment beyond what the game
  // root's files take now: each new file is written whole beside the file it replaces, removed
  // files give their space back. Items that would fail add nothing.
  [[nodiscard]] virtual std::uint64_t space_need() = 0;
  // The number of items of the open archive.
  [[nodiscard]] virtual int count() const = 0;
};

}  // namespace patch
