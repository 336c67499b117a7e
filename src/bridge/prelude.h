#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/api_table.h"

namespace bridge {

// Writes the script prelude: the base text, the revision, each component's fragment and entries,
// and the closing text. It also keeps each entry's parameter types for the page-side transport.
class PreludeWriter {
 public:
  struct Signature {
    std::string name;
    std::string types;
  };

  PreludeWriter();

  void Fragment(std::string_view text);
  void Function(std::string_view name, std::string_view proto, std::string_view help, Kind kind,
                std::string_view types);

  template <typename Impl>
  void Component() {
    Fragment(Impl::kFragment);
    for (const Entry<Impl>& e : Impl::Table()) Function(e.name, e.proto, e.help, e.kind, e.types);
  }

  // The whole prelude; ends with "})();".
  [[nodiscard]] std::string Finish() const;
  [[nodiscard]] const std::vector<Signature>& Signatures() const { return signatures_; }

 private:
  std::string text_;
  std::vector<Signature> signatures_;
};

// The prelude line that the page-side transport replaces at injection.
inline constexpr std::string_view kNativeApiCallLine = "    native function api_call();\n";

// The page's end of the call channel and the channel's own script world meet through this DOM
// event; the key of the calling document travels with every call under this window property.
inline constexpr std::string_view kCallEvent = "__kelm_call";
inline constexpr std::string_view kDocumentProperty = "__kelm_document";

// The script that takes the place of kNativeApiCallLine in every frame's page world: a closure-
// local, strict api_call with the argument checks, conversions and exception texts of the native
// one. It holds no secret: it hands each call, with its document's key, to the channel script of
// its own document, and throws "The launcher API is refused to <origin>" where there is none.
[[nodiscard]] std::string PageTransportScript(
    const std::vector<PreludeWriter::Signature>& signatures);

// The channel script, for the engine's isolated script world: runs only in a main frame at a
// launcher: address or at `trusted_origin`, and sends the calls it is handed, a list at a time,
// over the web channel (`channel_source` is qwebchannel.js) with `token`, queued in order until
// the channel is up.
[[nodiscard]] std::string ChannelScript(std::string_view trusted_origin, std::string_view token,
                                        std::string_view channel_source);

// The condition that lets a script run only in the document whose key is `document`.
[[nodiscard]] std::u16string DocumentGuard(std::string_view document);

// The prelude with the transport in place of the native function line.
[[nodiscard]] std::string InjectedPrelude(std::string prelude, std::string_view transport);

}  // namespace bridge
