#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;

namespace window {

// Tray menu command ids are this plus the entry's position; ids up to kLastNotifyCommand report.
inline constexpr int kFirstNotifyCommand = 60;
inline constexpr int kLastNotifyCommand = 69;

// The tray menu for `items`: "-" adds a separator, any other text an item whose data is its
// command id. Null for an empty list.
[[nodiscard]] std::unique_ptr<QMenu> BuildNotifyMenu(const std::vector<std::u16string>& items);

// Reports a chosen command to `callback` as a position; ids outside 60-69 and an empty callback
// report nothing.
void OnNotifyMenuCommand(int command_id, const std::function<void(int)>& callback);

}  // namespace window
