/*
 * One notification stays outstanding until handled; a failed notify clears pending again.
 */
#include "shell/quick_run_watcher.h"

namespace shell {

QuickRunWatcher::QuickRunWatcher(Notify notify) : notify_(std::move(notify)) {}

void QuickRunWatcher::Signal() {
  if (pending_) return;
  pending_ = true;
  if (!notify_([this] { pending_ = false; })) pending_ = false;
}

}  // namespace shell
