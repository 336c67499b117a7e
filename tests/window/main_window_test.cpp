// The main window's operations on a real X desktop with a window manager and a tray host. Run by
// tests/e2e/main_window.test.js, which provides the desktop; the mouse is driven with xdotool.
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWindow>

#include <gtest/gtest.h>

#include "api/window_api_impl.h"
#include "bridge/api_table.h"
#include "shell/globals.h"
#include "window/main_window_impl.h"
#include "window/notify_menu.h"

namespace {

bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs xdotool while the window keeps handling its events.
void XDoTool(const QStringList& args) {
  QProcess tool;
  tool.start(QStringLiteral("xdotool"), args);
  ASSERT_TRUE(WaitUntil([&] { return tool.state() == QProcess::NotRunning; }));
}

QString Num(int n) { return QString::number(n); }

QSystemTrayIcon* TrayIcon(window::MainWindowImpl& w) { return w.findChild<QSystemTrayIcon*>(); }

// The icon's window, embedded in the tray host, is named after the program (its own geometry
// is not known to Qt once embedded).
void ClickTrayIcon(window::MainWindowImpl& w, int button) {
  ASSERT_NE(TrayIcon(w), nullptr);
  const QString name = QStringLiteral("^%1$").arg(QCoreApplication::applicationName());
  QString id;
  ASSERT_TRUE(WaitUntil([&] {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {"search", "--name", name});
    search.waitForFinished();
    id = QString::fromLatin1(search.readAllStandardOutput()).trimmed();
    return !id.isEmpty() && !id.contains('\n');
  }));
  XDoTool({"mousemove", "--window", id, "8", "8", "click", Num(button)});
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntil([&] { return window_.isVisible() && window_.windowHandle()->isExposed(); }));
  }

  window::MainWindowImpl window_;
};

TEST_F(MainWindowTest, MakeFramelessSizesInPlaceFitsTheBrowserAndHidesTheSplashSoonAfter) {
  auto* browser = new QWidget;
  window_.SetBrowserHWND(browser);
  EXPECT_EQ(browser->geometry(), QRect(900, 600, 900, 600)) << "out of view behind the splash";
  ASSERT_NE(window_.findChild<QLabel*>(), nullptr);
  const QPoint before = window_.pos();

  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(window_.MakeFrameless(900, 601));
  ASSERT_TRUE(WaitUntil([&] { return window_.size() == QSize(900, 601); }));
  EXPECT_EQ(window_.pos(), before);
  EXPECT_EQ(browser->geometry(), QRect(0, 0, 900, 601));
  ASSERT_TRUE(WaitUntil([&] { return window_.findChild<QLabel*>() == nullptr; }));
  EXPECT_GE(timer.elapsed(), 100);
}

TEST_F(MainWindowTest, ShowCommandsHideShowMinimiseAndRestore) {
  struct Case {
    int command;
    bool was_visible;
    bool visible;
    bool minimized;
  };
  const Case cases[] = {
      {0, true, false, false},  {5, false, true, false}, {6, true, true, true},
      {9, true, true, false},   {0, true, false, false}, {9, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(window_.Show(c.command), c.was_visible);
    EXPECT_TRUE(WaitUntil([&] {
      return window_.isVisible() == c.visible && window_.isMinimized() == c.minimized;
    }));
  }
}

// Disabled: the icon embedded by trayer under Xvfb is not viewable and takes no clicks yet.
TEST_F(MainWindowTest, DISABLED_TrayIconComesOnceAndLeftClickRestoresAHiddenWindow) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_TRUE(window_.AddNotifyIcon());
  EXPECT_FALSE(window_.AddNotifyIcon()) << "a second icon";
  window_.Show(0);
  ASSERT_TRUE(WaitUntil([&] { return !window_.isVisible(); }));
  ClickTrayIcon(window_, 1);
  EXPECT_TRUE(WaitUntil([&] { return window_.isVisible() && window_.isActiveWindow(); }));
  EXPECT_TRUE(window_.DeleteNotifyIcon());
  EXPECT_FALSE(window_.DeleteNotifyIcon()) << "no icon left to remove";
}

// Disabled for the same reason; NotifyMenu.* covers the menu itself.
TEST_F(MainWindowTest, DISABLED_TrayMenuReportsPositionsCountingSeparatorsUpToTheTenth) {
  ASSERT_TRUE(window_.AddNotifyIcon());
  std::vector<int> chosen;
  window_.notify_menu_callback = [&chosen](int position) { chosen.push_back(position); };

  struct Case {
    std::vector<std::u16string> items;
    QStringList keys;  // from the menu's start; Up from nothing selects the last entry
    std::vector<int> reported;
  };
  std::vector<std::u16string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(u"entry " + QString::number(i).toStdU16String());
  const Case cases[] = {
      {{u"item1", u"-", u"item2"}, {"Down", "Down", "Return"}, {2}},
      {{u"item1", u"-", u"item2"}, {"Down", "Return"}, {0}},
      {twelve, {"Up", "Return"}, {}},                    // the twelfth reports nothing
      {twelve, {"Up", "Up", "Up", "Return"}, {9}},       // the tenth does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.join(' ').toStdString());
    chosen.clear();
    window_.notify_menu_items = c.items;
    ClickTrayIcon(window_, 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      return menu != nullptr && menu->isVisible();
    }));
    ASSERT_EQ(menu->actions().size(), static_cast<qsizetype>(c.items.size()));
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(menu->actions()[i]->isSeparator(), c.items[i] == u"-");
    }
    XDoTool(QStringList{"key"} + c.keys);
    EXPECT_TRUE(WaitUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(chosen, c.reported);
  }

  window_.notify_menu_items.clear();
  ClickTrayIcon(window_, 3);
  EXPECT_FALSE(WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }, 700))
      << "an empty menu shows nothing";
  window_.DeleteNotifyIcon();
}

