#include "torrent/client_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/system/system_error.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/disk_space.h"
#include "core/game_root.h"
#include "core/quitting.h"
#include "core/safe_writer.h"
#include "torrent/alert_renderer.h"
#include "torrent/in_use_tolerant_disk_io.h"
#include "torrent/object_text_writer.h"
#include "torrent/release_signature.h"
#include "torrent/session_settings.h"
#include "torrent/torrent_file_fetch.h"

namespace torrent {
namespace {

constexpr int kAddDefaultExtensions = 1;
constexpr int kStartDefaultFeatures = 2;

std::uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string WithoutTrailingSeparator(std::string dir) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

lt::session_params SessionParams(int flags, int alert_mask, const std::string& listen_address) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("DD", 0, 18, 0, 0));
  // The engine announces to trackers only through a listening socket: until listen_on picks a
  // port, a port the system chooses keeps swarm downloads working.
  pack.set_str(lt::settings_pack::listen_interfaces, listen_address + ":0");
  // A paused download drops its peers and web seeds; the engine's default minute (half a minute
  // for a web seed) before calling one again would stall a resumed download.
  pack.set_int(lt::settings_pack::min_reconnect_time, 1);
  pack.set_int(lt::settings_pack::urlseed_wait_retry, 3);
  pack.set_int(lt::settings_pack::alert_mask, alert_mask);
  pack.set_bool(lt::settings_pack::enable_dht, false);
  const bool features = (flags & kStartDefaultFeatures) != 0;
  pack.set_bool(lt::settings_pack::enable_upnp, features);
  pack.set_bool(lt::settings_pack::enable_natpmp, features);
  pack.set_bool(lt::settings_pack::enable_lsd, features);
  // Writes land in the page cache, so one disk thread per two cores keeps up; the engine's ten
  // only add hand-offs that wait for a free core while the download runs.
  pack.set_int(lt::settings_pack::aio_threads,
               static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)));
  // A file check reads and hashes every piece the player has, on hashing threads of its own (a
  // download hashes on the disk thread): one per core lets the player's check use the machine
  // instead of one core of it.
  pack.set_int(lt::settings_pack::hashing_threads,
               static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  // Writes wait for the disk thread in bigger batches: fewer hand-offs between the network and
  // the disk thread for the same payload.
  pack.set_int(lt::settings_pack::max_queued_disk_bytes, 8 << 20);
  // A peer that speaks only TCP (a plain seed server) would first wait out a uTP connect
  // timeout, seconds before any payload flows; the page turns uTP on by name where it wants it,
  // and peers connecting over uTP are still accepted.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // The tracker hands a seeding launcher its own address back. Peers keyed by address alone
  // make the ban that ends that connection to itself a ban of every player behind the same
  // address (all of them, on one machine or behind one router); keyed by address and port, only
  // the launcher's own endpoint is banned.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  lt::session_params params(std::move(pack));
  if ((flags & kAddDefaultExtensions) == 0) params.extensions.clear();
  params.disk_io_constructor = InUseTolerantDiskIo;
  return params;
}

[[noreturn]] void ThrowSystemError(const lt::error_code& error, const char* context) {
  throw boost::system::system_error(error, context);
}

// Why the engine could not listen on `port`: the engine reports it only as an alert, which
// belongs to the page, so a plain bind tells the caller.
// Every path of the torrent's payload, as the engine will place it below the save path.
std::vector<std::string> PayloadPaths(const lt::add_torrent_params& params) {
  std::vector<std::string> paths;
  if (!params.ti) return paths;
  const lt::file_storage& files = params.ti->files();
  for (const lt::file_index_t f : files.file_range()) {
    if (files.pad_file_at(f)) continue;
    const auto renamed = params.renamed_files.find(f);
    paths.push_back(renamed != params.renamed_files.end() ? renamed->second : files.file_path(f));
  }
  return paths;
}

lt::error_code ListenError(const std::string& address, int port) {
  lt::error_code error(EADDRINUSE, boost::system::system_category());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return lt::error_code(EINVAL, boost::system::system_category());
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lt::error_code(errno, boost::system::system_category());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    error.assign(errno, boost::system::system_category());
  }
  close(fd);
  return error;
}

}  // namespace

