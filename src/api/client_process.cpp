#include "api/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "shell/game_root.h"

extern char** environ;

namespace api {

ClientProcess::ClientProcess(const std::vector<std::string>& argv, bool search_path,
                             std::function<void(ClientProcess*)> on_exit)
    : on_exit_(std::move(on_exit)) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = search_path
                        ? posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ)
                        : posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) shell::ThrowSystemError(error, "run_client");

  // Through syscall(): the glibc header of this call lacks its C linkage for C++.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    // Without a descriptor to watch the end cannot be seen; the client still runs.
    return;
  }
  notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { OnExited(); });
}

ClientProcess::~ClientProcess() {
  if (notifier_ != nullptr) {
    notifier_->setEnabled(false);
    notifier_->deleteLater();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

void ClientProcess::OnExited() {
  notifier_->setEnabled(false);
  // Reap it; ECHILD only means somebody else already did.
  while (waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  if (on_exit_) std::exchange(on_exit_, nullptr)(this);
}

bool ClientProcess::IsNativeProgram(const std::string& path) {
  const shell::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return true;  // the start itself then reports why it cannot run
  return IsNativeProgram(file.get());
}

bool ClientProcess::IsNativeProgram(int fd) {
  char head[4] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (got >= 4 && std::memcmp(head, kElfMagic, sizeof kElfMagic) == 0) return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

std::vector<std::string> ClientProcess::Command(const std::string& path, const QString& args,
                                                const QString& runner, bool native) {
  std::vector<std::string> argv;
  if (!native) {
    const QStringList words = QProcess::splitCommand(runner);
    if (words.isEmpty()) {
      throw std::runtime_error("run_client: " + path +
                               " is not a Linux program; set a runner for it in kelm.ini "
                               "([misc] runner=wine, for example)");
    }
    for (const QString& w : words) argv.push_back(w.toStdString());
  }
  argv.push_back(path);
  for (const QString& a : QProcess::splitCommand(args)) argv.push_back(a.toStdString());
  return argv;
}

}  // namespace api
