#pragma once

#include <QObject>
#include <QString>

#include "shell/browser_host.h"

class QWebEnginePage;
class QWebEngineLoadingInfo;

namespace shell {

// The URL under which the error page is shown.
inline constexpr char kErrorPageUrl[] = "launcher://error.html";

// Loads the error page into `page` with its slots filled (see FillErrorPage).
void LoadErrorPage(QWebEnginePage* page, const QByteArray& url, const QByteArray& error, int code);

// Serves one browser page (the main one, a popup or DevTools): a failed load, or an answer with an
// HTTP status other than 200, is replaced by the error page; every load end lets the splash go a
// second later; the first load end of the process tells a page started with "quick-run"; the
// page title becomes the main window's caption. Lives as long as the page (parented to it).
class Client final : public QObject {
  Q_OBJECT

 public:
  // `host` outlives every page.
  Client(QWebEnginePage* page, const BrowserHost& host);

 signals:
  // A load of the page ended, successfully or not, with this HTTP status (0 when none).
  void loadEnded(int http_status);

 private:
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void OnLoadEnd(int http_status);
  void OnLoadError(int code, const QString& text, const QString& url);

  QWebEnginePage* page_;  // UI thread; owns this object
  const BrowserHost& host_;
};

}  // namespace shell
