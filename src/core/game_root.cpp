/*
 * Opens names only beneath one root folder. FoldName first reduces a name to a relative path
 * without "." or "..", and each call opens the root freshly as an O_PATH descriptor. The folded
 * path is then opened with openat2 and RESOLVE_BENEATH when the kernel resolver is chosen. On
 * EXDEV or ENOSYS, or with the other resolver, Walk goes one part at a time and follows a link
 * only while it stays below the root's real path. OpenParent, MakeParents, MakeFolder and Resolve
 * build on these checks, and ThrowIfFailed turns an Outcome into a boost system_error.
 */
#include "core/game_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include <boost/system/system_error.hpp>

namespace core {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The match must end on a whole component: "/games/a" is within "/games", but "/gamesx" is not,
// because the character after the prefix must be '/'.
bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Calls `f` with every part of `text` between `separators`, empty ones included.
template <class F>
void ForEachPart(std::string_view text, const char* separators, F f) {
  // Looping while start <= size yields a final empty part after a trailing separator ("a/" gives
  // "a" and ""), and one empty part for empty text.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// The non-empty parts of a kernel path, put before or after `parts`.
void SplitInto(std::string_view text, std::deque<std::string>& parts, bool front) {
  std::vector<std::string> found;
  ForEachPart(text, "/", [&](std::string_view part) {
    if (!part.empty()) found.emplace_back(part);
  });
  // Putting parts in front makes the walk go through a link's target before the parts that
  // followed the link.
  if (front) {
    parts.insert(parts.begin(), found.begin(), found.end());
  } else {
    parts.insert(parts.end(), found.begin(), found.end());
  }
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

int OpenAt2(int dir, const char* name, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // With RESOLVE_BENEATH the kernel fails with EXDEV on any step that would leave `dir`, including
  // ".." at the top and absolute links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // At most nine tries; after the last EAGAIN, -1 is returned with errno EAGAIN.
  for (int attempt = 0;; ++attempt) {
    const long fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) return static_cast<int>(fd);
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Both '/' and '\\' separate parts. Example: "a/./b\\..\\c" folds to "a/c". In "a/../../b" the
// second ".." finds no part to pop, so the name is outside. "" and "." fold to an empty path,
// which is accepted only with allow_root.
Refusal FoldName(std::string_view name, bool allow_root, std::string& relative) {
  // A NUL would cut the checked name short when it reaches the system ("..\0" names the parent).
  if (name.find('\0') != std::string_view::npos) return Refusal::nul;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return Refusal::absolute;
  std::vector<std::string_view> parts;
  bool above = false;
  ForEachPart(name, "/\\", [&](std::string_view part) {
    if (part == "..") {
      above = above || parts.empty();
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  });
  if (above || (parts.empty() && !allow_root)) return Refusal::outside;
  relative.clear();
  for (const std::string_view part : parts) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return Refusal::none;
}

GameRoot::GameRoot(std::string root, Resolver resolver)
    : root_(std::move(root)), resolver_(resolver) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_ = ".";
}

int GameRoot::Walk(int root_fd, const std::string& real_root, const std::string& relative,
                   int flags, mode_t mode) const {
  // An empty `dirs` means the walk stands at the root, so a ".." there would leave it and is
  // refused with EXDEV.
  std::vector<UniqueFd> dirs;  // the folders entered below the root, innermost last
  auto current = [&] { return dirs.empty() ? root_fd : dirs.back().get(); };
  std::deque<std::string> parts;
  SplitInto(relative, parts, false);
  int links = 0;
  // 1: `part` was a link and its target now stands in its place; 0: not a link; -1: refused.
  auto splice = [&](const std::string& part) {
    char buf[PATH_MAX];
    // On a part that is not a link, readlinkat fails and the part counts as no link. The target is
    // not NUL-terminated, so only `n` bytes are used.
    const ssize_t n = readlinkat(current(), part.c_str(), buf, sizeof buf);
    if (n < 0) return 0;
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    const std::string_view target(buf, static_cast<std::size_t>(n));
    // An absolute target restarts the walk at the root with the remainder. Example: with real_root
    // "/srv/game", "/srv/game/data/x" puts "data", "x" in front of the remaining parts.
    if (!target.empty() && target.front() == '/') {
      if (!Within(std::string(target), real_root)) {
        errno = EXDEV;
        return -1;
      }
      dirs.clear();
      SplitInto(real_root == "/" ? target : target.substr(real_root.size()), parts, true);
    } else {
      SplitInto(target, parts, true);
    }
    return 1;
  };
  // As with open(2), a final link is not followed under O_NOFOLLOW or an exclusive create.
  const bool follow_last =
      (flags & O_NOFOLLOW) == 0 && !((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0);
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (dirs.empty()) {
        errno = EXDEV;
        return -1;
      }
      dirs.pop_back();
      continue;
    }
    if (parts.empty()) {
      if (follow_last) {
        const int spliced = splice(part);
        if (spliced < 0) return -1;
        if (spliced > 0) continue;
      }
      // before_last_open_ runs between the final link check and the open.
      if (before_last_open_) before_last_open_();
      // A link put in place after the look is not followed.
      return openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    // Inner parts are entered as O_PATH folders without following. If that fails, the part may be
    // a link, so splice is tried; when it is none, the first errno is kept.
    const int fd = openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      dirs.emplace_back(fd);
      continue;
    }
    const int error = errno;
    const int spliced = splice(part);
    if (spliced < 0) return -1;
    if (spliced == 0) {
      errno = error;
      return -1;
    }
  }
  // The name ended on a folder.
  return openat(current(), ".", flags | O_CLOEXEC, mode);
}

Outcome GameRoot::OpenFolded(int root_fd, const std::string& relative, int flags, mode_t mode,
                             UniqueFd& fd) const {
  // An empty folded path names the root itself.
  const char* name = relative.empty() ? "." : relative.c_str();
  if (resolver_ == Resolver::kernel) {
    const int opened = OpenAt2(root_fd, name, flags, mode);
    if (opened >= 0) {
      fd.reset(opened);
      return {};
    }
    // EXDEV: something on the way leads out, or is an absolute link, which the walk below
    // takes when it leads back below the root. ENOSYS: a kernel without openat2.
    if (errno != EXDEV && errno != ENOSYS) return {Refusal::none, errno};
  }
  // Walk compares absolute link targets with the root's resolved path. A refusal inside the walk
  // arrives as EXDEV and is reported as a link refusal.
  const int opened = Walk(root_fd, RealPath(root_), relative, flags, mode);
  if (opened < 0) {
    if (errno == EXDEV) return {Refusal::link, 0};
    return {Refusal::none, errno};
  }
  fd.reset(opened);
  return {};
}

Outcome GameRoot::Open(std::string_view name, NameRules rules, int flags, mode_t mode,
                       UniqueFd& fd) const {
  std::string relative;
  if (const Refusal r = FoldName(name, rules.allow_root, relative); r != Refusal::none)
    return {r, 0};
  const UniqueFd root(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A root that cannot be opened is reported as a refusal with no errno.
  if (!root.valid()) return {Refusal::outside, 0};
  return OpenFolded(root.get(), relative, flags, mode, fd);
}

Outcome GameRoot::OpenParent(std::string_view name, NameRules rules, UniqueFd& dir,
                             std::string& leaf) const {
  std::string relative;
  if (const Refusal r = FoldName(name, rules.allow_root, relative); r != Refusal::none)
    return {r, 0};
  const UniqueFd root(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {Refusal::outside, 0};
  // For the root itself, `dir` is the root and the leaf is ".".
  if (relative.empty()) {
    leaf = ".";
    return OpenFolded(root.get(), relative, O_RDONLY | O_DIRECTORY, 0, dir);
  }
  // Example: "a/b/c" gives parent "a/b" and leaf "c"; "c" gives an empty parent (the root) and
  // leaf "c".
  const std::size_t slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (rules.check_last) {
    UniqueFd last;
    // With check_last the whole name is looked up too, but only a refusal stops the call, so a
    // missing last part still passes.
    const Outcome looked = OpenFolded(root.get(), relative, O_PATH, 0, last);
    if (looked.refusal != Refusal::none) return looked;
  }
  return OpenFolded(root.get(), parent, O_RDONLY | O_DIRECTORY, 0, dir);
}

Outcome GameRoot::MakeParents(std::string_view name, NameRules rules) const {
  std::string relative;
  if (const Refusal r = FoldName(name, rules.allow_root, relative); r != Refusal::none)
    return {r, 0};
  // Example: "a/b/c" makes "a", then "a/b"; the last part is never created.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    if (const Outcome made = MakeFolder(relative.substr(0, slash)); !made.ok()) return made;
  }
  return {};
}

Outcome GameRoot::MakeFolder(std::string_view name) const {
  UniqueFd dir;
  std::string leaf;
  const Outcome opened = OpenParent(name, {}, dir, leaf);
  if (!opened.ok()) return opened;
  // When mkdirat fails, anything already present at the name, a file included, counts as success;
  // mkdir's error is returned only when nothing is there.
  if (mkdirat(dir.get(), leaf.c_str(), 0755) == 0) return {};
  const int error = errno;
  struct stat st{};
  if (fstatat(dir.get(), leaf.c_str(), &st, 0) != 0) return {Refusal::none, error};
  return {};
}

Outcome GameRoot::Resolve(std::string_view name, NameRules rules, std::string& path) const {
  std::string relative;
  if (const Refusal r = FoldName(name, rules.allow_root, relative); r != Refusal::none)
    return {r, 0};
  UniqueFd dir;
  std::string leaf;
  const Outcome looked = OpenParent(relative, rules, dir, leaf);
  // Only a refusal counts: the name need not exist yet.
  if (looked.refusal != Refusal::none) return looked;
  // The path is root_ joined with the folded name, not a resolved real path, so it keeps the root
  // as it was given.
  path = relative.empty() ? root_ : root_ + "/" + relative;
  return {};
}

void ThrowSystemError(int error, const char* context) {
  const boost::system::error_code code(error, boost::system::system_category());
  // A null context gives an error without a prefix message.
  if (context == nullptr) throw boost::system::system_error(code);
  throw boost::system::system_error(code, context);
}

void ThrowRefused(const char* context) { ThrowSystemError(EPERM, context); }

void ThrowIfFailed(const Outcome& outcome, const char* context) {
  // The refusal is checked first, so a refused outcome always throws EPERM whatever its errno.
  if (outcome.refusal != Refusal::none) ThrowRefused(context);
  if (outcome.error != 0) ThrowSystemError(outcome.error, context);
}

}  // namespace core
