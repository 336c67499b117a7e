#include "shell/life_span_handler.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QWidget>

#include "shell/quitting.h"

namespace shell {

void LifeSpanHandler::OnAfterCreated(QWidget* browser_view) {
  ++browser_count_;
  QObject::connect(browser_view, &QObject::destroyed, [this] { OnBeforeClose(); });
}

void LifeSpanHandler::OnBeforeClose() {
  --browser_count_;
  if (browser_count_ <= 0 && !g_quitting) QCoreApplication::quit();
}

void LifeSpanHandler::OpenInUserBrowser(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace shell
