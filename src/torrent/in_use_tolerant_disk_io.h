#pragma once

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

namespace torrent {

// The engine's own disk I/O, with payload files that cannot be opened for writing as they are
// (a running executable) moved aside and replaced through core::CreateFileMovingAside before
// the engine opens them: when a torrent's files are checked, and again for a file whose write
// failed to open, so that the next attempt finds a fresh file. Files the torrent marks
// executable that are already there get their execute bits at the same points.
std::unique_ptr<lt::disk_interface> InUseTolerantDiskIo(lt::io_context& ioc,
                                                        const lt::settings_interface& settings,
                                                        lt::counters& counters);

}  // namespace torrent
