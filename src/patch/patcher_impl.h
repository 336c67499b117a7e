#pragma once

#include "core/game_root.h"
#include "patch/error.h"
#include "patch/patcher.h"
#include "patch/zip_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace patch {

class ItemSource;

// The patcher over a ZIP archive whose items are applied below one game root directory.
class PatcherImpl final : public Patcher {
 public:
  explicit PatcherImpl(std::string root_dir);

  int open(const std::string& path) override;
  void process(int index) override;
  std::string name(int index) override;
  int count() const override;
  std::uint64_t space_need() override;

  // The same steps without exceptions: nullptr on success or the failed step's tag, with its
  // error code in `ec`.
  Tag TryOpen(const std::string& path, ErrorCode& ec);
  Tag TryProcess(int index, ErrorCode& ec);
  Tag TrySpaceNeed(std::uint64_t& need, ErrorCode& ec);

 private:
  // Produces the file of item `index` by its kind.
  Tag WriteItem(int index, std::string_view extension, std::string_view target, ErrorCode& ec);
  Tag WriteFile(std::string_view kind, std::string_view target, ItemSource& data, ErrorCode& ec);
  void CheckIndex(int index) const;
  // The length of the file item `index` writes; a tag when its data cannot say.
  Tag OutputSize(int index, std::string_view extension, std::uint64_t& size, ErrorCode& ec);

  core::GameRoot root_;
  ZipReader zip_;
  bool open_ = false;
  // The current item's data; reused from item to item.
  std::vector<std::uint8_t> item_buffer_;
};

}  // namespace patch
