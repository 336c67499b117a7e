#include "window/main_window_impl.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QQuickWidget>
#include <QScreen>
#include <QTimerEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include "common/ui_thread.h"
#include "core/resources.h"
#include "window/notify_menu.h"

namespace window {
namespace {

// How long start-up work waits for a window the desktop does not put on screen (another
// workspace, a minimised start).
constexpr int kFirstFrameWaitMs = 500;

QPixmap ResourcePixmap(std::u16string_view name) {
  QPixmap pixmap;
  if (auto bytes = core::FindResource(name)) {
    // Only the first frame of an animation is decoded.
    pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                        static_cast<uint>(bytes->size()));
  }
  return pixmap;
}

QIcon MainIcon() { return QIcon(ResourcePixmap(u"icon.png")); }

// How long after the window went out of sight its browser view is drawn off screen once: by then
// the engine has stopped making frames for it.
constexpr int kOutOfSightSettleMs = 500;

// How often a move handed to the window manager looks whether the button is up again: the
// manager keeps the pointer to itself meanwhile, so no release reaches the window.
constexpr int kSystemMovePollMs = 30;

struct X11 {
  xcb_connection_t* connection;
  xcb_window_t root;
};

std::optional<X11> X11Connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return std::nullopt;
  xcb_connection_t* connection = x11->connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen == nullptr) return std::nullopt;
  return X11{connection, screen->root};
}

// Whether the left button is held, as the X server has it now; nullopt off X11.
std::optional<bool> LeftButtonHeldOnX11() {
  const std::optional<X11> x11 = X11Connection();
  if (!x11) return std::nullopt;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(
      x11->connection, xcb_query_pointer(x11->connection, x11->root), nullptr);
  if (reply == nullptr) return std::nullopt;
  const bool held = (reply->mask & XCB_BUTTON_MASK_1) != 0;
  free(reply);
  return held;
}

// Where the window manager has put `window`, as the X server has it now: the window's own idea
// can lag behind by the notices still queued.
std::optional<QPoint> TopLeftOnX11(WId window) {
  const std::optional<X11> x11 = X11Connection();
  if (!x11) return std::nullopt;
  xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
      x11->connection,
      xcb_translate_coordinates(x11->connection, static_cast<xcb_window_t>(window), x11->root, 0, 0),
      nullptr);
  if (reply == nullptr) return std::nullopt;
  const QPoint top_left(reply->dst_x, reply->dst_y);
  free(reply);
  return top_left;
}

}  // namespace

bool PlatformPlacesWindows() {
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

MainWindowImpl::MainWindowImpl()
    : task_bar_progress_(QString::fromLatin1(kDesktopEntry) + QStringLiteral(".desktop")),
      notifier_(QString::fromUtf8(kWindowTitle), QString::fromLatin1(kDesktopEntry)) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint);
  // Nothing is painted by the window itself: the splash, then the browser cover it.
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setWindowTitle(QString::fromUtf8(kWindowTitle));
  setWindowIcon(MainIcon());
  // Minimum and maximum both at the size: tiling compositors float such a window instead of
  // stretching it over a tile.
  setFixedSize(kWindowWidth, kWindowHeight);
  if (PlatformPlacesWindows()) move(0, 0);

  const QPixmap splash = ResourcePixmap(u"splash.gif");
  if (!splash.isNull()) {
    splash_window_ = new QLabel(this);
    splash_window_->setPixmap(splash);
    splash_window_->setGeometry(QRect(QPoint(0, 0), splash.size()));
  }

  CenterOnWorkArea();
  show();
}

MainWindowImpl::~MainWindowImpl() {
  if (moving_) qApp->removeEventFilter(this);
}

