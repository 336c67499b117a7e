#include "core/file_moving_aside.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace core {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(int fd, std::string_view text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

using test_support::TempDir;

// A copy of sleep(1) running from a temporary directory: a file that cannot be opened for
// writing while it runs (ETXTBSY).
class RunningExecutable {
 public:
  explicit RunningExecutable(const fs::path& path) : path_(path) {
    fs::copy_file("/bin/sleep", path_);
    original_ = ReadAll(path_);
    const std::string file = path_.string();
    char* argv[] = {const_cast<char*>(file.c_str()), const_cast<char*>("30"), nullptr};
    // The copy's descriptor can linger in a forked child for a moment; retry the exec.
    test_support::WaitFor(
        [&] {
          if (posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environ) == 0) return true;
          pid_ = 0;
          return false;
        },
        std::chrono::seconds(1));
    // Wait until the kernel has the file mapped as the running image.
    test_support::WaitFor([&] { return !Image().empty(); }, std::chrono::seconds(1),
                          std::chrono::milliseconds(10));
  }
  ~RunningExecutable() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Where the running image lives now.
  fs::path Image() const {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : fs::path();
  }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& original() const { return original_; }

 private:
  fs::path path_;
  std::string original_;
  pid_t pid_ = 0;
};

TEST(CreateFileMovingAside, RunningExecutableIsReplacedByAFreshFile) {
  TempDir dir;
  const fs::path exe = dir.path() / "client";
  RunningExecutable running(exe);
  ASSERT_TRUE(running.Alive());
  ASSERT_EQ(open(exe.c_str(), O_WRONLY), -1);
  ASSERT_EQ(errno, ETXTBSY);

  const int fd = CreateFileMovingAside(exe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  WriteAll(fd, "new build");
  close(fd);

  EXPECT_EQ(ReadAll(exe), "new build");
  EXPECT_TRUE(running.Alive());
  const fs::path aside = running.Image();
  EXPECT_EQ(aside.parent_path(), fs::path(SideFolder()));
  EXPECT_EQ(aside.extension(), ".~tmp");
  EXPECT_EQ(ReadAll(aside), running.original());
  // The fresh file keeps the old file's permissions: a replaced program stays runnable.
  EXPECT_EQ(fs::status(exe).permissions(), fs::status(aside).permissions());
}

TEST(CreateFileMovingAside, OpenWithoutTruncateStartsFromACopy) {
  for (int flags : {O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_TRUNC}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    const fs::path exe = dir.path() / "client";
    RunningExecutable running(exe);
    const int fd = CreateFileMovingAside(exe.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    // O_TRUNC alone still truncates the copy; only the others keep the old bytes.
    EXPECT_EQ(ReadAll(exe), (flags & O_TRUNC) ? "" : running.original());
    EXPECT_EQ(ReadAll(running.Image()), running.original());
  }
}

// A copy that cannot be completed (here: past the file size limit) must not stand for the file:
// the open fails with the copy's error and the old file is back under its name.
TEST(CreateFileMovingAside, AFailedCopyPutsTheOldFileBack) {
  TempDir dir;
  const fs::path exe = dir.path() / "client";
  RunningExecutable running(exe);
  ASSERT_TRUE(running.Alive());
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  errno = 0;
  const int fd = CreateFileMovingAside(exe.c_str(), O_WRONLY | O_CLOEXEC);
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(ReadAll(exe), running.original());
  EXPECT_EQ(running.Image(), exe);
}

TEST(CreateFileMovingAside, MovedAsideNamesAreDistinct) {
  TempDir dir;
  RunningExecutable a(dir.path() / "a");
  RunningExecutable b(dir.path() / "b");
  for (const fs::path& p : {dir.path() / "a", dir.path() / "b"}) {
    const int fd = CreateFileMovingAside(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  EXPECT_NE(a.Image(), b.Image());
  EXPECT_EQ(a.Image().parent_path(), b.Image().parent_path());
}

TEST(CreateFileMovingAside, FailuresThatAreNotMovedAside) {
  TempDir dir;
  const fs::path missing = dir.path() / "no" / "such";
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "keep";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(plain, link);
  struct Case {
    fs::path path;
    int flags;
    int error;
  };
  const Case cases[] = {
      {missing, O_WRONLY, ENOENT},            // nothing there to move
      {missing, O_WRONLY | O_CREAT, ENOENT},  // its directory is missing
      {dir.path() / "none", O_RDONLY, ENOENT},
      {plain, O_WRONLY | O_CREAT | O_EXCL, EEXIST},  // an exclusive create must fail
      {dir.path(), O_WRONLY, EISDIR},                // directories are never moved
      {link, O_WRONLY | O_NOFOLLOW, ELOOP},          // only a busy file is moved, nothing else
  };
  const auto before = fs::exists(SideFolder()) ? std::distance(fs::directory_iterator(SideFolder()),
                                                               fs::directory_iterator())
                                               : 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    errno = 0;
    EXPECT_EQ(CreateFileMovingAside(c.path.c_str(), c.flags | O_CLOEXEC), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(ReadAll(plain), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(dir.path()));
  const auto after = fs::exists(SideFolder()) ? std::distance(fs::directory_iterator(SideFolder()),
                                                              fs::directory_iterator())
                                              : 0;
  EXPECT_EQ(before, after);
}

TEST(CleanSideFolder, RemovesOnlyFilesNoLongerInUse) {
  TempDir dir;
  // Two programs moved aside; the first has ended, the second's old image is still held open.
  const auto move_aside = [&](const char* name) {
    RunningExecutable running(dir.path() / name);
    const int fd = CreateFileMovingAside((dir.path() / name).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    close(fd);
    return running.Image();
  };
  const fs::path idle = move_aside("idle");
  const fs::path held = move_aside("held");
  ASSERT_EQ(idle.parent_path(), fs::path(SideFolder()));
  ASSERT_EQ(held.parent_path(), fs::path(SideFolder()));
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);

  EXPECT_GE(CleanSideFolder(), 1);
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_TRUE(fs::exists(held));
  close(holder);
  EXPECT_GE(CleanSideFolder(), 1);
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace core
