#include "shell/session_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The one thing the handler may touch: where to write.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = static_cast<char>(signal_number);
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    (void)!write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

SessionEndWatcher::SessionEndWatcher(std::function<void()> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_signal_pipe.store(write_fd_);
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &SessionEndWatcher::OnReadable);
  Install();
}

SessionEndWatcher::~SessionEndWatcher() {
  // Signals from here on find no pipe; the handlers stay and do nothing, so a late signal
  // cannot cut the rest of the shutdown short.
  g_signal_pipe.store(-1);
  notifier_.reset();
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void SessionEndWatcher::Install() {
  if (write_fd_ < 0) return;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kSignals) {
    sigaction(signal_number, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
}

void SessionEndWatcher::OnReadable() {
  char bytes[64];
  while (read(read_fd_, bytes, sizeof bytes) > 0) {
  }
  // Logout sends SIGHUP and SIGTERM close together; one shutdown serves both.
  if (signalled_) return;
  signalled_ = true;
  if (on_signal_) on_signal_();
}

}  // namespace shell
