#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "torrent/release_signature.h"

namespace torrent {

// One BitTorrent session with at most one torrent. All operations run on the background thread;
// the notify function given to set_alert_notify runs on the engine's network thread.
//
// Names (resume data names, torrent file names) are UTF-8 and relative to the game root.
class Client {
 public:
  using Notify = std::function<void()>;
  // category, type ("..._alert"), message, data object text; all strings UTF-8.
  using Deliver = std::function<void(int category, const std::string& type,
                                     const std::string& message, const std::string& data)>;

  virtual ~Client() = default;

  virtual void set_alert_notify(Notify notify) = 0;
  virtual void process_alerts(const Deliver& deliver) = 0;
  virtual void listen_on(int first, int last) = 0;
  virtual void enable_upnp(bool enabled) = 0;
  virtual void enable_natpmp(bool enabled) = 0;
  virtual void set_session_option(const std::string& name, double value) = 0;
  virtual void set_alert_mask(int mask) = 0;
  virtual void post_status() = 0;
  // With `check.keys` set, a torrent that is not signed as `check` asks is refused.
  virtual void add_url(const std::string& url, const std::string& resume_name,
                       const ReleaseCheck& check = {}) = 0;
  virtual void add_file(const std::string& path, const std::string& resume_name,
                        const ReleaseCheck& check = {}) = 0;
  virtual void remove() = 0;
  [[nodiscard]] virtual bool has_torrent() = 0;
  [[nodiscard]] virtual std::string get_status() = 0;
  // The bytes the torrent's wanted files still have to take on disk beyond what they hold now
  // (the payload is written in place); 0 while its file list is unknown.
  [[nodiscard]] virtual std::uint64_t space_need() = 0;
  virtual void save_resume_data(int flags, const std::string& resume_name) = 0;
  virtual void pause(bool paused) = 0;
  virtual void stop() = 0;
};

}  // namespace torrent
