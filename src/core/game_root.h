#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Owns one file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a name from outside (a page, a patch, resume data) was refused.
enum class Refusal {
  none,
  absolute,  // starts at the file-system root
  outside,   // its ".." leave the root, or it names the root where that is not allowed
  link,      // a symbolic link on the way leads outside the root
  nul,       // holds a NUL, which would cut the name short at the system
};

// How a name is taken.
struct NameRules {
  bool allow_root = true;  // the name may fold onto the root itself
  bool check_last = true;  // false: the last component is never followed (removing a link)
};

// What became of an open: refused, failed with a system error, or done (both zero).
struct Outcome {
  Refusal refusal = Refusal::none;
  int error = 0;
  [[nodiscard]] bool ok() const { return refusal == Refusal::none && error == 0; }
};

// Folds "." and ".." of `name` (either separator) into the parts below the root, joined by "/";
// empty for the root itself.
[[nodiscard]] Refusal FoldName(std::string_view name, bool allow_root, std::string& relative);

// The one rule for names below the game root. Names are folded on paper, so the system never
// sees a ".." of theirs; the folded name is then opened by the kernel in one step that never
// leaves the root (openat2 with RESOLVE_BENEATH), or, where that call is missing, by a walk
// from directory handle to directory handle that follows no link it has not checked. Links
// inside the root are followed; an absolute link is taken when it leads below the root.
class GameRoot {
 public:
  enum class Resolver { kernel, walk };

  explicit GameRoot(std::string root, Resolver resolver = Resolver::kernel);

  [[nodiscard]] const std::string& path() const { return root_; }

  // Opens `name` with open(2) `flags` and `mode`; a link as the last component is followed
  // only while it stays below the root.
  Outcome Open(std::string_view name, NameRules rules, int flags, mode_t mode, UniqueFd& fd) const;

  // Opens the folder holding `name` for reading and gives the last component in `leaf`; the
  // root itself has the leaf ".". With `rules.check_last`, a leaf that is a link leading out is
  // refused too.
  Outcome OpenParent(std::string_view name, NameRules rules, UniqueFd& dir,
                     std::string& leaf) const;

  // Creates the folder `name` unless something of that name is there already. A failure counts
  // only when the name then names nothing.
  Outcome MakeFolder(std::string_view name) const;
  // MakeFolder for every folder above `name`'s last component, from the root down.
  Outcome MakeParents(std::string_view name, NameRules rules) const;

  // The full path of `name` below the root, checked against links as they are now; for the
  // few callers that must hand a path to a library. Prefer Open, which leaves no gap.
  Outcome Resolve(std::string_view name, NameRules rules, std::string& path) const;

  // Runs in the walk between the look at the last part and its open, the gap a link swapped
  // in would use; tests put the swap there.
  void SetBeforeLastOpen(std::function<void()> hook) { before_last_open_ = std::move(hook); }

 private:
  // Opens the folded `relative` below the root's handle `root_fd`.
  Outcome OpenFolded(int root_fd, const std::string& relative, int flags, mode_t mode,
                     UniqueFd& fd) const;
  int Walk(int root_fd, const std::string& real_root, const std::string& relative, int flags,
           mode_t mode) const;

  std::string root_;
  Resolver resolver_;
  std::function<void()> before_last_open_;
};

// The page's error for a refused name: EPERM in the system category, with `context` (nullptr
// for none). Thrown as boost::system::system_error.
[[noreturn]] void ThrowRefused(const char* context);
// Any other system error `error` (an errno value) with `context`.
[[noreturn]] void ThrowSystemError(int error, const char* context);
// Throws the page's error for a failed Outcome; returns for a good one.
void ThrowIfFailed(const Outcome& outcome, const char* context);

}  // namespace core
