/*
 * Makes a directory with mkdtemp from /tmp/kelm-<purpose>-XXXXXX, throwing std::system_error with
 * that pattern on failure. It is removed recursively on destruction, with errors ignored, unless
 * KELM_KEEP_TEST_DIRS is set.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace test_support {

TempDir::TempDir(std::string_view purpose) {
  std::string pattern = "/tmp/kelm-" + std::string(purpose) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (std::getenv("KELM_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