ClientImpl::ClientImpl(const std::string& root_dir, int flags, int alert_mask,
                       std::string listen_address)
    : engine_session_(SessionParams(flags, alert_mask, listen_address)),
      last_status_tick_(TickCount()),
      root_dir_(WithoutTrailingSeparator(root_dir)),
      listen_address_(std::move(listen_address)) {}

void ClientImpl::set_alert_notify(Notify notify) {
  std::lock_guard lock(lock_);
  engine_session_.set_alert_notify(std::move(notify));
}

void ClientImpl::process_alerts(const Deliver& deliver) {
  std::lock_guard lock(lock_);
  // The alerts stay valid until the next pop, which only this function makes.
  std::vector<lt::alert*> alerts;
  engine_session_.pop_alerts(&alerts);
  for (const lt::alert* alert : alerts) {
    if (const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
      if (!resume_save_name_.empty()) {
        write_resume_file(core::GameRoot(root_dir_), resume_save_name_,
                          lt::write_resume_data_buf(saved->params));
      }
    }
    std::string data = "{";
    render_alert(*alert, data);
    data += '}';
    deliver(AlertCategory(*alert), AlertTypeName(*alert), alert->message(), data);
  }
}

void ClientImpl::listen_on(int first, int last) {
  std::lock_guard lock(lock_);
  // The engine's own retry on the next port does not cover a port taken over TCP only, so the
  // range is walked here, one port at a time, never falling back to a port outside it.
  for (int port = first;; ++port) {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 listen_address_ + ":" + std::to_string(port));
    pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    engine_session_.apply_settings(std::move(pack));
    if (engine_session_.is_listening()) return;
    if (port >= last) break;
  }
  ThrowSystemError(ListenError(listen_address_, first), "listen");
}

void ClientImpl::enable_upnp(bool enabled) {
  std::lock_guard lock(lock_);
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_upnp, enabled);
  engine_session_.apply_settings(std::move(pack));
}

void ClientImpl::enable_natpmp(bool enabled) {
  std::lock_guard lock(lock_);
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_natpmp, enabled);
  engine_session_.apply_settings(std::move(pack));
}

void ClientImpl::set_session_option(const std::string& name, double value) {
  std::lock_guard lock(lock_);
  apply_setting(engine_session_, name, value);
}

void ClientImpl::set_alert_mask(int mask) {
  std::lock_guard lock(lock_);
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::alert_mask, mask);
  engine_session_.apply_settings(std::move(pack));
}

void ClientImpl::post_status() {
  std::lock_guard lock(lock_);
  // The state update carries only the members of the status object, none of the costly lists.
  engine_session_.post_torrent_updates(lt::status_flags_t{});
}

void ClientImpl::add_url(const std::string& url, const std::string& resume_name,
                         const ReleaseCheck& check) {
  std::lock_guard lock(lock_);
  lt::add_torrent_params params;
  lt::error_code error;
  if (url.starts_with("magnet:")) {
    // A magnet link carries no signature.
    if (!check.keys.empty()) ThrowSystemError(SignatureError::not_signed, "torrent_signature");
    lt::parse_magnet_uri(url, params, error);
    if (error) ThrowSystemError(error, "add_torrent");
  } else {
    const std::vector<char> file = DownloadTorrentFile(url, error);
    if (error) ThrowSystemError(error, "add_torrent");
    error = CheckTorrentSignature(file, check);
    if (error) ThrowSystemError(error, "torrent_signature");
    auto info = std::make_shared<lt::torrent_info>(file, error, lt::from_span);
    if (error) ThrowSystemError(error, "torrent_info");
    params.ti = std::move(info);
  }
  AddTorrent(std::move(params), resume_name);
}

void ClientImpl::add_file(const std::string& path, const std::string& resume_name,
                          const ReleaseCheck& check) {
  std::lock_guard lock(lock_);
  core::UniqueFd file;
  const core::Outcome opened = core::GameRoot(root_dir_).Open(path, {}, O_RDONLY, 0, file);
  if (opened.refusal != core::Refusal::none) core::ThrowRefused("torrent_info");
  if (!file.valid()) {
    ThrowSystemError(lt::error_code(opened.error, boost::system::system_category()),
                     "torrent_info");
  }
  const std::vector<char> bytes = read_entire_file(file.get());
  lt::error_code error = CheckTorrentSignature(bytes, check);
  if (error) ThrowSystemError(error, "torrent_signature");
  auto info = std::make_shared<lt::torrent_info>(bytes, error, lt::from_span);
  if (error) ThrowSystemError(error, "torrent_info");
  lt::add_torrent_params params;
  params.ti = std::move(info);
  AddTorrent(std::move(params), resume_name);
}

