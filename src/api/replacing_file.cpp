/*
 * Replaces a file by writing and renaming. Open creates a uniquely named temporary beside the
 * target, Write appends to it, and Commit syncs it and renames it over the target. Abandon, also
 * run by the destructor, closes and unlinks whatever was not committed.
 */
#include "api/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "shell/file_moving_aside.h"

namespace api {
namespace {

std::atomic<unsigned> g_temp_counter{0};

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {}

ReplacingFile::~ReplacingFile() { Abandon(); }

// Target "save.cfg" in process 4242 with counter 1 gives the temporary "save.cfg.~4242-1.part".
boost::system::error_code ReplacingFile::Open() {
  // Process id and counter keep concurrent writers of one target apart; O_EXCL and O_NOFOLLOW
  // make sure the name is ours and not a link planted somewhere else.
  std::string temp =
      target_ + ".~" + std::to_string(getpid()) + "-" + std::to_string(++g_temp_counter) + ".part";
  struct stat old {};
  // Only a regular file's mode is copied. Without a target, the mode is 0666 less the umask.
  const bool has_old = stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const int fd = shell::CreateFileMovingAside(
      temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return LastError();
  fd_ = fd;
  temp_path_ = std::move(temp);
  if (has_old) fchmod(fd_, old.st_mode & 07777);
  return {};
}

boost::system::error_code ReplacingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return {EBADF, boost::system::system_category()};
  while (!bytes.empty()) {
    const ssize_t put = write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      // A write cut short by a signal is retried, and a partial write drops only the bytes already
      // written.
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

boost::system::error_code ReplacingFile::Commit() {
  if (fd_ < 0) return {EBADF, boost::system::system_category()};
  // fsync comes before the rename, so the target name never points at data not yet on disk.
  if (fsync(fd_) != 0 || close(std::exchange(fd_, -1)) != 0 ||
      rename(temp_path_.c_str(), target_.c_str()) != 0) {
    // errno is read before Abandon, whose close and unlink could change it.
    const boost::system::error_code error = LastError();
    Abandon();
    return error;
  }
  // Clearing the path keeps the destructor's Abandon from unlinking the renamed file.
  temp_path_.clear();
  return {};
}

void ReplacingFile::Abandon() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
}

}  // namespace api
