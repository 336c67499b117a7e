#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/game_root.h"
#include "torrent/client.h"

namespace torrent {

// The one engine session. Operations are serialised by one lock, so the owner may stop and
// release the client on the UI thread while a background call is still inside it: the release
// waits for that call's operation to end.
class ClientImpl final : public Client {
 public:
  // `root_dir` is the game root; payload, resume files and torrent files live below it. `flags`:
  // 1 adds the engine's default extensions, 2 starts its default services (UPnP, NAT-PMP, local
  // peer discovery; never the DHT). `listen_address` is where the session listens: on a port the
  // system chooses from the start, on the ports listen_on gives afterwards.
  ClientImpl(const std::string& root_dir, int flags, int alert_mask,
             std::string listen_address = "0.0.0.0");
  ~ClientImpl() override = default;

  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  void set_alert_notify(Notify notify) override;
  // `deliver` runs under the client's lock and must not call the client.
  void process_alerts(const Deliver& deliver) override;
  void listen_on(int first, int last) override;
  void enable_upnp(bool enabled) override;
  void enable_natpmp(bool enabled) override;
  void set_session_option(const std::string& name, double value) override;
  void set_alert_mask(int mask) override;
  void post_status() override;
  void add_url(const std::string& url, const std::string& resume_name,
               const ReleaseCheck& check = {}) override;
  void add_file(const std::string& path, const std::string& resume_name,
                const ReleaseCheck& check = {}) override;
  void remove() override;
  [[nodiscard]] bool has_torrent() override;
  [[nodiscard]] std::string get_status() override;
  [[nodiscard]] std::uint64_t space_need() override;
  void save_resume_data(int flags, const std::string& resume_name) override;
  void pause(bool paused) override;
  // While the application quits, first keeps what was downloaded: the torrent's resume data is
  // written to the name the page gave last (on add or save_resume_data), waiting for the engine
  // at most `kQuitSaveTimeout`.
  void stop() override;

  static constexpr std::chrono::milliseconds kQuitSaveTimeout{5000};

  // The whole file, or nothing when it cannot be opened or read.
  [[nodiscard]] static std::vector<char> read_entire_file(const std::string& path);
  [[nodiscard]] static std::vector<char> read_entire_file(int fd);
  // Writes `name` below `root` through the safe writer; on any failure the old file stays.
  // Silent.
  static void write_resume_file(const core::GameRoot& root, const std::string& name,
                                const std::vector<char>& bytes);

 private:
  [[nodiscard]] bool HasTorrentLocked() const;
  void AddTorrent(lt::add_torrent_params params, const std::string& resume_name);
  void SaveResumeDataBeforeQuit();

  // Members in the order they must be destroyed backwards: the session goes before the lock,
  // and the engine waits for its threads while it shuts down.
  std::mutex lock_;
  // Name given to the last save_resume_data, folded, relative to root_dir_.
  std::string resume_save_name_;
  // The resume name given last, by an add or by save_resume_data, folded; where a quit saves to.
  std::string last_resume_name_;
  lt::session engine_session_;
  lt::torrent_handle current_torrent_;
  bool user_paused_ = false;
  std::uint32_t last_status_tick_;
  std::string root_dir_;
  std::string listen_address_;
};

}  // namespace torrent
