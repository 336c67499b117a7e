#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "shell/browser_host.h"
#include "shell/context_menu_handler.h"
#include "shell/life_span_handler.h"

class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace shell {

class SchemeHandler;

// The browser side of the engine: the profile under the data directory, the launcher scheme, the
// main browser inside the main window, popups and DevTools windows. UI thread.
class BrowserProcessHandler final : public QObject {
  Q_OBJECT

 public:
  // `trusted_origin`: that of the start page (empty when it has none); frames of that origin and
  // the launcher's own pages may send addresses to the user's browser without a click.
  explicit BrowserProcessHandler(QString trusted_origin, BrowserHost host);
  ~BrowserProcessHandler() override;

  // Creates the main browser, hands it to the host (window and bridge) and loads the start URL:
  // the "url" switch, or kelm.ini when it is absent or empty.
  void OnContextInitialized();

  // Closes every browser and releases the profile: the engine's shutdown.
  void Shutdown();

 private:
  // Wires a browser's page and view: load handling, title, context menu, popups, counting.
  void SetUpBrowser(QWebEngineView* view, QWebEnginePage* page);
  void OnBeforePopup(QWebEngineNewWindowRequest& request);
  void CreatePopupWindow(QWebEnginePage* page, const QRect& requested);
  void ShowDevTools(QWebEnginePage* inspected);

  const QString trusted_origin_;
  const BrowserHost host_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<SchemeHandler> scheme_handler_;
  LifeSpanHandler life_span_;
  ContextMenuHandler context_menu_;
  std::vector<QPointer<QWidget>> browser_views_;  // every browser's view, owned by its window
};

}  // namespace shell
