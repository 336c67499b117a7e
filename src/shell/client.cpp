#include "shell/client.h"

#include <QUrl>
#include <QWidget>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include "common/config.h"
#include "common/ui_thread.h"
#include "core/resources.h"

namespace shell {
namespace {

// Chromium's code for a load cancelled by another navigation: not a failure of the page.
constexpr int kErrAborted = -3;
constexpr char kBadStatusText[] = "Сервер вернул неправильный статус";
constexpr int kSplashDelayAfterLoadMs = 1000;

// Cleared by the first load end that tells the page of a quick run. UI thread.
bool g_first_load_pending = true;

}  // namespace

void LoadErrorPage(QWebEnginePage* page, const QByteArray& url, const QByteArray& error,
                   int code) {
  const std::string html = core::FillErrorPage(core::ResourceToString("error.html"), url.toStdString(),
                                         error.toStdString(), code);
  page->setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())),
                QUrl(QString::fromLatin1(kErrorPageUrl)));
}

Client::Client(QWebEnginePage* page, const BrowserHost& host)
    : QObject(page), page_(page), host_(host) {
  connect(page_, &QWebEnginePage::loadingChanged, this, &Client::OnLoadingChanged);
  connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
    if (QWidget* window = host_.main_window ? host_.main_window() : nullptr) {
      window->setWindowTitle(title);
    }
  });
}

void Client::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  common::AssertUiThread();
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
  // The error page itself is never replaced, whatever the engine says of it: no loop.
  if (info.url() == QUrl(QString::fromLatin1(kErrorPageUrl))) {
    OnLoadEnd(200);
    return;
  }
  // An answer from a server carries its status here, success or not.
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
    OnLoadEnd(info.errorCode());
    return;
  }
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
    OnLoadEnd(200);
    return;
  }
  emit loadEnded(0);
  const int code = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus ? kErrAborted
                                                                              : info.errorCode();
  OnLoadError(code, info.errorString(), info.url().toString(QUrl::FullyEncoded));
}

void Client::OnLoadEnd(int http_status) {
  if (host_.hide_splash) host_.hide_splash(kSplashDelayAfterLoadMs);
  if (g_first_load_pending && common::GlobalCommandLine().HasSwitch("quick-run")) {
    g_first_load_pending = false;
    if (host_.page_event) host_.page_event(QStringLiteral("launcher.on_quick_run(2);"));
  }
  emit loadEnded(http_status);
  if (http_status != 200) LoadErrorPage(page_, QByteArray(), kBadStatusText, http_status);
}

void Client::OnLoadError(int code, const QString& text, const QString& url) {
  if (code == kErrAborted) return;
  // An empty embedded file is refused by the scheme handler; name it as such.
  const bool missing_resource = code == -6 && url.startsWith(QStringLiteral("launcher:"));
  LoadErrorPage(page_, url.toUtf8(),
                missing_resource ? QByteArray("Resource not found") : text.toUtf8(), code);
}

}  // namespace shell

