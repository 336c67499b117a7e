#pragma once

#include <string>
#include <string_view>

namespace core {

// The engine logs to standard error, from this process and from its helper processes. While an
// EngineLog lives, standard error passes through it: everything still reaches the original
// standard error, and the error-level lines are appended to the log file as well.
class EngineLog {
 public:
  explicit EngineLog(const std::string& path);
  // Gives standard error back (children started afterwards, such as a restart, get the
  // original one). The copying thread ends when the last writer is gone.
  ~EngineLog();

  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Whether `line` is an engine log line of error severity or worse ("[...:ERROR:...]").
  [[nodiscard]] static bool IsErrorLine(std::string_view line);

 private:
  int saved_stderr_ = -1;
};

}  // namespace core
