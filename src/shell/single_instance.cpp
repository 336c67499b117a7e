/*
 * A second start connects to the primary's local socket, sends it one request line and
 * disconnects; a connect that fails within half a second leaves this process as the primary.
 */
#include "shell/single_instance.h"

#include <QLocalSocket>
#include <QStandardPaths>

#include "window/main_window.h"

namespace shell {
namespace {

constexpr int kConnectTimeoutMs = 500;

}  // namespace

QString InstanceServerName() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') +
         QString::fromLatin1(window::kWindowClassName);
}

bool AsksForQuickRun(std::string_view raw_command_line) {
  return raw_command_line.find("quick-run") != std::string_view::npos ||
         raw_command_line.find("fast") != std::string_view::npos;
}

bool FindPrimaryInstance(bool quick) {
  QLocalSocket socket;
  socket.connectToServer(InstanceServerName());
  // No server, or one that does not accept within 500 ms, counts as no primary at all.
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(quick ? kQuickRunRequest : kRaiseRequest);
  socket.write("\n");
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

}  // namespace shell
