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

#include "api/client_watcher.h"
#include "core/game_root.h"

extern char** environ;

namespace api {
namespace {

constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

// A copy of `fd` above the descriptors the watcher is given, so that placing one of them cannot
// overwrite the other.
core::UniqueFd Above(int fd) {
  return core::UniqueFd(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, kWatcherProgramFd + 1));
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& argv, bool search_path,
                             std::function<void(ClientProcess*)> on_exit, int program)
    : on_exit_(std::move(on_exit)) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) core::ThrowSystemError(errno, "run_client");
  const core::UniqueFd report_read(pipe_ends[0]);
  core::UniqueFd report_write = Above(pipe_ends[1]);
  const int copy_error = errno;
  close(pipe_ends[1]);
  if (!report_write.valid()) core::ThrowSystemError(copy_error, "run_client");
  const core::UniqueFd program_copy = Above(program);
  if (program >= 0 && !program_copy.valid()) core::ThrowSystemError(errno, "run_client");

  const std::vector<std::string> watcher_args =
      ClientWatcherArguments(argv, search_path, program >= 0);
  std::vector<char*> args = {const_cast<char*>("kelm-launcher")};
  for (const std::string& a : watcher_args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The watcher gets the client's own set-up (signals, descriptors, environment, directory),
  // which it hands on unchanged.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report_write.get(), kWatcherReportFd);
  if (program_copy.valid())
    posix_spawn_file_actions_adddup2(&actions, program_copy.get(), kWatcherProgramFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kWatcherProgramFd + 1);
  const PlainSignals attr;
  // The launcher's own executable, even when an update has replaced the file since it started.
  const int spawned =
      posix_spawn(&pid_, "/proc/self/exe", &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  report_write.reset();
  if (spawned != 0) core::ThrowSystemError(spawned, "run_client");

  int error = 0;
  ssize_t got = 0;
  while ((got = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // No report at all: the watcher died before it could start anything.
  if (got != static_cast<ssize_t>(sizeof error)) error = ESRCH;
  if (error != 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    core::ThrowSystemError(error, "run_client");
  }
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
  const core::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
