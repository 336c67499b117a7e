/*
 * Guards the single-instance name. It listens on a local socket and turns each request line from a
 * later start into a raise or quick-run signal.
 */
#include "shell/instance_server.h"

#include <QLocalSocket>

#include "shell/single_instance.h"

namespace shell {

InstanceServer::InstanceServer(QObject* parent) : QObject(parent) {
  // Only the same user can connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::OnNewConnection);
}

InstanceServer::ListenResult InstanceServer::Listen() {
  const QString name = InstanceServerName();
  if (server_.listen(name)) return ListenResult::kListening;
  // The name is taken: by a live instance (it answers), or by a socket file nobody serves.
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(500)) return ListenResult::kOtherInstance;
  QLocalServer::removeServer(name);
  return server_.listen(name) ? ListenResult::kListening : ListenResult::kFailed;
}

void InstanceServer::Close() { server_.close(); }

void InstanceServer::OnNewConnection() {
  // Drains every pending connection, not just one.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Only complete lines are read; a partial line waits for more data. Unknown requests are
      // ignored.
      while (socket->canReadLine()) {
        const QByteArray request = socket->readLine().trimmed();
        if (request == kQuickRunRequest) {
          emit quickRunRequested();
        } else if (request == kRaiseRequest) {
          emit raiseRequested();
        }
      }
    });
  }
}

}  // namespace shell
