#include "api/client_watcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace api {
namespace {

// Starts the ELF program open at `program` with the same set-up as the spawn below. The child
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

void WriteReport(int error) {
  while (write(kWatcherReportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  close(kWatcherReportFd);
}

}  // namespace

PlainSignals::PlainSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

PlainSignals::~PlainSignals() { posix_spawnattr_destroy(&attr_); }

int StartClient(const std::vector<std::string>& argv, bool search_path, int program, pid_t& pid) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (program >= 0) return StartFromDescriptor(program, args.data(), pid);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const PlainSignals attr;
  const int error =
      search_path ? posix_spawnp(&pid, args[0], &actions, attr.get(), args.data(), environ)
                  : posix_spawn(&pid, args[0], &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

std::vector<std::string> ClientWatcherArguments(const std::vector<std::string>& argv,
                                                bool search_path, bool program) {
  std::vector<std::string> out = {kClientWatcherSwitch, std::to_string(getpid()),
                                  search_path ? "1" : "0", program ? "1" : "0"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<int> RunClientWatcher(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kClientWatcherSwitch) != 0) return std::nullopt;
  if (argc < 6) return 2;
  const pid_t launcher = static_cast<pid_t>(std::atol(argv[2]));
  const bool search_path = std::strcmp(argv[3], "1") == 0;
  const bool program = std::strcmp(argv[4], "1") == 0;
  fcntl(kWatcherReportFd, F_SETFD, FD_CLOEXEC);

  // Ending with the launcher tells nobody anything and leaves the game alone: its processes go
  // to the next subreaper above, or to init, and run on.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != launcher) return 0;  // the launcher is gone already; nobody asked any more
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    WriteReport(errno);
    return 127;
  }

  pid_t client = -1;
  const std::vector<std::string> client_argv(argv + 5, argv + argc);
  if (const int error =
          StartClient(client_argv, search_path, program ? kWatcherProgramFd : -1, client);
      error != 0) {
    WriteReport(error);
    return 127;
  }
  if (program) close(kWatcherProgramFd);
  WriteReport(0);

  // Everything the client leaves behind is reaped here; ECHILD means the whole game has ended.
  int code = 0;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended == client) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return code;
}

}  // namespace api
