/*
 * Gives browser views a context menu of their own. When enabled, it shows the engine's standard
 * items followed by developer actions: DevTools through the stored callback, reload, and three
 * launcher test pages loaded into the view's own page.
 */
#include "shell/context_menu_handler.h"

#include <QAction>
#include <QMenu>
#include <QWebEngineView>

namespace shell {
namespace {

void LoadInMainFrame(QWebEngineView* view, const char* url) {
  view->page()->load(QUrl(QString::fromLatin1(url)));
}

}  // namespace

ContextMenuHandler::ContextMenuHandler(bool enable_menu, ShowDevTools show_devtools)
    : enable_menu_(enable_menu), show_devtools_(std::move(show_devtools)) {}

void ContextMenuHandler::Attach(QWebEngineView* view) const {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  // The lambda keeps `this`, so the handler must outlive every view it is attached to.
  QObject::connect(view, &QWidget::customContextMenuRequested, view,
                   [this, view](QPoint position) { OnBeforeContextMenu(view, position); });
}

void ContextMenuHandler::OnBeforeContextMenu(QWebEngineView* view, QPoint position) const {
  if (!enable_menu_) return;
  QMenu* menu = view->createStandardContextMenu();
  // Each right-click builds a new menu, so it deletes itself on close instead of piling up.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addSeparator();
  // The action keeps its own copy of the callback, so it does not reach back through the handler.
  // `view` as the context object drops the actions if the view goes away.
  const ShowDevTools show_devtools = show_devtools_;
  menu->addAction(QStringLiteral("&Show DevTools"), view,
                  [view, show_devtools] { show_devtools(view->page()); });
  menu->addAction(QStringLiteral("&Reload"), view, [view] { view->page()->triggerAction(QWebEnginePage::Reload); });
  menu->addAction(QStringLiteral("&Test Page"), view,
                  [view] { LoadInMainFrame(view, "launcher://test.html"); });
  menu->addAction(QStringLiteral("Test &downloading"), view,
                  [view] { LoadInMainFrame(view, "launcher://test_download.html"); });
  menu->addAction(QStringLiteral("Test &patching"), view,
                  [view] { LoadInMainFrame(view, "launcher://test_patch.html"); });
  // The position is in view coordinates, and the menu opens without blocking.
  menu->popup(view->mapToGlobal(position));
}

}  // namespace shell
