#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A fresh directory /tmp/kelm-<purpose>-XXXXXX, removed with everything in it when the object
// goes; kept when KELM_KEEP_TEST_DIRS is set, for a look at what a failed test left.
class TempDir {
 public:
  explicit TempDir(std::string_view purpose = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
