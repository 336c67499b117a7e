#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Asks `done` every `step` until it holds or `limit` has passed; whether it held. It is asked
// once more at the deadline, so a slow machine fails only when the condition really never came.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace test_support
