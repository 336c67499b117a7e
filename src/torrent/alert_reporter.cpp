#include "torrent/alert_reporter.h"

#include <cstdint>

#include "shell/quitting.h"

namespace torrent {
namespace {

// The engine's texts are UTF-8 but not guaranteed valid; the page gets U+FFFD for every byte
// that does not start a well-formed sequence, as a UTF-8 to UTF-16 conversion would give.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t b = byte(i);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, min = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    std::uint32_t code = length == 1 ? b : (b & (0x7F >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    valid = valid && code >= min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : ValidUtf8(text)) {
    const auto b = static_cast<std::uint8_t>(c);
    if (c == '"' || c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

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
  std::string script = "launcher.torrent.on_alert(" + std::to_string(category) + ",\"";
  AppendEscaped(script, type);
  script += "\",\"";
  AppendEscaped(script, message);
  script += "\",";
  script += ValidUtf8(data);
  script += ')';
  return script;
}

}  // namespace torrent
