#pragma once

#include <functional>

#include <QPoint>

class QWebEnginePage;
class QWebEngineView;

namespace shell {

// The right-click menu of every browser view: none at all, or with "enable-menu" the engine's
// own items, a separator and the developer items.
class ContextMenuHandler {
 public:
  using ShowDevTools = std::function<void(QWebEnginePage* inspected)>;

  ContextMenuHandler(bool enable_menu, ShowDevTools show_devtools);

  void Attach(QWebEngineView* view) const;

 private:
  void OnBeforeContextMenu(QWebEngineView* view, QPoint position) const;

  bool enable_menu_;
  ShowDevTools show_devtools_;
};

}  // namespace shell
