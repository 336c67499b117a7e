#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bridge/completion.h"

namespace bridge::testing {

// Records the scripts it is asked to run, and for which document.
class FakeBrowser final : public Browser {
 public:
  using Browser::ExecuteScript;
  void ExecuteScript(std::u16string script, const DocumentKey& document) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    documents_.push_back(document);
  }
  std::vector<DocumentKey> Documents() {
    std::lock_guard lock(mutex_);
    return documents_;
  }
  std::vector<std::u16string> Scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> scripts_;
  std::vector<DocumentKey> documents_;
};

}  // namespace bridge::testing