void MainWindowImpl::CenterOnWorkArea() {
  // Where the compositor places windows it also centres new ones.
  if (!PlatformPlacesWindows()) return;
  QScreen* screen = QGuiApplication::screenAt(geometry().center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect work = screen->availableGeometry();
  // Edges as exclusive right/bottom, so the arithmetic matches the work area's extent.
  const int left = work.x(), top = work.y();
  const int right = left + work.width(), bottom = top + work.height();
  int x = (left + right) / 2 - width() / 2;
  int y = (top + bottom) / 2 - height() / 2;
  if (x + width() > right) x = right - width();
  if (y + height() > bottom) y = bottom - height();
  if (x < left) x = left;
  if (y < top) y = top;
  move(x, y);
}

QWidget* MainWindowImpl::GetHWND() { return this; }

QRect MainWindowImpl::GetBrowserRect() const {
  return QRect(QPoint(kWindowWidth, kWindowHeight), QSize(kWindowWidth, kWindowHeight));
}

void MainWindowImpl::SetBrowserHWND(QWidget* browser_view) {
  common::AssertUiThread();
  browser_hwnd_ = browser_view;
  if (browser_view == nullptr) return;
  browser_view->setParent(this);
  browser_view->setGeometry(GetBrowserRect());
  if (splash_window_ == nullptr) browser_view->move(0, 0);
  browser_view->show();
}

bool MainWindowImpl::MakeFrameless(int cx, int cy) {
  common::AssertUiThread();
  HideSplash(100);
  setFixedSize(cx, cy);
  return true;
}

void MainWindowImpl::HideSplash(int delay_ms) {
  common::AssertUiThread();
  if (splash_window_ == nullptr) return;
  if (delay_ms > 0) {
    splash_timers_[delay_ms].start(delay_ms, this);
    return;
  }
  if (browser_hwnd_) browser_hwnd_->move(0, 0);
  delete splash_window_;
  splash_window_ = nullptr;
  // Later ticks would have nothing left to do.
  for (auto& [delay, timer] : splash_timers_) timer.stop();
}

void MainWindowImpl::AfterFirstFrame(std::function<void()> then) {
  common::AssertUiThread();
  after_first_frame_ = std::move(then);
  QWindow* window = windowHandle();
  if (window == nullptr || window->isExposed()) {
    QMetaObject::invokeMethod(this, [this] { RunAfterFirstFrame(); }, Qt::QueuedConnection);
    return;
  }
  window->installEventFilter(this);
  first_frame_wait_.start(kFirstFrameWaitMs, this);
}

void MainWindowImpl::RunAfterFirstFrame() {
  if (!after_first_frame_) return;
  first_frame_wait_.stop();
  if (QWindow* window = windowHandle()) window->removeEventFilter(this);
  std::function<void()> then = std::move(after_first_frame_);
  after_first_frame_ = nullptr;
  then();
}

void MainWindowImpl::Restore() {
  showNormal();
  raise();
  activateWindow();
}

bool MainWindowImpl::Show(int show_command) {
  common::AssertUiThread();
  HideSplash(100);
  const bool was_visible = isVisible();
  switch (show_command) {
    case kHide:
      // A desktop without a tray (many Linux desktops) has no icon to bring a hidden window
      // back: there the window is minimised to the task bar instead.
      if (notify_icon_ || QSystemTrayIcon::isSystemTrayAvailable()) hide();
      else showMinimized();
      break;
    case kShowNormal:
    case kRestore:
    case kShowDefault:
      Restore();
      break;
    case kShowMinimized:
    case kMinimize:
    case kShowMinNoActive:
    case kForceMinimize:
      showMinimized();
      break;
    case kShowMaximized:
      showMaximized();
      activateWindow();
      break;
    case kShowNoActivate:
      showNormal();
      break;
    case kShow:
      show();
      raise();
      activateWindow();
      break;
    default:  // kShowNa and anything unknown: show as it is
      show();
      break;
  }
  return was_visible;
}

bool MainWindowImpl::AddNotifyIcon() {
  common::AssertUiThread();
  // errno tells the page's console why: there is one already, or no tray to put it in.
  if (notify_icon_) {
    errno = EEXIST;
    return false;
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    errno = ENODEV;
    return false;
  }
  notify_icon_ = std::make_unique<QSystemTrayIcon>(MainIcon(), this);
  connect(notify_icon_.get(), &QSystemTrayIcon::activated, this,
          &MainWindowImpl::OnNotifyIconActivated);
  notify_icon_->show();
  return true;
}

bool MainWindowImpl::DeleteNotifyIcon() {
  common::AssertUiThread();
  if (!notify_icon_) {
    errno = ENOENT;
    return false;
  }
  notify_icon_.reset();
  return true;
}

void MainWindowImpl::OnNotifyIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    Restore();
  } else if (reason == QSystemTrayIcon::Context) {
    ShowNotifyMenu();
  }
}

void MainWindowImpl::ShowNotifyMenu() {
  std::unique_ptr<QMenu> owned = BuildNotifyMenu(notify_menu_items);
  if (!owned) return;
  if (isVisible()) activateWindow();
  QMenu* menu = owned.release();
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  connect(menu, &QMenu::triggered, this, [this](QAction* action) {
    OnNotifyMenuCommand(action->data().toInt(), notify_menu_callback);
  });
  menu->popup(QCursor::pos());
}

