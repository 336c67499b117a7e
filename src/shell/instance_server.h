#pragma once

#include <QLocalServer>
#include <QObject>

namespace shell {

// The primary instance's end of the single-instance protocol: later starts connect and send
// one request line each.
class InstanceServer final : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);

  enum class ListenResult { kListening, kOtherInstance, kFailed };

  // Takes the name; a name left behind by a process that died is taken over. kOtherInstance
  // when a primary instance started meanwhile holds it.
  ListenResult Listen();
  // Gives the name up, so that a restarted process can take it.
  void Close();

 signals:
  void raiseRequested();
  void quickRunRequested();

 private:
  void OnNewConnection();

  QLocalServer server_;  // UI thread
};

}  // namespace shell
