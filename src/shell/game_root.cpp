#include "shell/game_root.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace shell {
namespace {

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

std::optional<std::string> ResolveBelowRoot(const std::string& root, std::string_view name) {
  // A NUL would cut the checked path short when it reaches the system ("..\0" names the parent).
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (!text.empty() && text.front() == '/') return std::nullopt;

  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }

  char buf[PATH_MAX];
  if (realpath(root.c_str(), buf) == nullptr) return std::nullopt;
  const std::string real_root = buf;

  // Every link on the way must lead somewhere that exists below the root; below the first part
  // that does not exist yet nothing can lead out.
  std::string path = root;
  for (const std::string& part : parts) {
    path += "/" + part;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) continue;
    if (realpath(path.c_str(), buf) == nullptr || !Within(buf, real_root)) return std::nullopt;
  }
  path = root;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

}  // namespace shell