// Disabled: under Xvfb the drag ends at its first motion event; still being looked into.
TEST_F(MainWindowTest, DISABLED_DragKeepsTheGrabPointAndReportsTheTopLeftEvenOffScreen) {
  std::vector<QPoint> moves;
  window_.move_stop_callback = [&moves](int x, int y) { moves.emplace_back(x, y); };

  const QPoint start = window_.pos();
  const QPoint grab = start + QPoint(120, 80);
  XDoTool({"mousemove", Num(grab.x()), Num(grab.y()), "mousedown", "1"});
  // The motion before the press must be handled before the move starts, as it is when the page
  // asks for the move from its mouse-down handler.
  WaitUntil([] { return false; }, 300);
  window_.BeginMove();
  const QPoint drop = grab - QPoint(400, 300);
  XDoTool({"mousemove", Num(drop.x() + 50), Num(drop.y() + 50)});
  XDoTool({"mousemove", Num(drop.x()), Num(drop.y())});
  const QPoint expected = start - QPoint(400, 300);
  EXPECT_TRUE(WaitUntil([&] { return window_.pos() == expected; })) << window_.pos().x();
  XDoTool({"mouseup", "1"});

  ASSERT_TRUE(WaitUntil([&] { return !moves.empty(); }));
  EXPECT_LT(expected.x(), 0);
  EXPECT_EQ(moves, std::vector<QPoint>{expected});
  window_.move_stop_callback = nullptr;
}

TEST(NotifyMenu, EntriesKeepTheirPositionsSeparatorsIncludedAndOnlyTheFirstTenReport) {
  struct Case {
    std::vector<std::u16string> items;
    std::vector<bool> separators;
    std::vector<int> reported;  // per entry: the position reported when chosen, -1 for none
  };
  std::vector<std::u16string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(u"entry " + QString::number(i).toStdU16String());
  const Case cases[] = {
      {{u"item1", u"-", u"item2"}, {false, true, false}, {0, -1, 2}},
      {twelve, std::vector<bool>(12, false), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1}},
      {{u"-"}, {true}, {-1}},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<QMenu> menu = window::BuildNotifyMenu(c.items);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), static_cast<qsizetype>(c.items.size()));
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      QAction* action = menu->actions()[static_cast<qsizetype>(i)];
      EXPECT_EQ(action->isSeparator(), c.separators[i]) << i;
      if (action->isSeparator()) continue;
      EXPECT_EQ(action->text().toStdU16String(), c.items[i]);
      int got = -1;
      window::OnNotifyMenuCommand(action->data().toInt(), [&got](int position) { got = position; });
      EXPECT_EQ(got, c.reported[i]) << i;
    }
  }
  EXPECT_EQ(window::BuildNotifyMenu({}), nullptr) << "an empty list shows no menu";
  window::OnNotifyMenuCommand(60, nullptr);  // no callback set: nothing happens
}

// The page's tray menu: the window component hands the list to the window, and a chosen entry
// becomes the page's launcher.wnd.on_notify_icon_menu call with the entry's position.
TEST(WindowApiTrayMenu, ChoicesReachThePageWithTheirPosition) {
  class Recorder final : public bridge::Browser {
   public:
    using bridge::Browser::ExecuteScript;
    void ExecuteScript(std::u16string script, const bridge::DocumentKey&) override {
      scripts.push_back(std::move(script));
    }
    std::vector<std::u16string> scripts;
  };
  auto browser = std::make_shared<Recorder>();
  auto main_window = std::make_shared<window::MainWindowImpl>();
  auto component = std::make_shared<api::WindowAPI_Impl>(*main_window);
  component->Init(browser.get(), nullptr);

  const auto set_menu = [&](std::vector<std::u16string> items) {
    bridge::CallContext call{"wnd.set_notify_icon_menu", {std::move(items)},
                             std::make_shared<bridge::CompletionCallback>(-1, browser)};
    ASSERT_TRUE(component->Dispatch(call));
  };
  const auto choose = [&](int entry) {
    const std::unique_ptr<QMenu> menu = window::BuildNotifyMenu(main_window->notify_menu_items);
    window::OnNotifyMenuCommand(menu->actions()[entry]->data().toInt(),
                                main_window->notify_menu_callback);
  };
  set_menu({u"item1", u"-", u"item2"});
  choose(2);
  choose(0);
  set_menu({u"only"});  // a second list replaces the whole menu
  EXPECT_EQ(main_window->notify_menu_items, std::vector<std::u16string>{u"only"});
  choose(0);
  EXPECT_EQ(browser->scripts, (std::vector<std::u16string>{u"launcher.wnd.on_notify_icon_menu(2)",
                                                          u"launcher.wnd.on_notify_icon_menu(0)",
                                                          u"launcher.wnd.on_notify_icon_menu(0)"}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
