#pragma once

#include <memory>

#include <QPointer>
#include <QWebEnginePage>

namespace bridge {
class BrowserAPI;
}
namespace window {
class MainWindow;
}

// The root of the script bridge; null when no bridge is built in. Released during shutdown.
extern std::shared_ptr<bridge::BrowserAPI> g_browser_api;
// Owner of the main window (primary instance only). Released during shutdown.
extern std::shared_ptr<window::MainWindow> g_main_window;
// The main browser, set once it exists; never cleared.
extern QPointer<QWebEnginePage> g_browser;
