#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/bg_thread.h"
#include "torrent/client.h"
#include "torrent/client_slot.h"

namespace torrent {

// Carries engine alerts to the page: the engine's notify posts one drain to the background
// thread per batch; the drain renders every queued alert and hands the page's call of
// launcher.torrent.on_alert to the sink, one call per alert, in the engine's order. Once the
// application is quitting nothing is posted, drained or handed out any more.
class AlertReporter {
 public:
  // Receives the script text of one on_alert call; will run it in the page on the UI thread.
  using Sink = std::function<void(std::string script)>;

  // `bg_thread` and `slot` must outlive the reporter; the reporter must outlive every task it
  // posted that still runs.
  AlertReporter(bridge::BgThread& bg_thread, const ClientSlot& slot, Sink sink);

  // For Client::set_alert_notify; runs on the engine's network thread.
  [[nodiscard]] Client::Notify NotifyFunction();
  // For Client::process_alerts and ClientSlot::StopClient.
  [[nodiscard]] Client::Deliver DeliverFunction();

  void notify_alerts();
  void drain_alerts();
  void deliver_alert(int category, const std::string& type, const std::string& message,
                     const std::string& data);

  // launcher.torrent.on_alert(category,"type","message",data) with type and message escaped
  // for a double-quoted script string.
  [[nodiscard]] static std::string OnAlertScript(int category, std::string_view type,
                                                 std::string_view message, std::string_view data);

 private:
  bridge::BgThread& bg_thread_;
  const ClientSlot& slot_;
  Sink sink_;
};

}  // namespace torrent
