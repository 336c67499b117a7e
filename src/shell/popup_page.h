#pragma once

#include <QWebEnginePage>

namespace shell {

// The page of a window the launcher page opened. It refuses to navigate until Release(): a
// popup without a target name must not load anything inside the program.
class PopupPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

  void Release() { released_ = true; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  bool released_ = false;  // UI thread
};

}  // namespace shell
