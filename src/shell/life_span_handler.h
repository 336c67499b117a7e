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

  // Whether such a popup may reach the user's browser: only web and mail addresses, and only
  // when the user asked for it or a trusted page opened it. `opener_origin` is the origin of
  // the frame that opened it ("launcher:" for the launcher's own pages); `trusted_origin` that of
  // the start page, or empty.
  [[nodiscard]] static bool MayOpenInUserBrowser(const QUrl& url, bool user_gesture,
                                                 const QString& opener_origin,
                                                 const QString& trusted_origin);

  [[nodiscard]] int browser_count() const { return browser_count_; }

 private:
  void OnBeforeClose();

  int browser_count_ = 0;  // UI thread
};

}  // namespace shell
