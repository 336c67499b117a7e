#include "window/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace window {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
// The service's default display time.
constexpr int kDefaultTimeout = -1;

}  // namespace

DesktopNotifier::DesktopNotifier(QString app_name, QString desktop_entry)
    : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

void DesktopNotifier::Notify(const QString& title, const QString& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kObjectPath), QString::fromLatin1(kService),
      QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), desktop_entry_);
  // Services that understand markup in the body would read error texts from outside as markup.
  call << app_name_ << *last_id_ << desktop_entry_ << title << text.toHtmlEscaped() << QStringList()
       << hints << kDefaultTimeout;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [last_id = last_id_](QDBusPendingCallWatcher* finished) {
                     // No service, or one that failed: the player still has the window.
                     const QDBusPendingReply<quint32> reply = *finished;
                     if (reply.isValid()) *last_id = reply.value();
                     finished->deleteLater();
                   });
}

}  // namespace window
