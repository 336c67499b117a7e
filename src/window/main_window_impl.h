#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QBasicTimer>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "window/desktop_notifier.h"
#include "window/main_window.h"
#include "window/task_bar_progress.h"

class QLabel;

namespace window {

// Whether the window system lets a program place its own windows. X11 does; Wayland leaves
// places to the compositor and does not tell them.
[[nodiscard]] bool PlatformPlacesWindows();

// The main window on Qt Widgets: a frameless top-level that shows the first frame of the
// embedded "splash.gif" until the browser view moves into view.
class MainWindowImpl final : public QWidget, public MainWindow {
 public:
  // Creates, centres on the work area and shows the window.
  MainWindowImpl();
  ~MainWindowImpl() override;

  // MainWindow methods:
  QWidget* GetHWND() override;
  [[nodiscard]] QRect GetBrowserRect() const override;
  void SetBrowserHWND(QWidget* browser_view) override;
  bool MakeFrameless(int cx, int cy) override;
  void HideSplash(int delay_ms) override;
  bool Show(int show_command) override;
  bool AddNotifyIcon() override;
  bool DeleteNotifyIcon() override;
  void BeginMove() override;
  void MoveTo(int x, int y) override;
  void MoveBy(int dx, int dy) override;
  void Minimize() override;
  void Close() override;
  void SetTaskBarProgress(double progress) override;
  void Notify(const std::u16string& title, const std::u16string& text) override;

  // Runs `then` once, on the UI thread, right after the window's first frame is on screen (or
  // after a short wait when the desktop does not show it), so that slow start-up work does not
  // keep the splash off the screen.
  void AfterFirstFrame(std::function<void()> then);

 protected:
  // QWidget methods:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CenterOnWorkArea();
  // Restores a minimised or hidden window and brings it to the front.
  void Restore();
  void OnNotifyIconActivated(QSystemTrayIcon::ActivationReason reason);
  void ShowNotifyMenu();
  void EndMove(bool release_capture);
  void RunAfterFirstFrame();
  // The window went out of sight (hidden or minimised): the browser view's last frames are taken
  // off the engine's hands a little later.
  void OutOfSight();

  // All members: UI thread.
  QPointer<QWidget> browser_hwnd_;
  QLabel* splash_window_ = nullptr;  // child; null once hidden for good
  bool moving_ = false;
  bool system_move_ = false;  // the window manager moves the window
  QBasicTimer system_move_poll_;
  QPoint drag_offset_;  // cursor minus window top-left at BeginMove
  QPoint last_cursor_;  // where the drag last saw the cursor
  std::map<int, QBasicTimer> splash_timers_;  // keyed by their delay
  std::unique_ptr<QSystemTrayIcon> notify_icon_;
  std::function<void()> after_first_frame_;  // empty once run
  QBasicTimer first_frame_wait_;
  QBasicTimer out_of_sight_wait_;
  TaskBarProgress task_bar_progress_;
  DesktopNotifier notifier_;
};

}  // namespace window
