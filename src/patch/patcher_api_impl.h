#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bridge/api_table.h"
#include "core/thread_check.h"
#include "patch/patcher.h"

namespace patch {

// launcher.patch: one patch archive at a time, applied item by item from the background thread;
// and the opening of a pre-loaded encrypted file once its key came.
class PatcherAPI_Impl final : public bridge::api_base<PatcherAPI_Impl, bridge::ComponentAPI> {
 public:
  static const std::string_view kFragment;
  static std::span<const bridge::Entry<PatcherAPI_Impl>> Table();

  // Items are applied below `root_dir`, where the archive's name is looked up too.
  explicit PatcherAPI_Impl(std::string root_dir);

 private:
  std::int32_t Open(const std::u16string& file_name);
  void Close();
  void Process(std::int32_t index);
  std::u16string Name(std::int32_t index);
  double SpaceNeed();
  void Decrypt(const std::u16string& source, const std::u16string& target,
               const std::u16string& key);

  Patcher& Held();

  const std::string root_dir_;
  std::shared_ptr<Patcher> patcher_;  // background thread only
  core::OneThread worker_;            // debug builds: every handler runs on the background thread
};

}  // namespace patch
