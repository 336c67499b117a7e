#include "shell/browser_process_handler.h"

#include <iterator>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "common/config.h"
#include "common/ui_thread.h"
#include "core/quitting.h"
#include "shell/client.h"
#include "shell/popup_page.h"
#include "shell/scheme_handler.h"

namespace shell {
namespace {

constexpr char kProfileName[] = "kelm";

// Keeps the page hidden to the engine exactly while its window is off the screen (hidden in the
// tray or minimised). The view alone gets this wrong: the window manager's answers to a minimise
// and a hide in quick succession can arrive after the window has gone, and the view then shows
// its page again inside a window that is off the screen, where it would run as if in sight for
// as long as the window stays in the tray. Owned by the window.
class PageInSight final : public QObject {
 public:
  PageInSight(QWidget* window, QWebEnginePage* page) : QObject(window), window_(window), page_(page) {
    window->installEventFilter(this);
    connect(page, &QWebEnginePage::visibleChanged, this, [this](bool visible) {
      if (visible && !InSight()) page_->setVisible(false);
    });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == window_ && page_ &&
        (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange)) {
      if (page_->isVisible() != InSight()) page_->setVisible(InSight());
    }
    return false;
  }

 private:
  bool InSight() const { return window_->isVisible() && !window_->isMinimized(); }

  QWidget* window_;
  QPointer<QWebEnginePage> page_;
};
constexpr char kDevToolsTitle[] = "DevTools";
constexpr QSize kDefaultPopupSize(900, 600);
// A script world no page script runs in.
constexpr quint32 kOpenerWorld = 1;

// The portal's origin for the main frame's page, as a read-only global that exists before any
// page script runs.
QWebEngineScript PortalScript(const QString& url) {
  const QByteArray array = QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact);
  const QString literal = QString::fromUtf8(array.mid(1, array.size() - 2));
  QWebEngineScript script;
  script.setName(QStringLiteral("portal"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QStringLiteral("Object.defineProperty(window, 'KELM_PORTAL_URL', {value: %1});").arg(literal));
  return script;
}

// Points the standard data and cache folders into `dir` while it lives. The engine gives a named
// profile a folder of its own below the standard data folder (with its preferences, among them a
// per-user media identifier) as it makes the profile, before a path of ours can be set; so that
// nothing lands outside the installation, that folder is inside the data directory.
class ScopedStandardFolders {
 public:
  explicit ScopedStandardFolders(const QString& dir) {
    for (const char* name : kNames) {
      saved_.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    qputenv(kNames[0], QFile::encodeName(dir));
    qputenv(kNames[1], QFile::encodeName(dir + QStringLiteral("/cache")));
  }
  ~ScopedStandardFolders() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) qputenv(kNames[i], *saved_[i]);
      else qunsetenv(kNames[i]);
    }
  }
  ScopedStandardFolders(const ScopedStandardFolders&) = delete;
  ScopedStandardFolders& operator=(const ScopedStandardFolders&) = delete;

 private:
  static constexpr const char* kNames[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
  std::vector<std::optional<QByteArray>> saved_;
};

}  // namespace

BrowserProcessHandler::BrowserProcessHandler(QString trusted_origin, BrowserHost host)
    : trusted_origin_(std::move(trusted_origin)),
      host_(std::move(host)),
      context_menu_(common::GlobalCommandLine().HasSwitch("enable-menu"),
                    [this](QWebEnginePage* inspected) { ShowDevTools(inspected); }) {}

BrowserProcessHandler::~BrowserProcessHandler() { Shutdown(); }

