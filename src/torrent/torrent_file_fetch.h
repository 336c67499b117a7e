#pragma once

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace torrent {

// Fetches a .torrent file over http:// or https:// (certificates checked against the system's
// store), following up to five redirects, within a fixed time and size. The engine no longer
// fetches torrent files from web addresses itself. On failure the result is empty and `error`
// says why; an HTTP status other than 200 is reported in the engine's HTTP error category.
[[nodiscard]] std::vector<char> DownloadTorrentFile(const std::string& url,
                                                    boost::system::error_code& error);

}  // namespace torrent
