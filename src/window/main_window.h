#pragma once

#include <QString>

class QWidget;

namespace window {

inline constexpr char kWindowTitle[] = "KELM: Portal";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 600;

// The launcher's one top-level window.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Puts the browser view into the window; the window owns it from then on.
  virtual void SetBrowserView(QWidget* view) = 0;
  virtual void SetTitle(const QString& title) = 0;
  virtual void Show() = 0;
  virtual QWidget* Widget() = 0;
};

}  // namespace window
