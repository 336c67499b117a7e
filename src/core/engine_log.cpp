/*
 * Passes this process's standard error through a pipe while an EngineLog lives. The constructor
 * saves the original standard error, puts the pipe's write end in its place and starts a detached
 * thread that drains the read end. That thread copies every byte to its own duplicate of the
 * original and appends error-severity lines to the log file. The destructor puts the saved
 * descriptor back, and the thread ends only once every write end is closed, including any that
 * child processes inherited through descriptor 2.
 */
#include "core/engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace core {
namespace {

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Copies `in` to `out` and the error lines to `log` until every writer has closed the pipe.
void Copy(int in, int out, int log) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    WriteAll(out, buf, static_cast<std::size_t>(got));
    // Bytes collect in `line` across reads, so a line split between two reads is still judged
    // whole.
    for (ssize_t i = 0; i < got; ++i) {
      line.push_back(buf[i]);
      if (buf[i] != '\n') continue;
      if (log >= 0 && EngineLog::IsErrorLine(line)) WriteAll(log, line.data(), line.size());
      line.clear();
    }
  }
  if (log >= 0 && EngineLog::IsErrorLine(line)) WriteAll(log, line.data(), line.size());
  close(in);
  close(out);
  if (log >= 0) close(log);
}

}  // namespace

EngineLog::EngineLog(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const int log = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The original is duplicated twice: saved_stderr_ for the destructor to restore, and `out` for
  // the copy thread, which closes it itself.
  saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int out = saved_stderr_ >= 0 ? fcntl(saved_stderr_, F_DUPFD_CLOEXEC, 0) : -1;
  if (out < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
    close(fds[0]);
    close(fds[1]);
    if (out >= 0) close(out);
    if (log >= 0) close(log);
    if (saved_stderr_ >= 0) close(saved_stderr_);
    saved_stderr_ = -1;
    return;
  }
  close(fds[1]);  // standard error is now the pipe's only write end here
  std::thread(Copy, fds[0], out, log).detach();
}

EngineLog::~EngineLog() {
  if (saved_stderr_ < 0) return;
  dup2(saved_stderr_, STDERR_FILENO);
  close(saved_stderr_);
}

bool EngineLog::IsErrorLine(std::string_view line) {
  // Only the text before the first ']' is searched: in "[12:ERROR:a.cc(3)] x" the head
  // "[12:ERROR:a.cc(3)" matches, but ":ERROR:" later in the message does not.
  if (!line.starts_with('[')) return false;
  const auto end = line.find(']');
  if (end == std::string_view::npos) return false;
  const std::string_view head = line.substr(0, end);
  return head.find(":ERROR:") != std::string_view::npos ||
         head.find(":FATAL:") != std::string_view::npos;
}

}  // namespace core
