#pragma once

#include <QUrl>

class QWidget;

namespace shell {

// Counts the open browser windows (the main one, popups, DevTools); when the last one closes,
// the program ends.
class LifeSpanHandler {
 public:
  // Counts `browser_view` until it is destroyed.
  void OnAfterCreated(QWidget* browser_view);

  // A popup without a target name opens in the user's own web browser, never in the program.
  static void OpenInUserBrowser(const QUrl& url);

  [[nodiscard]] int browser_count() const { return browser_count_; }

 private:
  void OnBeforeClose();

  int browser_count_ = 0;  // UI thread
};

}  // namespace shell
