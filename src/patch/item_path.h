#pragma once

#include "patch/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace patch {

// Item names are outside input: every path an item touches must lie below the game root. Names
// are resolved lexically ("." and ".." folded, either separator), so the system never sees a
// ".." of theirs; what exists on disk is then checked for symbolic links that lead out.
class ItemPath {
 public:
  explicit ItemPath(std::string root);

  // Resolves `relative` (forward slashes) to a path below the root, into `path`. Tags:
  // "name.absolute" for a name that starts at the file-system root, "name.outside" for one
  // whose ".." leave the game root (or that names the root itself when `allow_root` is false).
  Tag Resolve(std::string_view relative, bool allow_root, std::string& path) const;

  // Refuses ("name.symlink") a path on which an existing symbolic link leads outside the root
  // or nowhere. The last component is left out when `check_last` is false (removing a link
  // never follows it).
  Tag CheckLinks(const std::string& path, bool check_last) const;

  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  std::string root_;       // as given, without a trailing slash
  std::string real_root_;  // with every link resolved
};

}  // namespace patch