void BrowserProcessHandler::OnContextInitialized() {
  common::AssertUiThread();
  const QString data_dir = common::DataDirectory();
  QDir().mkpath(data_dir);
  {
    const ScopedStandardFolders inside_data(data_dir);
    profile_ = std::make_unique<QWebEngineProfile>(QString::fromLatin1(kProfileName));
    // Storage, the profile's own folder and the cache: all in the data directory.
    profile_->setPersistentStoragePath(data_dir);
    profile_->setCachePath(data_dir + QStringLiteral("/cache"));
  }
  // Cookies with an expiry date are kept; session cookies end with the session.
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  // Failed loads show our own error page, never the engine's.
  profile_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  // The embedded pages ask the portal for updates and news, and show its pictures.
  profile_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  // The launcher page's pop-ups sound when they come, not only after a click.
  profile_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  scheme_handler_ = std::make_unique<SchemeHandler>();
  profile_->installUrlSchemeHandler(kLauncherScheme, scheme_handler_.get());

  auto* view = new QWebEngineView;
  auto* page = new QWebEnginePage(profile_.get(), view);
  view->setPage(page);
  SetUpBrowser(view, page);
  page->scripts().insert(PortalScript(common::LoadPortalUrl()));
  // The main browser closing by script closes the window, which ends the program.
  connect(page, &QWebEnginePage::windowCloseRequested, this, [this] {
    if (host_.close_main_window) host_.close_main_window();
  });

  const QString start_url = common::StartUrl();

  if (host_.browser_created) host_.browser_created(view, page);
  // By now the view sits in the launcher's window.
  new PageInSight(view->window(), page);
  // Loading last lets the bridge put its scripts in place before the first document exists.
  page->load(QUrl(start_url));
}

void BrowserProcessHandler::SetUpBrowser(QWebEngineView* view, QWebEnginePage* page) {
  new Client(page, host_);
  context_menu_.Attach(view);
  connect(page, &QWebEnginePage::newWindowRequested, this, &BrowserProcessHandler::OnBeforePopup);
  life_span_.OnAfterCreated(view);
  browser_views_.emplace_back(view);
}

void BrowserProcessHandler::OnBeforePopup(QWebEngineNewWindowRequest& request) {
  common::AssertUiThread();
  // The engine does not say which target the page named, nor which frame asked; the new window
  // tells both, its name and (until it loads anything) the origin of the frame that opened it.
  // Until they are known, the popup's page stays empty. The script world of the launcher's
  // channel sees them as they are, whatever the opener did to the new window.
  const QUrl url = request.requestedUrl();
  const QRect geometry = request.requestedGeometry();
  const bool user_gesture = request.isUserInitiated();
  auto* page = new PopupPage(profile_.get(), this);
  request.openIn(page);
  QPointer<PopupPage> guard(page);
  page->runJavaScript(
      QStringLiteral("[window.name, self.origin]"), kOpenerWorld,
      [this, guard, url, geometry, user_gesture](const QVariant& seen) {
        if (!guard || g_quitting) return;
        const QVariantList values = seen.toList();
        const QString name = values.value(0).toString();
        if (name.isEmpty()) {
          if (LifeSpanHandler::MayOpenInUserBrowser(url, user_gesture, values.value(1).toString(),
                                                    trusted_origin_)) {
            LifeSpanHandler::OpenInUserBrowser(url);
          }
          guard->deleteLater();
          return;
        }
        guard->Release();
        CreatePopupWindow(guard, geometry);
        guard->load(url);
      });
}

void BrowserProcessHandler::CreatePopupWindow(QWebEnginePage* page, const QRect& requested) {
  auto* view = new QWebEngineView;
  view->setAttribute(Qt::WA_DeleteOnClose);
  page->setParent(view);
  view->setPage(page);
  SetUpBrowser(view, page);
  connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
  view->resize(requested.size().isEmpty() ? kDefaultPopupSize : requested.size());
  if (!requested.isEmpty() && !requested.topLeft().isNull()) view->move(requested.topLeft());
  view->show();
}

void BrowserProcessHandler::ShowDevTools(QWebEnginePage* inspected) {
  if (QWebEnginePage* open = inspected->devToolsPage()) {
    if (QWebEngineView* open_view = QWebEngineView::forPage(open)) {
      QWidget* window = open_view->window();
      window->raise();
      window->activateWindow();
      return;
    }
  }
  QWidget* parent = host_.main_window ? host_.main_window() : nullptr;
  auto* view = new QWebEngineView(parent);
  view->setWindowFlags(Qt::Window);
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(QString::fromLatin1(kDevToolsTitle));
  auto* page = new QWebEnginePage(profile_.get(), view);
  view->setPage(page);
  SetUpBrowser(view, page);
  inspected->setDevToolsPage(page);
  view->resize(kDefaultPopupSize);
  view->show();
}

void BrowserProcessHandler::Shutdown() {
  // Pages go before their profile.
  for (QPointer<QWidget>& view : browser_views_) delete view.data();
  browser_views_.clear();
  // Popups still waiting for their name are children of this object.
  for (PopupPage* page : findChildren<PopupPage*>(Qt::FindDirectChildrenOnly)) delete page;
  scheme_handler_.reset();
  profile_.reset();
}

}  // namespace shell
