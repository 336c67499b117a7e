/*
 * Turns outside item names into paths below a game root. Resolve works on the text alone, and
 * CheckLinks then walks the resolved path on disk, refusing a symbolic link whose real target is
 * not below the root's real path. Both return a tag on refusal and null on success.
 */
#include "patch/item_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace patch {
namespace {

std::string RealPath(const std::string& path, bool& ok) {
  // realpath allocates its result when given null, so the unique_ptr frees it with std::free.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  ok = real != nullptr;
  return ok ? std::string(real.get()) : std::string();
}

bool IsBelow(const std::string& path, const std::string& root) {
  // With "/" as root the separator test below would demand a second slash, so every path counts as
  // below it.
  if (root == "/") return true;
  // The separator check keeps "/game2" from counting as below "/game".
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

ItemPath::ItemPath(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // An empty root means the current directory.
  if (root_.empty()) root_.assign(1, '.');
  bool ok = false;
  real_root_ = RealPath(root_, ok);
  // When the root cannot be resolved, link targets are compared against it as given.
  if (!ok) real_root_ = root_;
}

Tag ItemPath::Resolve(std::string_view relative, bool allow_root, std::string& path) const {
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\'))
    return "name.absolute";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= also handles the part after the last separator. For example "a//./b/../c" yields the
  // parts a, b, then drops b, then adds c, leaving a and c.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to drop would climb above the root.
      if (parts.empty()) return "name.outside";
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty() && !allow_root) return "name.outside";
  path = root_;
  for (const std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return nullptr;
}

Tag ItemPath::CheckLinks(const std::string& path, bool check_last) const {
  // Components are checked from the root down; the first one that does not exist ends the
  // walk, as nothing below it can exist either.
  std::size_t at = root_.size();
  while (at < path.size()) {
    // Starting one past `at` skips the separator the previous component ended on.
    std::size_t next = path.find('/', at + 1);
    if (next == std::string::npos) next = path.size();
    const bool last = next == path.size();
    if (last && !check_last) break;
    const std::string prefix = path.substr(0, next);
    struct stat st{};
    if (lstat(prefix.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      bool ok = false;
      const std::string real = RealPath(prefix, ok);
      if (!ok || !IsBelow(real, real_root_)) return "name.symlink";
    }
    at = next;
  }
  return nullptr;
}

}  // namespace patch
