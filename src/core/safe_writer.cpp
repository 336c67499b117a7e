#include "core/safe_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <regex>

namespace core {
namespace {

std::atomic<unsigned> g_temp_counter{0};

// Short whatever the target's length, so that a target name near the system's limit still has
// room for its temporary file. Process id and counter keep concurrent writers apart.
std::string TempName() {
  return ".~" + std::to_string(getpid()) + "-" + std::to_string(++g_temp_counter) + ".part";
}

// The writer's process id when `name` is one of its temporary names, else 0.
pid_t TempOwner(const std::string& name) {
  static const std::regex pattern(R"(^\.~([0-9]{1,9})-[0-9]+\.part$)");
  std::smatch m;
  return std::regex_match(name, m, pattern) ? static_cast<pid_t>(std::stol(m[1])) : 0;
}

}  // namespace

int RemoveStaleTemporaries(const std::string& dir) {
  namespace fs = std::filesystem;
  constexpr int kMaxDepth = 16;
  int removed = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    const fs::directory_entry& entry = *it;
    std::error_code ignored;
    if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
    const pid_t owner = TempOwner(entry.path().filename().string());
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
    if (fs::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
}

SafeWriter::SafeWriter(int (*sync)(int)) : sync_(sync != nullptr ? sync : &::fsync) {}

SafeWriter::~SafeWriter() { Abandon(); }

int SafeWriter::Open(UniqueFd dir, std::string leaf, mode_t mode) {
  Abandon();
  struct stat old{};
  if (fstatat(dir.get(), leaf.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode))
    mode = old.st_mode & 07777;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = TempName();
    // A fresh exclusive name: never a file some other writer has, never a planted link.
    const int fd =
        openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_.reset(fd);
      temp_ = std::move(temp);
      dir_ = std::move(dir);
      leaf_ = std::move(leaf);
      fchmod(fd, mode);  // the umask must not narrow the target's permissions
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return errno;
}

Outcome SafeWriter::Open(const GameRoot& root, std::string_view name, NameRules rules,
                         mode_t mode) {
  UniqueFd dir;
  std::string leaf;
  const Outcome found = root.OpenParent(name, rules, dir, leaf);
  if (!found.ok()) return found;
  return {Refusal::none, Open(std::move(dir), std::move(leaf), mode)};
}

int SafeWriter::Write(const void* data, std::size_t size) {
  if (!file_.valid()) return EBADF;
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = write(file_.get(), at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

int SafeWriter::Commit() {
  if (!file_.valid()) return EBADF;
  // The data reach the disk before the name does, so a crash never leaves an empty target.
  int error = sync_(file_.get()) != 0 ? errno : 0;
  // Some file systems report a failed write only when the file is closed.
  if (error == 0 && close(file_.release()) != 0) error = errno;
  if (error == 0 && renameat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str()) != 0)
    error = errno;
  if (error != 0) {
    Abandon();
    return error;
  }
  temp_.clear();
  // The new name itself; the contents already stand, so a failure here changes nothing.
  (void)sync_(dir_.get());
  dir_.reset();
  return 0;
}

void SafeWriter::Abandon() {
  file_.reset();
  if (!temp_.empty()) unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  dir_.reset();
}

}  // namespace core
