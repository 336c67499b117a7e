#include "patch/output_file.h"

#include "patch/file_io.h"
#include "shell/file_moving_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace patch {
namespace {

std::atomic<unsigned> g_temporary_counter{0};

std::string TemporaryName(const std::string& target) {
  static thread_local std::mt19937 random{std::random_device{}()};
  return target + ".kelm-" + std::to_string(getpid()) + "-" + std::to_string(++g_temporary_counter) +
         "-" + std::to_string(random() % 1000000) + ".part";
}

}  // namespace

OutputFile::~OutputFile() {
  file_.reset();
  if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
}

bool OutputFile::Open(const std::string& target, ErrorCode& ec) {
  target_ = target;
  mode_t mode = 0644;
  struct stat st{};
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // Exclusive create: a name some other file already has is never reused.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryName(target);
    const int fd = shell::CreateFileMovingAside(
        name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_ = FileHandle(fd);
      temporary_ = std::move(name);
      fchmod(fd, mode);  // the umask must not narrow the target's permissions
      return true;
    }
    if (errno != EEXIST) break;
  }
  ec = LastError();
  return false;
}

bool OutputFile::Write(const void* data, std::size_t count, ErrorCode& ec) {
  return WriteAll(file_.get(), data, count, ec);
}

bool OutputFile::Commit(ErrorCode& ec) {
  // Some file systems report a failed write only when the file is closed.
  if (close(file_.release()) != 0) {
    ec = LastError();
    return false;
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    ec = LastError();
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace patch
