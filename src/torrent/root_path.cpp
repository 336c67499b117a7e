#include "torrent/root_path.h"

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "shell/game_root.h"

namespace torrent {

std::string ResolveBelowRoot(const std::string& root, const std::string& name,
                             const char* context) {
  // The launcher's one rule for names from outside: below the root, through no link leading out.
  auto path = shell::ResolveBelowRoot(root, name);
  if (!path) {
    throw boost::system::system_error(EACCES, boost::system::system_category(), context);
  }
  return *path;
}

}  // namespace torrent
