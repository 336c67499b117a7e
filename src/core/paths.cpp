/*
 * Finds the running executable's directory once, from the /proc/self/exe link, and keeps it for
 * every later call.
 */
#include "core/paths.h"

#include <unistd.h>

#include <climits>

namespace core {

const std::string& ExecutableDirectory() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    // A failed read, or a path with no slash, gives ".".
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string(".");
    const std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }();
  return dir;
}

}  // namespace core
