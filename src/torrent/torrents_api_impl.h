#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_table.h"
#include "core/thread_check.h"
#include "torrent/alert_reporter.h"
#include "torrent/client_slot.h"

namespace torrent {

// launcher.torrent: one BitTorrent session with at most one torrent, and its alerts.
class TorrentsAPI_Impl final : public bridge::api_base<TorrentsAPI_Impl, bridge::ComponentAPI> {
 public:
  static const std::string_view kFragment;
  static std::span<const bridge::Entry<TorrentsAPI_Impl>> Table();

  // `torrents_disabled`: the command line asked for no torrents at all. `trusted_keys`: the
  // public keys whose signatures a torrent needs; none in development.
  TorrentsAPI_Impl(std::string root_dir, bool torrents_disabled,
                   std::vector<std::string> trusted_keys = {});
  ~TorrentsAPI_Impl() override;

  void Init(bridge::Browser* browser, bridge::BgThread* bg_thread) override;
  // Ends the session, if any, on the UI thread; a call still running on the background thread
  // keeps its own reference to the client until it returns.
  void Stop() override;

 private:
  void SessionStart(std::int32_t flags, std::int32_t alert_mask);
  void SessionStop();
  void Pause(bool paused);
  void SetAlertMask(std::int32_t mask);
  void SetSessionOption(const std::u16string& name, double value);
  void ListenOn(std::int32_t first, std::int32_t last);
  void EnableUpnp(bool enabled);
  void EnableNatpmp(bool enabled);
  void PostStatus();
  // `release`: "application version kind" the torrent must be signed for, or empty for any.
  void AddUrl(const std::u16string& url, const std::u16string& resume_name,
              const std::u16string& release);
  void AddFile(const std::u16string& name, const std::u16string& resume_name,
               const std::u16string& release);
  void Remove();
  void SaveResumeData(std::int32_t flags, const std::u16string& resume_name);
  bridge::RawScript GetStatus();
  double SpaceNeed();

  // The client for one call, or the no-session error; the call holds it until it returns.
  std::shared_ptr<Client> RequireAddable();
  ReleaseCheck CheckFor(const std::u16string& release) const;

  const std::string root_dir_;
  const bool torrents_disabled_;
  const std::vector<std::string> trusted_keys_;
  core::OneThread worker_;  // debug builds: every handler runs on the background thread
  ClientSlot slot_;  // background thread, and Stop on the UI thread
  std::unique_ptr<AlertReporter> reporter_;  // set by Init
};

}  // namespace torrent
