#pragma once

#include <QCoreApplication>
#include <QThread>
#include <cassert>

namespace common {

// Debug builds stop where code that owns the window, the page or the bridge's state runs on
// another thread than the one of the application object.
inline void AssertUiThread() {
  assert(QCoreApplication::instance() == nullptr ||
         QThread::currentThread() == QCoreApplication::instance()->thread());
}

}  // namespace common
