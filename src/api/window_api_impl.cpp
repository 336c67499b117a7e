/*
 * Implements launcher.wnd by forwarding each call to the MainWindow on the UI thread. The table
 * lists the wnd.* names first, then older top-level names bound to the same handlers. Every row is
 * noresult, so Run calls the handler on the UI thread and writes anything it throws to the page
 * console. BeginMove and SetNotifyIconMenu store callbacks in the window that reach the page
 * through ExecuteScript, landing in the default handlers kFragment defines unless the page
 * replaces them.
 */
#include "api/window_api_impl.h"

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "common/ui_thread.h"
#include "window/main_window.h"

namespace api {

using bridge::Kind;

// Written into the page script: a do-nothing on_move_stop and an on_notify_icon_menu that logs the
// index, each with the proto and help text the page sees.
const std::string_view WindowAPI_Impl::kFragment =
    "\n"
    "    // --- window ---\n"
    "    launcher.wnd.on_move_stop = function(x, y) {};\n"
    "    launcher.wnd.on_move_stop.proto = 'launcher.wnd.on_move_stop(x, y)';\n"
    "\n"
    "    launcher.wnd.on_notify_icon_menu = function(idx) {\n"
    "        console.log('menu item', idx);\n"
    "    }\n"
    "    launcher.wnd.on_notify_icon_menu.proto = 'launcher.wnd.on_notify_icon_menu(idx)';\n"
    "    launcher.wnd.on_notify_icon_menu.help = 'Callback. Will be called on notify icon menu item clicks. |idx| is the index of the clicked item';\n";

std::span<const bridge::Entry<WindowAPI_Impl>> WindowAPI_Impl::Table() {
  using T = bridge::Rows<WindowAPI_Impl>;
  using W = WindowAPI_Impl;
  // Help text for the legacy rows whose wnd.* replacement has the same name.
  constexpr std::string_view kOld = "[DEPRECATED, use wnd.*]";
  // Static, so the table is built once and the returned span stays valid. The type letters come
  // from each handler's parameters: MoveTo gives "ii", SetNotifyIconMenu "l", SetProgress "d".
  static const bridge::Entry<WindowAPI_Impl> kTable[] = {
      T::Row<&W::BeginMove>("wnd.beginMove", "", "Begin move window", Kind::noresult),
      T::Row<&W::MoveTo>("wnd.moveTo", "x, y", "Move window to the specified position",
                         Kind::noresult),
      T::Row<&W::MoveBy>("wnd.moveBy", "dx, dy", "Move window by the specified amount of pixels",
                         Kind::noresult),
      T::Row<&W::MakeFrameless>("wnd.makeFrameless", "cx, cy",
                                "Remove window frame and set window size", Kind::noresult),
      T::Row<&W::Minimize>("wnd.minimize", "", "Minimize window", Kind::noresult),
      T::Row<&W::Show>("wnd.show", "nCmdShow",
                       "Sets window show state. 0 - hide, 5 - show. See the Win32 ShowWindow "
                       "function for details",
                       Kind::noresult),
      T::Row<&W::Close>("wnd.close", "", "Close window", Kind::noresult),
      T::Row<&W::AddNotifyIcon>("wnd.add_notify_icon", "", "Add icon to tray", Kind::noresult),
      T::Row<&W::DeleteNotifyIcon>("wnd.delete_notify_icon", "", "Remove icon from tray",
                                   Kind::noresult),
      T::Row<&W::SetNotifyIconMenu>("wnd.set_notify_icon_menu", "items",
                                    "Add menu for the try icon. |items| is an array of strings",
                                    Kind::noresult),
      T::Row<&W::SetProgress>("wnd.set_progress", "progress",
                              "Show progress on the task bar entry. |progress| from 0 to 1; any "
                              "other value hides it",
                              Kind::noresult),
      T::Row<&W::Notify>("wnd.notify", "title, text",
                         "Tell the player through desktop notifications while the window is "
                         "hidden or minimized",
                         Kind::noresult),
      T::Row<&W::BeginMove>("begin_move_2", "", "[DEPRECATED, use wnd.beginMove]",
                            Kind::noresult),
      T::Row<&W::MoveTo>("moveTo", "x, y", kOld, Kind::noresult),
      T::Row<&W::MoveBy>("moveBy", "dx, dy", kOld, Kind::noresult),
      T::Row<&W::MakeFrameless>("makeFrameless", "cx, cy", kOld, Kind::noresult),
      T::Row<&W::MakeFrameless>("resizeToClient", "cx, cy", "[DEPRECATED]", Kind::noresult),
      T::Row<&W::Minimize>("minimize", "", kOld, Kind::noresult),
      T::Row<&W::Show>("show", "nCmdShow", kOld, Kind::noresult),
      T::Row<&W::Close>("close", "", kOld, Kind::noresult),
  };
  return kTable;
}

WindowAPI_Impl::WindowAPI_Impl(window::MainWindow& window) : window_(window) {}

// The callback is set before the move starts so the window can report where the move ended. Each
// call replaces the previous callback.
void WindowAPI_Impl::BeginMove() {
  common::AssertUiThread();
  window_.move_stop_callback = [this](int x, int y) {
    ExecuteScript(bridge::ScriptCall(u"launcher.wnd.on_move_stop",
                                     {bridge::ScriptValue(static_cast<std::int32_t>(x)),
                                      bridge::ScriptValue(static_cast<std::int32_t>(y))}));
  };
  window_.BeginMove();
}

void WindowAPI_Impl::MoveTo(std::int32_t x, std::int32_t y) {
  common::AssertUiThread();
  window_.MoveTo(x, y);
}

void WindowAPI_Impl::MoveBy(std::int32_t dx, std::int32_t dy) {
  common::AssertUiThread();
  window_.MoveBy(dx, dy);
}

void WindowAPI_Impl::MakeFrameless(std::int32_t cx, std::int32_t cy) {
  common::AssertUiThread();
  window_.MakeFrameless(cx, cy);
}

void WindowAPI_Impl::Minimize() {
  common::AssertUiThread();
  window_.Minimize();
}

void WindowAPI_Impl::Show(std::int32_t show_command) {
  common::AssertUiThread();
  window_.Show(show_command);
}

void WindowAPI_Impl::Close() {
  common::AssertUiThread();
  window_.Close();
}

void WindowAPI_Impl::AddNotifyIcon() {
  common::AssertUiThread();
  // A failing tray call throws the current errno as a system error, which Run writes to the page
  // console.
  if (!window_.AddNotifyIcon()) {
    throw boost::system::system_error(errno, boost::system::system_category());
  }
}

void WindowAPI_Impl::DeleteNotifyIcon() {
  common::AssertUiThread();
  if (!window_.DeleteNotifyIcon()) {
    throw boost::system::system_error(errno, boost::system::system_category());
  }
}

// The items are copied into the window, and the callback passes the clicked position to
// launcher.wnd.on_notify_icon_menu. A later call replaces both.
void WindowAPI_Impl::SetNotifyIconMenu(const std::vector<std::u16string>& items) {
  common::AssertUiThread();
  window_.notify_menu_items = items;
  window_.notify_menu_callback = [this](int position) {
    ExecuteScript(bridge::ScriptCall(u"launcher.wnd.on_notify_icon_menu",
                                     {bridge::ScriptValue(static_cast<std::int32_t>(position))}));
  };
}

// The value goes to the window unchanged; this handler only checks the thread.
void WindowAPI_Impl::SetProgress(double progress) {
  common::AssertUiThread();
  window_.SetTaskBarProgress(progress);
}

// Both texts pass to the window unchanged; this handler only checks the thread.
void WindowAPI_Impl::Notify(const std::u16string& title, const std::u16string& text) {
  common::AssertUiThread();
  window_.Notify(title, text);
}

}  // namespace api
