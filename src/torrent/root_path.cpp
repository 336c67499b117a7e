#include "torrent/root_path.h"

#include <cerrno>

#include <boost/system/system_error.hpp>

namespace torrent {

std::string ResolveBelowRoot(const std::string& root, const std::string& name,
                             const char* context) {
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  bool escapes = relative.starts_with('/');
  for (std::size_t begin = 0; !escapes && begin <= relative.size();) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    escapes = relative.compare(begin, end - begin, "..") == 0;
    begin = end + 1;
  }
  if (escapes) {
    throw boost::system::system_error(EACCES, boost::system::system_category(), context);
  }
  return root + "/" + relative;
}

}  // namespace torrent
