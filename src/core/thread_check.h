#pragma once

#include <sys/types.h>

#include <atomic>

namespace core {

// Where code runs, for debug-build assertions at the top of the handlers that depend on it:
// assert(core::OnUiThread()) and the like. Release builds compile the assertions out.

// Whether the caller is the process's first thread, the one that runs the UI.
[[nodiscard]] bool OnUiThread();

// Binds to the first thread that asks and answers, from then on, whether the caller is that
// thread: for state that one worker owns (the background thread's components).
class OneThread {
 public:
  [[nodiscard]] bool Check() const;

 private:
  mutable std::atomic<pid_t> owner_{0};
};

}  // namespace core
