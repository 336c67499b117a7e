#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace shell {

// Turns SIGTERM, SIGINT and SIGHUP (logout, service stop, Ctrl+C) into one call of `on_signal`
// on the thread that runs the event loop. The handler only writes to a pipe, so it is safe
// whatever the process is doing when the signal arrives. One watcher per process.
class SessionEndWatcher final : public QObject {
 public:
  explicit SessionEndWatcher(std::function<void()> on_signal, QObject* parent = nullptr);
  ~SessionEndWatcher() override;

  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

 private:
  void Install();
  void OnReadable();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> on_signal_;
  bool signalled_ = false;
};

}  // namespace shell
