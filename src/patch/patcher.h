#pragma once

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
  // The number of items of the open archive.
  [[nodiscard]] virtual int count() const = 0;
};

}  // namespace patch