void ClientImpl::AddTorrent(lt::add_torrent_params params, const std::string& resume_name) {
  const core::GameRoot root(root_dir_);
  if (!resume_name.empty()) {
    core::UniqueFd file;
    const core::Outcome opened = root.Open(resume_name, {}, O_RDONLY, 0, file);
    if (opened.refusal != core::Refusal::none) core::ThrowRefused("add_torrent");
    std::string folded;
    if (core::FoldName(resume_name, true, folded) == core::Refusal::none && !folded.empty()) {
      last_resume_name_ = std::move(folded);
    }
    const std::vector<char> bytes = file.valid() ? read_entire_file(file.get()) : std::vector<char>();
    lt::error_code error;
    lt::add_torrent_params resumed =
        bytes.empty() ? lt::add_torrent_params{} : lt::read_resume_data(bytes, error);
    const lt::info_hash_t wanted = params.ti ? params.ti->info_hashes() : params.info_hashes;
    // Resume data of some other torrent, or none readable: start without it.
    if (!bytes.empty() && !error && resumed.info_hashes == wanted) {
      if (params.ti) resumed.ti = params.ti;
      for (auto& tracker : params.trackers) resumed.trackers.push_back(std::move(tracker));
      params = std::move(resumed);
      // The engine turns a torrent upload-only when its disk fills and records that; a later
      // run, with room again, downloads.
      params.flags &= ~lt::torrent_flags::upload_mode;
    }
  }
  // Resume data are a file below the root, not a trusted source: a renamed file keeps its
  // new name only when that name stays below the root, as the folded name.
  for (auto it = params.renamed_files.begin(); it != params.renamed_files.end();) {
    std::string folded;
    std::string path;
    if (core::FoldName(it->second, false, folded) == core::Refusal::none &&
        root.Resolve(folded, {.allow_root = false}, path).ok()) {
      it->second = std::move(folded);
      ++it;
    } else {
      it = params.renamed_files.erase(it);
    }
  }
  // The engine opens payload files by name: none may be reached through a link leading out.
  for (const std::string& payload : PayloadPaths(params)) {
    std::string path;
    if (root.Resolve(payload, {.allow_root = false}, path).refusal != core::Refusal::none)
      core::ThrowRefused("add_torrent");
  }
  params.save_path = root_dir_;
  lt::error_code error;
  lt::torrent_handle handle = engine_session_.add_torrent(std::move(params), error);
  if (error) ThrowSystemError(error, "add_torrent");
  current_torrent_ = handle;
}

void ClientImpl::remove() {
  std::lock_guard lock(lock_);
  if (!HasTorrentLocked()) throw std::runtime_error("invalid torrent handle used");
  engine_session_.remove_torrent(current_torrent_, {});
  current_torrent_ = lt::torrent_handle();
}

bool ClientImpl::has_torrent() {
  std::lock_guard lock(lock_);
  return HasTorrentLocked();
}

bool ClientImpl::HasTorrentLocked() const { return current_torrent_.is_valid(); }

std::string ClientImpl::get_status() {
  std::lock_guard lock(lock_);
  if (!HasTorrentLocked()) return "{}";
  lt::torrent_status status;
  try {
    status = current_torrent_.status(lt::torrent_handle::query_accurate_download_counters);
  } catch (const lt::system_error&) {
    return "{}";  // removed by the engine meanwhile
  }
  std::string out = "{";
  ObjectTextWriter w(out);
  w.StatusMembers(status);
  if ((status.flags & lt::torrent_flags::paused) && !user_paused_ && status.errc) {
    w.Bool("error", true);
  }
  if (status.state == lt::torrent_status::downloading) {
    w.Bool("downloading", true);
    w.Int("dl_rate", status.download_payload_rate);
    w.Int("dl_done", status.total_wanted_done);
    w.Int("dl_total", status.total_wanted);
  }
  const std::uint32_t now = TickCount();
  w.Int("dt", static_cast<std::uint32_t>(now - last_status_tick_));
  last_status_tick_ = now;
  out += '}';
  return out;
}

