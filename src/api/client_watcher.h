#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace api {

// A game often ends its first process while the game itself goes on (a second program, a Wine
// or Proton server), so a client is watched through a small watcher process of its own: the
// launcher executable started again with this first argument. The watcher is a child subreaper:
// every process the client leaves behind becomes its child, and it ends once none is left, with
// the client's own exit code. It ends with the launcher as well, leaving the game running.
inline constexpr char kClientWatcherSwitch[] = "--kelm-client-watcher";

// The watcher's descriptors: where it reports the start, and the program it starts (when given).
inline constexpr int kWatcherReportFd = 3;
inline constexpr int kWatcherProgramFd = 4;

// Spawn attributes of a started program: default handling for every signal and none blocked,
// whatever the launcher set for itself.
class PlainSignals {
 public:
  PlainSignals();
  ~PlainSignals();
  PlainSignals(const PlainSignals&) = delete;
  PlainSignals& operator=(const PlainSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts a client: argv[0] with `argv`, from `program` when that is an open ELF file, with
// default signal handling, an empty signal mask and no descriptor beyond the standard three.
// Returns 0, or the errno of the failed start.
int StartClient(const std::vector<std::string>& argv, bool search_path, int program, pid_t& pid);

// The watcher's arguments after the executable: the switch, the launcher's process id, whether
// to search PATH, whether a program is at kWatcherProgramFd, then the client's argument vector.
std::vector<std::string> ClientWatcherArguments(const std::vector<std::string>& argv,
                                                bool search_path, bool program);

// The whole life of a watcher when `argv` asks for one (its exit code), else nullopt. Runs before
// anything else of the program: no Qt, no threads.
std::optional<int> RunClientWatcher(int argc, char** argv);

}  // namespace api
