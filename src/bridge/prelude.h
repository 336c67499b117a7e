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

// The script that takes the place of kNativeApiCallLine when the prelude is injected: a closure-
// local api_call with the argument checks, conversions and exception texts of the native one,
// which sends each call over the web channel with `token`. `channel_source` is qwebchannel.js.
// Frames whose origin is neither the launcher scheme nor `trusted_origin` get an api_call that
// refuses every call and never see the token, so the raw channel is of no use to them.
[[nodiscard]] std::string TransportScript(const std::vector<PreludeWriter::Signature>& signatures,
                                          std::string_view trusted_origin, std::string_view token,
                                          std::string_view channel_source);

// The prelude with the transport in place of the native function line.
[[nodiscard]] std::string InjectedPrelude(std::string prelude, std::string_view transport);

}  // namespace bridge
