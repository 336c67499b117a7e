#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_table.h"

namespace window {
class MainWindow;
}

namespace api {

// launcher.wnd: the page moves, sizes, shows and closes the frameless main window and drives
// its tray icon and menu. Every function resolves at once; failures go to the page console.
class WindowAPI_Impl final : public bridge::api_base<WindowAPI_Impl, bridge::ComponentAPI> {
 public:
  static const std::string_view kFragment;
  static std::span<const bridge::Entry<WindowAPI_Impl>> Table();

  // `window` outlives the component.
  explicit WindowAPI_Impl(window::MainWindow& window);

 private:
  void BeginMove();
  void MoveTo(std::int32_t x, std::int32_t y);
  void MoveBy(std::int32_t dx, std::int32_t dy);
  void MakeFrameless(std::int32_t cx, std::int32_t cy);
  void Minimize();
  void Show(std::int32_t show_command);
  void Close();
  void AddNotifyIcon();
  void DeleteNotifyIcon();
  void SetNotifyIconMenu(const std::vector<std::u16string>& items);
  void SetProgress(double progress);
  void Notify(const std::u16string& title, const std::u16string& text);

  window::MainWindow& window_;  // UI thread
};

}  // namespace api
