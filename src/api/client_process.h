#pragma once

#include <sys/types.h>

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace api {

// A started game client, watched until it and every process it started have ended (through a
// watcher process, see client_watcher.h). The program is started directly (never through a
// shell), with no descriptors of the launcher beyond the standard three, the launcher's
// environment and current directory, and default signal handling. Destroying the object only
// stops watching: the client keeps running. UI thread.
class ClientProcess {
 public:
  // Starts argv[0] with `argv`; a runner named without a slash is looked up in PATH
  // (`search_path`). With `program`, an ELF file open for reading, that very file is started
  // and argv[0] is only the name it sees. `on_exit` runs once, on the UI thread, after the
  // program and everything it left running have ended. Throws boost::system::system_error with
  // the context "run_client" when it cannot start.
  ClientProcess(const std::vector<std::string>& argv, bool search_path,
                std::function<void(ClientProcess*)> on_exit, int program = -1);
  ~ClientProcess();

  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The watcher's process id; it exits with the client's exit code once the whole game is gone.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Whether `path` is something Linux runs by itself: an ELF executable or a script with "#!".
  // Anything else (a Windows program) needs the runner.
  [[nodiscard]] static bool IsNativeProgram(const std::string& path);
  // The same for a file already open for reading.
  [[nodiscard]] static bool IsNativeProgram(int fd);
  // Whether the file open at `fd` is an ELF executable, which can be started from `fd` itself.
  [[nodiscard]] static bool IsElf(int fd);

  // The argument vector for the client at `path` with the page's `args`, split as a command line
  // is: the client itself when native, else the runner's words (kelm.ini [misc] runner) before
  // it. Throws std::runtime_error when a runner is needed and none is set.
  [[nodiscard]] static std::vector<std::string> Command(const std::string& path,
                                                        const QString& args, const QString& runner,
                                                        bool native);

 private:
  void Watch();
  void OnExited();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  QSocketNotifier* notifier_ = nullptr;  // deleted later, never inside its own signal
  std::function<void(ClientProcess*)> on_exit_;
};

}  // namespace api
