/*
 * Defines the process-wide bridge, main window and main browser handles.
 */
#include "shell/globals.h"

#include "bridge/browser_api.h"
#include "window/main_window.h"

std::shared_ptr<bridge::BrowserAPI> g_browser_api;
std::shared_ptr<window::MainWindow> g_main_window;
QPointer<QWebEnginePage> g_browser;
