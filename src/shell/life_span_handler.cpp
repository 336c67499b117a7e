/*
 * Counts live browser views and quits the application when the last one is destroyed. It also
 * decides which popup addresses may go to the desktop's browser.
 */
#include "shell/life_span_handler.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QWidget>

#include "core/quitting.h"

namespace shell {

void LifeSpanHandler::OnAfterCreated(QWidget* browser_view) {
  ++browser_count_;
  // No context object is given, so this handler must outlive every view it counts.
  QObject::connect(browser_view, &QObject::destroyed, [this] { OnBeforeClose(); });
}

void LifeSpanHandler::OnBeforeClose() {
  --browser_count_;
  // During shutdown, views closing do not ask for a second quit.
  if (browser_count_ <= 0 && !g_quitting) QCoreApplication::quit();
}

void LifeSpanHandler::OpenInUserBrowser(const QUrl& url) { QDesktopServices::openUrl(url); }

bool LifeSpanHandler::MayOpenInUserBrowser(const QUrl& url, bool user_gesture,
                                           const QString& opener_origin,
                                           const QString& trusted_origin) {
  // Anything else would hand the desktop a file, a share or a program to open.
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
      scheme != QLatin1String("mailto")) {
    return false;
  }
  if (user_gesture) return true;
  // Without a gesture, "launcher:" pages always pass. An empty trusted origin lets nothing else
  // through.
  return opener_origin == QLatin1String("launcher:") ||
         (!trusted_origin.isEmpty() && opener_origin == trusted_origin);
}

}  // namespace shell
