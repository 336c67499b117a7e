/*
 * Polls `done` against a steady-clock deadline, sleeping `step` between tries; past the deadline,
 * one last call decides.
 */
#include "support/wait.h"

#include <thread>

namespace test_support {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace test_support
