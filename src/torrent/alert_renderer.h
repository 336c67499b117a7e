#pragma once

#include <string>

#include <libtorrent/alert.hpp>

namespace torrent {

// The page's name of an alert kind: the engine's name with "_alert" appended.
[[nodiscard]] std::string AlertTypeName(const lt::alert& alert);

// The alert's category bits as the page receives them.
[[nodiscard]] int AlertCategory(const lt::alert& alert);

// Appends the data members of `alert` (no braces) to `out`. Kinds without members, and kinds the
// page does not know, append nothing. A save resume data alert also appends nothing: its data go
// to the resume file, which is the client's business.
void render_alert(const lt::alert& alert, std::string& out);

}  // namespace torrent
