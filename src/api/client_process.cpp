#include "api/client_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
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

#include "shell/core/game_root.h"

extern char** environ;

namespace api {
namespace {

constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

// Starts the ELF program open at `program` with the same set-up as the spawn below: default
// signal handling, an empty signal mask, no descriptor beyond the standard three. The child
// makes only async-signal-safe calls until the exec; a failed exec reports its errno through a
// pipe that the exec itself closes.
int StartFromDescriptor(int program, char* const* argv, pid_t& pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (pid == 0) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &plain, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close-on-exec rather than closed: the program's own descriptor must live until the exec.
    if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got = 0;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got != static_cast<ssize_t>(sizeof error)) return 0;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return error;
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& argv, bool search_path,
                             std::function<void(ClientProcess*)> on_exit, int program)
    : on_exit_(std::move(on_exit)) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (program >= 0) {
    if (const int error = StartFromDescriptor(program, args.data(), pid_); error != 0)
      shell::ThrowSystemError(error, "run_client");
    Watch();
    return;
  }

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
  Watch();
}

void ClientProcess::Watch() {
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
  if (got >= 4 && std::memcmp(head, kElfMagic, sizeof kElfMagic) == 0) return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

bool ClientProcess::IsElf(int fd) {
  char head[4] = {};
  return pread(fd, head, sizeof head, 0) == 4 && std::memcmp(head, kElfMagic, sizeof head) == 0;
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
