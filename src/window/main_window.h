#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QRect>

class QWidget;

namespace window {

// The window class of the main window; a second start finds the running instance by it.
inline constexpr char kWindowClassName[] = "kelms_launcher_1_70924D6FA4B2D745185FA4660703A5C0";
inline constexpr char kWindowTitle[] = "KELM: Portal";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 600;
// The desktop entry (without ".desktop") that docks, task bars and notifications match us by.
inline constexpr char kDesktopEntry[] = "games.kelm.launcher";

// Show commands as the page passes them (the Win32 numbering).
enum ShowCommand : int {
  kHide = 0,
  kShowNormal = 1,
  kShowMinimized = 2,
  kShowMaximized = 3,
  kShowNoActivate = 4,
  kShow = 5,
  kMinimize = 6,
  kShowMinNoActive = 7,
  kShowNa = 8,
  kRestore = 9,
  kShowDefault = 10,
  kForceMinimize = 11,
};

// The launcher's one top-level window: frameless, with a splash picture until the browser moves
// into view, and the operations the page's window functions forward to. UI thread only.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Tray menu entries in display order; "-" is a separator. Written together with the callback.
  std::vector<std::u16string> notify_menu_items;
  // Called with the position of the chosen entry (separators count).
  std::function<void(int)> notify_menu_callback;
  // Called with the window's top-left corner when a move started by BeginMove ends.
  std::function<void(int x, int y)> move_stop_callback;

  // The top-level window.
  virtual QWidget* GetHWND() = 0;
  // Where the browser view is put at first: just outside the client area, behind the splash.
  [[nodiscard]] virtual QRect GetBrowserRect() const = 0;
  // Makes `browser_view` a child of the window at GetBrowserRect(); the window owns it then.
  virtual void SetBrowserHWND(QWidget* browser_view) = 0;
  // Hides the splash 100 ms later and sets the size, keeping the position.
  virtual bool MakeFrameless(int cx, int cy) = 0;
  // 0: hide the splash and show the browser now; otherwise (re)start a timer of that many ms.
  virtual void HideSplash(int delay_ms) = 0;
  // Hides the splash 100 ms later and applies the show command; returns whether the window was
  // visible before.
  virtual bool Show(int show_command) = 0;
  virtual bool AddNotifyIcon() = 0;
  virtual bool DeleteNotifyIcon() = 0;
  // Starts dragging the window with the mouse; its end is reported to move_stop_callback.
  virtual void BeginMove() = 0;

  // Top-left corner to (x, y), size unchanged.
  virtual void MoveTo(int x, int y) = 0;
  virtual void MoveBy(int dx, int dy) = 0;
  virtual void Minimize() = 0;
  // Closes the window once control is back in the event loop, which ends the program.
  virtual void Close() = 0;

  // Shows `progress` (0 to 1) on the launcher's task-bar entry; any other value clears it.
  virtual void SetTaskBarProgress(double progress) = 0;
  // Tells the player through the desktop's notifications, but only while the window is hidden
  // or minimised: otherwise the page itself is in view.
  virtual void Notify(const std::u16string& title, const std::u16string& text) = 0;
};

}  // namespace window
