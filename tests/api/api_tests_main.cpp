#include <gtest/gtest.h>

#include <optional>

#include "api/client_watcher.h"

int main(int argc, char** argv) {
  // Clients started by the tests are watched by this very executable, as the launcher's are.
  if (const std::optional<int> watcher = api::RunClientWatcher(argc, argv)) return *watcher;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
