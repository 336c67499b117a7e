#include "shell/execute_script.h"

#include <QPointer>
#include <QWebEnginePage>

#include "shell/quitting.h"

namespace shell {

void ExecuteScript(QWebEnginePage* browser, const QString& code) {
  if (browser == nullptr || g_quitting) return;
  // The page may be gone by the time the queued call runs.
  QPointer<QWebEnginePage> page(browser);
  QMetaObject::invokeMethod(
      browser,
      [page, code] {
        if (page && !g_quitting) page->runJavaScript(code);
      },
      Qt::QueuedConnection);
}

}  // namespace shell
