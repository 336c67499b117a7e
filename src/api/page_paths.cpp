/*
 * Turns names handed over by the page into paths below the game root, and reports refusals as
 * boost system errors carrying errno values.
 */
#include "api/page_paths.h"

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "bridge/script_value.h"
#include "shell/game_root.h"

namespace api {

void ThrowSystemError(int error, const char* context) {
  const boost::system::error_code code(error, boost::system::system_category());
  if (context == nullptr) throw boost::system::system_error(code);
  throw boost::system::system_error(code, context);
}

std::string ResolvePagePath(const std::string& root, std::u16string_view name,
                            const char* context) {
  std::optional<std::string> path = shell::ResolveBelowRoot(root, bridge::Narrow(name));
  // Whatever the resolver's reason for refusing a name, the page sees EPERM.
  if (!path) ThrowSystemError(EPERM, context);
  return *std::move(path);
}

}  // namespace api
