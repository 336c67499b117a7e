#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bridge/completion.h"

namespace bridge::testing {

// Records the scripts it is asked to run.
class FakeBrowser final : public Browser {
 public:
  void ExecuteScript(std::u16string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  std::vector<std::u16string> Scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> scripts_;
};

}  // namespace bridge::testing