std::uint64_t ClientImpl::space_need() {
  std::lock_guard lock(lock_);
  if (!HasTorrentLocked()) throw std::runtime_error("invalid torrent handle used");
  const std::shared_ptr<const lt::torrent_info> info = current_torrent_.torrent_file();
  if (!info) return 0;
  const std::vector<lt::download_priority_t> priorities = current_torrent_.get_file_priorities();
  const lt::file_storage& files = info->files();
  const core::GameRoot root(root_dir_);
  std::vector<core::FileSpace> wanted;
  std::uint64_t block = 0;
  for (const lt::file_index_t f : files.file_range()) {
    if (files.pad_file_at(f)) continue;
    const auto i = static_cast<std::size_t>(static_cast<int>(f));
    if (i < priorities.size() && priorities[i] == lt::dont_download) continue;
    const std::string path = files.file_path(f);
    if (block == 0) {
      core::VolumeSpace volume;
      if (core::SpaceBelow(root, path, volume).ok()) block = volume.block;
    }
    wanted.push_back(
        {core::AllocatedBelow(root, path), static_cast<std::uint64_t>(files.file_size(f))});
  }
  return core::StillToAllocate(wanted, block);
}

void ClientImpl::save_resume_data(int flags, const std::string& resume_name) {
  std::lock_guard lock(lock_);
  // Checked now, so that a name outside the game root is refused to the caller; the folded
  // name is what is written later, so that no ".." reaches the system.
  std::string folded;
  std::string path;
  const core::Refusal refusal = core::FoldName(resume_name, true, folded);
  if (refusal != core::Refusal::none ||
      core::GameRoot(root_dir_).Resolve(folded, {}, path).refusal != core::Refusal::none) {
    core::ThrowRefused("save_resume_data");
  }
  resume_save_name_ = std::move(folded);
  if (!resume_save_name_.empty()) last_resume_name_ = resume_save_name_;
  if (!HasTorrentLocked()) return;
  current_torrent_.save_resume_data(lt::resume_data_flags_t(static_cast<std::uint8_t>(flags)));
}

void ClientImpl::pause(bool paused) {
  std::lock_guard lock(lock_);
  user_paused_ = paused;
  if (paused) {
    engine_session_.pause();
  } else {
    engine_session_.resume();
  }
}

void ClientImpl::stop() {
  std::lock_guard lock(lock_);
  if (g_quitting && HasTorrentLocked() && !last_resume_name_.empty()) SaveResumeDataBeforeQuit();
  current_torrent_ = lt::torrent_handle();
}

void ClientImpl::SaveResumeDataBeforeQuit() {
  // Nothing changes after the snapshot: no peer is served and no piece is completed.
  engine_session_.pause();
  current_torrent_.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                    lt::torrent_handle::save_info_dict);
  // Nobody delivers alerts any more while quitting, so the ones that come are taken here.
  const auto deadline = std::chrono::steady_clock::now() + kQuitSaveTimeout;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    if (engine_session_.wait_for_alert(
            std::chrono::duration_cast<lt::time_duration>(deadline - now)) == nullptr) {
      return;
    }
    std::vector<lt::alert*> alerts;
    engine_session_.pop_alerts(&alerts);
    for (const lt::alert* alert : alerts) {
      if (const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
        if (saved->handle == current_torrent_) {
          write_resume_file(core::GameRoot(root_dir_), last_resume_name_,
                            lt::write_resume_data_buf(saved->params));
          return;
        }
      } else if (const auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(alert)) {
        if (failed->handle == current_torrent_) return;
      }
    }
  }
}

std::vector<char> ClientImpl::read_entire_file(const std::string& path) {
  const core::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  return read_entire_file(file.get());
}

std::vector<char> ClientImpl::read_entire_file(int fd) {
  struct stat st{};
  std::vector<char> bytes;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // A file that shrank meanwhile counts as unreadable.
      if (got <= 0) {
        bytes.clear();
        break;
      }
      done += static_cast<std::size_t>(got);
    }
  }
  return bytes;
}

void ClientImpl::write_resume_file(const core::GameRoot& root, const std::string& name,
                                   const std::vector<char>& bytes) {
  core::SafeWriter file;
  if (!file.Open(root, name, {}).ok()) return;
  if (file.Write(bytes.data(), bytes.size()) != 0) return;
  (void)file.Commit();
}

}  // namespace torrent
