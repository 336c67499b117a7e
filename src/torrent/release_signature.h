#pragma once

// Release signatures in torrent files: the signature sits in the torrent's top-level dictionary
// beside "info", so the info-hash, and what other BitTorrent clients read, stay as they were.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/signing.h"

namespace torrent {

inline constexpr char kSignatureField[] = "kelm signature";

// What the launcher accepts: torrents signed by one of `keys` (raw public keys), and when
// `expected` is set, signed for that release. No keys: every torrent, as in development.
struct ReleaseCheck {
  std::vector<std::string> keys;
  core::ReleaseClaim expected;  // all fields empty: any release
};

enum class SignatureError {
  not_signed = 1,     // no signature, or one that cannot be read
  unknown_key,        // signed, but by no key the launcher trusts
  mismatch,           // the signature does not cover this torrent
  other_release,      // a good signature of another application, version or kind
  digest_mismatch,    // a downloaded file differs from the digest published for it
};
const boost::system::error_category& signature_category();
boost::system::error_code make_error_code(SignatureError e);

// `torrent` with a signature of `claim` by `private_key`. Throws std::runtime_error when
// `torrent` is not a torrent file or the key is malformed.
[[nodiscard]] std::vector<char> SignTorrent(std::span<const char> torrent,
                                            const core::ReleaseClaim& claim,
                                            std::string_view private_key);

// No error when `torrent` passes `check`.
[[nodiscard]] boost::system::error_code CheckTorrentSignature(std::span<const char> torrent,
                                                              const ReleaseCheck& check);

// "app version kind" as the page writes the release it asks for; all empty for an empty text.
// False for another form.
[[nodiscard]] bool ParseClaim(std::string_view text, core::ReleaseClaim& claim);

}  // namespace torrent

namespace boost::system {
template <>
struct is_error_code_enum<torrent::SignatureError> : std::true_type {};
}  // namespace boost::system
