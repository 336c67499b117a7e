// Prints the scripts a frame receives, for the transport's script tests: "page" (the default) for
// the prelude with its page-world transport, "channel ORIGIN TOKEN" for the channel script,
// without the web channel library, or "guard KEY" for the condition that keeps a script to the
// document keyed KEY.
#include <iostream>
#include <string_view>

#include "api/browser_api_impl.h"
#include "bridge/prelude.h"

int main(int argc, char* argv[]) {
  const bridge::PreludeWriter& writer = api::PreludeDescription();
  if (argc > 1 && std::string_view(argv[1]) == "channel") {
    std::cout << bridge::ChannelScript(argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "token", "");
    return 0;
  }
  if (argc > 2 && std::string_view(argv[1]) == "guard") {
    const std::u16string guard = bridge::DocumentGuard(argv[2]);
    std::cout << std::string(guard.begin(), guard.end());
    return 0;
  }
  std::cout << bridge::InjectedPrelude(api::Prelude(),
                                       bridge::PageTransportScript(writer.Signatures()));
  return 0;
}
