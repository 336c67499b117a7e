#pragma once

#include <QString>
#include <functional>

class QWebEnginePage;
class QWidget;

namespace shell {

// What the browser host asks of the program around it: the main window and the script bridge
// are reached only through these, which the program sets when it wires the parts together. Each
// may be empty. UI thread.
struct BrowserHost {
  // The main browser exists: put its view into the main window and hand its page on.
  std::function<void(QWidget* view, QWebEnginePage* page)> browser_created;
  // The main window (parent of DevTools windows), or null.
  std::function<QWidget*()> main_window;
  // Closes the main window, which ends the program.
  std::function<void()> close_main_window;
  // Lets the splash go `delay_ms` later.
  std::function<void(int delay_ms)> hide_splash;
  // Runs a page event in the main page, in order with every other script to it.
  std::function<void(const QString& script)> page_event;
};

}  // namespace shell
