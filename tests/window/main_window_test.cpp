// The main window's operations on a real X desktop with a window manager. Run by
// tests/e2e/main_window.test.js, which provides the desktop.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWindow>

#include <gtest/gtest.h>

#include "api/window_api_impl.h"
#include "bridge/api_table.h"
#include "core/resources.h"
#include "shell/globals.h"
#include "support/fake_browser.h"
#include "support/wait.h"
#include "window/main_window_impl.h"
#include "window/notify_menu.h"

namespace {

// Waits while the window keeps handling its events.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return test_support::WaitFor(
      [&] {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return false;
      },
      limit, std::chrono::milliseconds(5));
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
  // Hiding needs the tray: without one the window is minimised instead. The desktop's panel may
  // still be claiming it on a loaded machine.
  ASSERT_TRUE(WaitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                        std::chrono::seconds(30)))
      << "no tray on the test desktop";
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

// What waits for the first frame runs once, with the splash on the screen: before the wait, the
// engine's start kept it off the screen for as long as the start took.
TEST(MainWindowFirstFrame, WorkWaitsUntilTheSplashIsOnScreen) {
  const auto bytes = core::FindResource(u"splash.gif");
  ASSERT_TRUE(bytes);
  const QImage splash = QImage::fromData(reinterpret_cast<const uchar*>(bytes->data()),
                                         static_cast<int>(bytes->size()));
  ASSERT_FALSE(splash.isNull());

  window::MainWindowImpl window;
  int runs = 0;
  QColor on_screen;
  window.AfterFirstFrame([&] {
    ++runs;
    const QPoint centre = window.mapToGlobal(QPoint(splash.width() / 2, splash.height() / 2));
    on_screen = window.screen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage().pixelColor(0, 0);
  });
  EXPECT_EQ(runs, 0) << "ran before the event loop";
  ASSERT_TRUE(WaitUntil([&] { return runs > 0; }));
  EXPECT_EQ(on_screen.name(), splash.pixelColor(splash.width() / 2, splash.height() / 2).name());
  QCoreApplication::processEvents(QEventLoop::AllEvents, 700);  // past the fallback wait
  EXPECT_EQ(runs, 1);
}

// A window the desktop never shows does not hold the start back for good.
TEST(MainWindowFirstFrame, WorkRunsAfterAShortWaitWhenTheWindowIsNeverShown) {
  window::MainWindowImpl window;
  window.hide();
  // The construction mapped the window: let the desktop's answers to that map and unmap arrive
  // before the wait starts, or a late expose can end it the ordinary way.
  QElapsedTimer settle;
  settle.start();
  ASSERT_TRUE(WaitUntil(
      [&] { return settle.elapsed() >= 200 && !window.windowHandle()->isExposed(); }));
  int runs = 0;
  QElapsedTimer timer;
  timer.start();
  window.AfterFirstFrame([&] { ++runs; });
  EXPECT_TRUE(WaitUntil([&] { return runs > 0; }));
  EXPECT_FALSE(window.windowHandle()->isExposed());
  EXPECT_GE(timer.elapsed(), 400) << "ran before the fallback wait";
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
  auto browser = std::make_shared<bridge::testing::FakeBrowser>();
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
  EXPECT_EQ(browser->Scripts(), (std::vector<std::u16string>{u"launcher.wnd.on_notify_icon_menu(2)",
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
