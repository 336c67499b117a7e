#pragma once

#include <QString>

class QWebEnginePage;

namespace shell {

// Runs `code` in the main frame of `browser`; does nothing without a browser. Callable from any
// thread: the script is queued to the UI thread, which owns the page. Nothing runs once the
// program is quitting.
void ExecuteScript(QWebEnginePage* browser, const QString& code);

}  // namespace shell
