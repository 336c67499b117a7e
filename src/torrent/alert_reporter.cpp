#include "torrent/alert_reporter.h"

#include <cstdint>

#include "bridge/script_value.h"
#include "core/quitting.h"

namespace torrent {

AlertReporter::AlertReporter(bridge::BgThread& bg_thread, const ClientSlot& slot, Sink sink)
    : bg_thread_(bg_thread), slot_(slot), sink_(std::move(sink)) {}

Client::Notify AlertReporter::NotifyFunction() {
  return [this] { notify_alerts(); };
}

Client::Deliver AlertReporter::DeliverFunction() {
  return [this](int category, const std::string& type, const std::string& message,
                const std::string& data) { deliver_alert(category, type, message, data); };
}

void AlertReporter::notify_alerts() {
  if (g_quitting) return;
  bg_thread_.Post([this] { drain_alerts(); });
}

void AlertReporter::drain_alerts() {
  if (g_quitting) return;
  // Held for the drain, so a stop on another thread cannot end the client meanwhile.
  if (const std::shared_ptr<Client> client = slot_.Current()) {
    client->process_alerts(DeliverFunction());
  }
}

void AlertReporter::deliver_alert(int category, const std::string& type,
                                  const std::string& message, const std::string& data) {
  if (g_quitting) return;
  sink_(OnAlertScript(category, type, message, data));
}

std::string AlertReporter::OnAlertScript(int category, std::string_view type,
                                         std::string_view message, std::string_view data) {
  // The engine's texts are UTF-8 but not guaranteed valid: the round trip through UTF-16 gives the
  // page U+FFFD for every broken sequence.
  return bridge::Narrow(bridge::ScriptCall(
      u"launcher.torrent.on_alert",
      {bridge::ScriptValue(static_cast<std::int32_t>(category)),
       bridge::ScriptValue(bridge::Widen(type)), bridge::ScriptValue(bridge::Widen(message)),
       bridge::Widen(data)}));
}

}  // namespace torrent
