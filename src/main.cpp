// kelm-launcher: wires the shell, the window and the bridge together.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <optional>

#include "api/client_watcher.h"
#include "api/create_browser_api.h"
#include "bridge/browser_api.h"
#include "bridge/call_gate.h"
#include "common/config.h"
#include "core/command_line.h"
#include "core/engine_log.h"
#include "core/engine_switches.h"
#include "core/file_moving_aside.h"
#include "core/quitting.h"
#include "core/restart.h"
#include "shell/browser_host.h"
#include "shell/browser_process_handler.h"
#include "shell/gl_share_context.h"
#include "shell/globals.h"
#include "shell/instance_server.h"
#include "shell/quick_run_watcher.h"
#include "shell/scheme_handler.h"
#include "shell/session_end.h"
#include "shell/single_instance.h"
#include "window/main_window_impl.h"

int main(int argc, char* argv[]) {
  // A game client's watcher is this executable too; it never becomes a launcher.
  if (const std::optional<int> watcher = api::RunClientWatcher(argc, argv)) return *watcher;

  // Copied before Qt takes its own options out of argv.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const core::CommandLine command_line(args);

  // Chromium's sandbox cannot run as root; a normal user always keeps it.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

  std::vector<std::string> engine_args = core::EngineArguments(argv[0], args);
  std::vector<char*> engine_argv;
  for (std::string& arg : engine_args) engine_argv.push_back(arg.data());
  engine_argv.push_back(nullptr);
  int engine_argc = static_cast<int>(engine_args.size());

  // Qt keeps compiled shaders in the user's cache folder; the launcher keeps nothing outside its
  // installation, and compiling its few shaders at start costs little.
  QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
  shell::RegisterLauncherScheme();
  // Made real once the splash is on screen.
  shell::GlShareContext gl_share_context;
  auto app = std::make_unique<QApplication>(engine_argc, engine_argv.data());
  // Docks and menus match the window to its desktop entry by these: the X11 class and the
  // Wayland application id.
  QApplication::setApplicationName(QStringLiteral("kelm-launcher"));
  QApplication::setDesktopFileName(QStringLiteral("games.kelm.launcher"));
  // The program ends with the main window or the last browser, not with the last visible window.
  app->setQuitOnLastWindowClosed(false);
  const bool quick = shell::AsksForQuickRun(command_line.Raw());
  if (shell::FindPrimaryInstance(quick)) return 0;
  auto instance_server = std::make_unique<shell::InstanceServer>();
  if (instance_server->Listen() == shell::InstanceServer::ListenResult::kOtherInstance) {
    (void)shell::FindPrimaryInstance(quick);
    return 0;
  }
  shell::QuickRunWatcher quick_run_watcher([](std::function<void()> handled) {
    if (!g_browser_api || g_quitting) return false;
    return g_browser_api->PageEvent(u"launcher.on_quick_run(1);", std::move(handled));
  });
  QObject::connect(instance_server.get(), &shell::InstanceServer::quickRunRequested,
                   [&quick_run_watcher] { quick_run_watcher.Signal(); });
  QObject::connect(instance_server.get(), &shell::InstanceServer::raiseRequested, [] {
    if (!g_main_window) return;
    QWidget* window = g_main_window->GetHWND();
    window->showNormal();
    window->raise();
    window->activateWindow();
  });

  // Ending the session ends the launcher the way closing its window does.
  auto session_end = std::make_unique<shell::SessionEndWatcher>([] {
    if (g_main_window) {
      g_main_window->Close();
    } else {
      QCoreApplication::quit();
    }
  });

  core::SaveRestartCommandLine(args);

  // The window with its splash is up before the engine starts; the bridge drives it.
  auto* main_window = new window::MainWindowImpl();
  g_main_window.reset(main_window);
  g_browser_api = api::CreateBrowserAPI(*g_main_window);

  shell::BrowserHost host;
  host.browser_created = [](QWidget* view, QWebEnginePage* page) {
    g_main_window->SetBrowserHWND(view);
    g_browser_api->OnBrowserCreated(page);
    g_browser = page;
  };
  host.main_window = [] { return g_main_window ? g_main_window->GetHWND() : nullptr; };
  host.close_main_window = [] {
    if (g_main_window) g_main_window->Close();
  };
  host.hide_splash = [](int delay_ms) {
    if (g_main_window) g_main_window->HideSplash(delay_ms);
  };
  host.page_event = [](const QString& script) {
    if (g_browser_api) g_browser_api->PageEvent(script.toStdU16String(), nullptr);
  };
  auto browser_process = std::make_unique<shell::BrowserProcessHandler>(
      QString::fromStdString(bridge::OriginOf(common::StartUrl().toStdString())), std::move(host));
  // The rest waits until the splash is on screen.
  std::unique_ptr<core::EngineLog> engine_log;
  main_window->AfterFirstFrame([&engine_log, &browser_process, &gl_share_context] {
    if (g_quitting) return;
    gl_share_context.Create();
    core::CleanSideFolder();
    const QString data_dir = common::DataDirectory();
    QDir().mkpath(data_dir);
    engine_log = std::make_unique<core::EngineLog>((data_dir + "/debug.log").toStdString());
    browser_process->OnContextInitialized();
  });

  app->exec();

  // Shutdown, in this order.
  g_quitting.exchange(true);
  if (g_browser_api) g_browser_api->Shutdown();
  browser_process.reset();
  g_browser_api.reset();
  g_main_window.reset();
  instance_server.reset();
  // Signals from here on find nothing to do and leave the rest of the shutdown alone.
  session_end.reset();
  app.reset();  // the engine and its helper processes end with the application object
  engine_log.reset();
  core::RunRestartCommand();
  return 0;
}
