#pragma once

#include <functional>

namespace shell {

// Turns quick-run requests into page notifications, one per wake-up: requests that arrive while
// the page has not yet handled the last notification merge into it.
class QuickRunWatcher {
 public:
  // `notify` tells the page and calls `handled` once the page has run it. It returns false when
  // there is nobody to tell; the request is then used up.
  using Notify = std::function<bool(std::function<void()> handled)>;

  explicit QuickRunWatcher(Notify notify);

  void Signal();

 private:
  Notify notify_;
  bool pending_ = false;  // UI thread
};

}  // namespace shell
