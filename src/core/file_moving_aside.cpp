#include "core/file_moving_aside.h"

#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <set>
#include <string_view>

namespace core {
namespace {

// Numbers every moved-aside file of this process; with the tick count and the process id it
// keeps names distinct even for moves within one millisecond.
std::atomic<std::uint32_t> g_moved_aside_counter{0};

std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::string MovedAsideName() {
  const std::uint32_t n = ++g_moved_aside_counter;
  return SideFolder() + "/" + std::to_string(TickCount()) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(n) + ".~tmp";
}

// Copies `from` to the new file `to`, keeping `mode`; errno of the first failure, or 0.
int CopyFile(const std::string& from, const char* to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int error = errno;
    close(in);
    return error;
  }
  char buf[1 << 16];
  int error = 0;
  while (error == 0) {
    const ssize_t got = read(in, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t put = write(out, buf + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) error = put < 0 ? errno : EIO;
      else done += put;
    }
  }
  if (error == 0 && fchmod(out, mode) != 0) error = errno;
  close(in);
  if (close(out) != 0 && error == 0) error = errno;
  return error;
}

bool WantsWrite(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

// Every path some process of ours holds open or mapped.
std::set<std::string> PathsInUse() {
  std::set<std::string> paths;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return paths;
  while (const dirent* e = readdir(proc)) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = "/proc/" + std::string(pid);
    if (DIR* fds = opendir((base + "/fd").c_str())) {
      while (const dirent* f = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = base + "/fd/" + f->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) paths.emplace(target, static_cast<std::size_t>(n));
      }
      closedir(fds);
    }
    std::ifstream maps(base + "/maps");
    for (std::string line; std::getline(maps, line);) {
      const auto slash = line.find('/');
      if (slash == std::string::npos) continue;
      std::string path = line.substr(slash);
      if (path.ends_with(" (deleted)")) continue;
      paths.insert(std::move(path));
    }
  }
  closedir(proc);
  return paths;
}

}  // namespace

const std::string& SideFolder() {
  static const std::string folder = ExecutableDirectory() + "/deleteme";
  return folder;
}

int CreateFileMovingAside(const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags, mode);
  if (fd >= 0 || !WantsWrite(flags)) return fd;

  const int first_error = errno;
  struct stat st{};
  // Only a file in use (a running program) is moved aside; every other failure, and a path
  // that names nothing or a directory, gives the first answer.
  if (first_error != ETXTBSY || stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
    errno = first_error;
    return -1;
  }

  mkdir(SideFolder().c_str(), 0755);
  const std::string aside = MovedAsideName();
  if (rename(path, aside.c_str()) == 0) {
    // Only a create-and-truncate open starts from nothing; every other open keeps the contents.
    const bool create_always = (flags & O_CREAT) != 0 && (flags & O_TRUNC) != 0;
    if (!create_always) {
      if (const int error = CopyFile(aside, path, st.st_mode & 07777); error != 0) {
        // A partial copy must not stand for the file: the original goes back in its place.
        unlink(path);
        rename(aside.c_str(), path);
        errno = error;
        return -1;
      }
    }
  }
  const int again = open(path, flags, st.st_mode & 07777);
  if (again >= 0) {
    const int saved = errno;
    fchmod(again, st.st_mode & 07777);
    errno = saved;
  }
  return again;
}

int CleanSideFolder() {
  DIR* dir = opendir(SideFolder().c_str());
  if (dir == nullptr) return 0;
  const std::set<std::string> in_use = PathsInUse();
  int removed = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".~tmp")) continue;
    const std::string path = SideFolder() + "/" + std::string(name);
    if (in_use.count(path) == 0 && unlink(path.c_str()) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace core
