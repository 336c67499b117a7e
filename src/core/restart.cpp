#include "core/restart.h"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

extern char** environ;

namespace core {
namespace {

std::atomic<bool> g_restart_requested{false};
// The executable's path first, then the arguments. UI thread.
std::vector<std::string> g_restart_command_line;

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void SaveRestartCommandLine(std::vector<std::string> args) {
  g_restart_command_line.clear();
  g_restart_command_line.push_back(ExecutablePath());
  for (std::string& arg : args) g_restart_command_line.push_back(std::move(arg));
}

void RequestRestart() { g_restart_requested = true; }

void RunRestartCommand() {
  if (!g_restart_requested || g_restart_command_line.empty() ||
      g_restart_command_line.front().empty()) {
    return;
  }
  std::vector<char*> argv;
  for (std::string& arg : g_restart_command_line) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Only the standard streams go over: a descriptor the engine or a library left inheritable
  // would keep a port or a file of this process open for the new one.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // The new process outlives this one; nobody waits for it.
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace core
