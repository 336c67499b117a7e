/*
 * Builds the tray menu from entry texts and maps a chosen command id back to the entry's position;
 * the ids stored as action data are what connect the two.
 */
#include "window/notify_menu.h"

#include <QAction>
#include <QMenu>

namespace window {

std::unique_ptr<QMenu> BuildNotifyMenu(const std::vector<std::u16string>& items) {
  if (items.empty()) return nullptr;
  auto menu = std::make_unique<QMenu>();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const QString text = QString::fromStdU16String(items[i]);
    if (text == QStringLiteral("-")) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(text);
    // Separators use up a position too: for {"A", "-", "B"}, B gets id 62.
    action->setData(kFirstNotifyCommand + static_cast<int>(i));
  }
  return menu;
}

void OnNotifyMenuCommand(int command_id, const std::function<void(int)>& callback) {
  if (command_id < kFirstNotifyCommand || command_id > kLastNotifyCommand) return;
  if (callback) callback(command_id - kFirstNotifyCommand);
}

}  // namespace window