void MainWindowImpl::BeginMove() {
  common::AssertUiThread();
  if (system_move_) return;
  QWindow* window = windowHandle();
  if (!PlatformPlacesWindows()) {
    // Only the compositor can move the window, and it keeps the new place to itself: there is
    // no position to report, nor one a later start could restore.
    if (window != nullptr) window->startSystemMove();
    return;
  }
  if (!moving_ && LeftButtonHeldOnX11() == false) {
    // The press that asked for the move is over already: a click, not a drag.
    if (move_stop_callback) move_stop_callback(pos().x(), pos().y());
    return;
  }
  if (!moving_ && window != nullptr && window->startSystemMove()) {
    // The window manager moves the window; edge snapping and the like stay as the player knows
    // them from every other window.
    moving_ = true;
    system_move_ = true;
    system_move_poll_.start(kSystemMovePollMs, this);
    return;
  }
  if (!moving_) qApp->installEventFilter(this);
  moving_ = true;
  last_cursor_ = QCursor::pos();
  drag_offset_ = last_cursor_ - pos();
  grabMouse();
}

bool MainWindowImpl::eventFilter(QObject* watched, QEvent* event) {
  if (after_first_frame_ && event->type() == QEvent::Expose && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    // The window paints and sends its frame while it handles this event; the work waits until
    // that is done.
    QMetaObject::invokeMethod(this, [this] { RunAfterFirstFrame(); }, Qt::QueuedConnection);
  }
  if (!moving_) return QWidget::eventFilter(watched, event);
  // While moving every mouse event is ours, whichever child it was meant for.
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint cursor = mouse->globalPosition().toPoint();
      if (mouse->buttons() & Qt::LeftButton) {
        move(cursor - drag_offset_);
      } else if (cursor != last_cursor_) {
        // Taking the pointer grab can report the cursor where it is without the held button;
        // only a real move with the button up ends the drag.
        EndMove(true);
        return true;
      }
      last_cursor_ = cursor;
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) EndMove(true);
      return true;
    default:
      return QWidget::eventFilter(watched, event);
  }
}

void MainWindowImpl::EndMove(bool release_capture) {
  moving_ = false;
  QPoint top_left = pos();
  if (system_move_) {
    system_move_ = false;
    system_move_poll_.stop();
    top_left = TopLeftOnX11(winId()).value_or(top_left);
  } else {
    qApp->removeEventFilter(this);
    if (release_capture) releaseMouse();
  }
  if (move_stop_callback) move_stop_callback(top_left.x(), top_left.y());
}

void MainWindowImpl::MoveTo(int x, int y) {
  common::AssertUiThread();
  if (PlatformPlacesWindows()) move(x, y);
}

void MainWindowImpl::MoveBy(int dx, int dy) {
  common::AssertUiThread();
  if (PlatformPlacesWindows()) move(pos() + QPoint(dx, dy));
}

void MainWindowImpl::Minimize() {
  common::AssertUiThread();
  showMinimized();
}

void MainWindowImpl::Close() {
  common::AssertUiThread();
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void MainWindowImpl::SetTaskBarProgress(double progress) {
  common::AssertUiThread();
  task_bar_progress_.Set(progress);
}

void MainWindowImpl::Notify(const std::u16string& title, const std::u16string& text) {
  common::AssertUiThread();
  if (isVisible() && !isMinimized()) return;
  notifier_.Notify(QString::fromStdU16String(title), QString::fromStdU16String(text));
}

void MainWindowImpl::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized()) OutOfSight();
}

void MainWindowImpl::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  OutOfSight();
}

void MainWindowImpl::OutOfSight() { out_of_sight_wait_.start(kOutOfSightSettleMs, this); }

void MainWindowImpl::closeEvent(QCloseEvent* event) {
  event->accept();
  if (moving_) EndMove(true);
  // Closing the window, from the page or from the desktop, ends the program.
  QCoreApplication::quit();
}

void MainWindowImpl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (browser_hwnd_) browser_hwnd_->setGeometry(rect());
}

void MainWindowImpl::timerEvent(QTimerEvent* event) {
  if (event->timerId() == system_move_poll_.timerId()) {
    if (LeftButtonHeldOnX11() != true) EndMove(false);
    return;
  }
  if (event->timerId() == first_frame_wait_.timerId()) {
    RunAfterFirstFrame();
    return;
  }
  if (event->timerId() == out_of_sight_wait_.timerId()) {
    out_of_sight_wait_.stop();
    // The engine's compositor hands each frame to the view's scene and waits until it has been
    // drawn. A frame still on its way as the window left the screen is never drawn there, and
    // the compositor keeps waking sixty times a second for it as long as the window stays out
    // of sight. Drawing the scene once off screen takes that frame.
    if (!browser_hwnd_ || (isVisible() && !isMinimized())) return;
    for (QQuickWidget* scene : browser_hwnd_->findChildren<QQuickWidget*>()) {
      (void)scene->grabFramebuffer();
    }
    return;
  }
  for (const auto& [delay, timer] : splash_timers_) {
    if (timer.timerId() == event->timerId()) {
      HideSplash(0);
      return;
    }
  }
  QWidget::timerEvent(event);
}

}  // namespace window
