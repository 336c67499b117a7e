/*
 * Thread-identity checks that use Linux thread ids.
 */
#include "core/thread_check.h"

#include <unistd.h>

namespace core {

bool OnUiThread() { return gettid() == getpid(); }

bool OneThread::Check() const {
  const pid_t self = gettid();
  pid_t expected = 0;
  // A failed exchange loads the owner's id into expected, so later callers just compare against
  // it.
  return owner_.compare_exchange_strong(expected, self) || expected == self;
}

}  // namespace core
