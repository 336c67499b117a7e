// kelm-launcher: wires the shell, the window and the bridge together.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "api/create_browser_api.h"
#include "shell/client.h"
#include "shell/command_line.h"
#include "shell/config.h"
#include "shell/file_moving_aside.h"
#include "shell/quitting.h"
#include "shell/scheme_handler.h"
#include "window/main_window_impl.h"

int main(int argc, char* argv[]) {
  // Copied before Qt takes its own options out of argv.
  const shell::CommandLine command_line(std::vector<std::string>(argv + 1, argv + argc));

  // Chromium's sandbox cannot run as root; a normal user always keeps it.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

  shell::RegisterLauncherScheme();
  QApplication app(argc, argv);

  shell::CleanSideFolder();

  const QString data_dir = shell::DataDirectory();
  QDir().mkpath(data_dir);
  QWebEngineProfile profile(QStringLiteral("kelm"));
  profile.setPersistentStoragePath(data_dir);
  profile.setCachePath(data_dir + "/cache");
  profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  shell::SchemeHandler scheme_handler;
  profile.installUrlSchemeHandler(shell::kLauncherScheme, &scheme_handler);
  // Failed loads show our own error page, never the engine's.
  profile.settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  // The embedded pages ask the portal for updates and news, and show its pictures.
  profile.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);

  window::MainWindowImpl main_window;
  auto* view = new QWebEngineView;
  auto* page = new QWebEnginePage(&profile, view);
  view->setPage(page);
  new shell::Client(page);
  QObject::connect(page, &QWebEnginePage::titleChanged,
                   [&main_window](const QString& title) { main_window.SetTitle(title); });
  main_window.SetBrowserView(view);

  std::shared_ptr<bridge::BrowserAPI> browser_api = api::CreateBrowserAPI();
  browser_api->OnBrowserCreated(page);
  main_window.Show();

  QString start_url = QString::fromStdString(command_line.SwitchValue("url").value_or(""));
  if (start_url.isEmpty()) start_url = shell::LoadStartUrl();
  page->load(QUrl(start_url));

  const int code = app.exec();
  g_quitting.exchange(true);
  browser_api->Shutdown();
  // The page must go before its profile.
  delete main_window.Widget()->findChild<QWebEngineView*>();
  return code;
}
