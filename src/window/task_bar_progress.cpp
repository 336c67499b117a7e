/*
 * Publishes task-bar progress as a LauncherEntry Update signal on the session bus, carrying the
 * entry's application URI and a property map. Set skips a state equal to the one last sent.
 * Publish records the state only after a send succeeds, so a failed send is tried again on the
 * next Set.
 */
#include "window/task_bar_progress.h"

#include <cmath>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace window {
namespace {

constexpr char kObjectPath[] = "/games/kelm/launcher";
constexpr char kInterface[] = "com.canonical.Unity.LauncherEntry";

}  // namespace

TaskBarProgress::TaskBarProgress(const QString& desktop_file)
    : app_uri_(QStringLiteral("application://") + desktop_file) {}

TaskBarProgress::~TaskBarProgress() {
  if (shown_) Publish(std::nullopt);
}

void TaskBarProgress::Set(double progress) {
  std::optional<double> wanted;
  if (progress >= 0.0 && progress <= 1.0) wanted = progress;  // false for NaN too
  // Until one send has succeeded, even a hidden state goes out, since the docks have been told
  // nothing yet.
  if (published_ && wanted == shown_) return;
  Publish(wanted);
}

void TaskBarProgress::Publish(std::optional<double> progress) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QVariantMap properties;
  properties.insert(QStringLiteral("progress-visible"), progress.has_value());
  if (progress) properties.insert(QStringLiteral("progress"), *progress);
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
                                                   QString::fromLatin1(kInterface),
                                                   QStringLiteral("Update"));
  signal << app_uri_ << properties;
  if (!bus.send(signal)) return;
  shown_ = progress;
  published_ = true;
}

}  // namespace window
