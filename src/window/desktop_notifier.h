#pragma once

#include <memory>

#include <QString>

namespace window {

// Notifications through the desktop's notification service ("org.freedesktop.Notifications"
// on the session bus). Each one replaces the previous one of ours, so a player coming back
// finds the latest news, not a pile. Without a bus or a service nothing happens. UI thread only.
class DesktopNotifier {
 public:
  // `app_name` as the desktop shows it; `desktop_entry` names the desktop file (without
  // ".desktop"), whose icon the notification takes.
  DesktopNotifier(QString app_name, QString desktop_entry);

  // `title` and `text` are plain text.
  void Notify(const QString& title, const QString& text);

 private:
  QString app_name_;
  QString desktop_entry_;
  // The service's id of our last notification; shared with replies still on their way.
  std::shared_ptr<quint32> last_id_ = std::make_shared<quint32>(0);
};

}  // namespace window
