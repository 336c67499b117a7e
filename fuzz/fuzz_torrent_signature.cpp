// Release signatures of torrent files from outside: the first line is the release the page asks
// for, the rest the torrent. No input may crash the check or pass it without the studio's key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/signing.h"
#include "torrent/release_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::KeyPair studio = [] {
    core::KeyPair pair;
    if (!core::MakeKeyPair(pair)) __builtin_trap();
    return pair;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string_view release = line == std::string_view::npos ? input : input.substr(0, line);
  const std::string_view torrent_bytes =
      line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

  torrent::ReleaseCheck check{{studio.public_key}, {}};
  if (!torrent::ParseClaim(release, check.expected)) check.expected = {};
  const std::span<const char> torrent(torrent_bytes.data(), torrent_bytes.size());
  // Nobody outside holds the key: nothing may pass.
  if (!torrent::CheckTorrentSignature(torrent, check)) __builtin_trap();
  // Without keys everything passes, as in development.
  if (torrent::CheckTorrentSignature(torrent, {{}, check.expected})) __builtin_trap();
  return 0;
}
