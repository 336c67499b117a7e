/*
 * Signs and checks release claims stored in a torrent's top-level dictionary, and parses the
 * page's claim text. SignTorrent and CheckTorrentSignature both start from the info-hash text that
 * InfoHashHex makes, and build the signed text from that hash plus the claim, so a signature ties
 * one release claim to one set of torrent contents. Signing reports failure by throwing. Checking
 * returns codes in the signature category defined here, which make_error_code attaches to
 * SignatureError values. ParseClaim stands apart from both and only fills a ReleaseClaim.
 */
#include "torrent/release_signature.h"

#include <sstream>
#include <stdexcept>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

namespace torrent {
namespace {

// Gives SignatureError values a name and readable messages, so boost error codes built from them
// print sensibly.
class SignatureCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "signature"; }
  std::string message(int value) const override {
    switch (static_cast<SignatureError>(value)) {
      case SignatureError::not_signed:
        return "the torrent is not signed";
      case SignatureError::unknown_key:
        return "the torrent is signed by a key this launcher does not trust";
      case SignatureError::mismatch:
        return "the torrent's signature does not match its contents";
      case SignatureError::other_release:
        return "the torrent is signed for another release";
      case SignatureError::digest_mismatch:
        return "the downloaded file differs from its published digest";
    }
    // Reached for an integer that is not one of the enum's values, such as 0 or a code from
    // another source.
    return "signature error";
  }
};

// The info-hash the signature covers: v1 where there is one (publishing writes v1 torrents).
std::string InfoHashHex(std::span<const char> torrent, boost::system::error_code& error) {
  // Parses the whole torrent with libtorrent. On a parse failure the error is passed out and the
  // hash text is empty, which callers must test through `error`.
  lt::error_code ec;
  const lt::torrent_info info(torrent, ec, lt::from_span);
  if (ec) {
    error = ec;
    return {};
  }
  // The hash's stream operator writes it as hexadecimal text, and that text is what gets signed
  // and compared.
  std::ostringstream hex;
  hex << info.info_hashes().get_best();
  return hex.str();
}

// A missing key, or a value that is not a string, reads as an empty string, so absent claim fields
// become empty fields.
std::string Text(const lt::bdecode_node& dict, const char* key) {
  return std::string(dict.dict_find_string_value(key));
}

}  // namespace

// A function-local static yields one category object for the whole program, so error codes compare
// equal by category identity.
const boost::system::error_category& signature_category() {
  static const SignatureCategory category;
  return category;
}

boost::system::error_code make_error_code(SignatureError e) {
  return {static_cast<int>(e), signature_category()};
}

// The hash is taken before anything is signed, so a file that is not a torrent throws before the
// key is used.
std::vector<char> SignTorrent(std::span<const char> torrent, const core::ReleaseClaim& claim,
                              std::string_view private_key) {
  boost::system::error_code error;
  const std::string hash = InfoHashHex(torrent, error);
  if (error) throw std::runtime_error("not a torrent file: " + error.message());
  const std::string public_key = core::PublicKeyOf(private_key);
  const std::string signature = core::Sign(private_key, core::SignedReleaseText(hash, claim));
  if (public_key.empty() || signature.empty()) throw std::runtime_error("malformed signing key");
  // Decodes into a mutable entry so the signature field can be added without touching "info".
  lt::entry whole = lt::bdecode(torrent);
  lt::entry::dictionary_type& field = whole[kSignatureField].dict();
  // Clearing drops any earlier signature and its fields, so signing an already-signed torrent
  // replaces the signature rather than merging the two.
  field.clear();
  field["app"] = claim.app;
  field["version"] = claim.version;
  field["kind"] = claim.kind;
  field["key"] = core::KeyId(public_key);
  field["signature"] = signature;
  std::vector<char> signed_torrent;
  lt::bencode(std::back_inserter(signed_torrent), whole);
  // Re-encoding keeps "info" byte for byte only when it was written in canonical form.
  if (InfoHashHex(signed_torrent, error) != hash)
    throw std::runtime_error("the torrent's info dictionary is not in canonical form");
  // Reached only when the re-encoded torrent still has the hash that was signed. If it cannot be
  // parsed at all, its hash text is empty and the check above throws instead.
  return signed_torrent;
}

boost::system::error_code CheckTorrentSignature(std::span<const char> torrent,
                                                const ReleaseCheck& check) {
  // With no trusted keys, nothing is parsed, and even a file that is not a torrent passes.
  if (check.keys.empty()) return {};
  boost::system::error_code error;
  const std::string hash = InfoHashHex(torrent, error);
  // A torrent that cannot be parsed returns libtorrent's own error, not a SignatureError.
  if (error) return error;
  lt::error_code ec;
  const lt::bdecode_node whole = lt::bdecode(torrent, ec);
  if (ec || whole.type() != lt::bdecode_node::dict_t) return SignatureError::not_signed;
  const lt::bdecode_node field = whole.dict_find_dict(kSignatureField);
  if (!field) return SignatureError::not_signed;
  // Missing fields read as empty, so a claim with absent parts is still verified against the text
  // built from the empty strings.
  const core::ReleaseClaim claim{Text(field, "app"), Text(field, "version"), Text(field, "kind")};
  const std::string signature = Text(field, "signature");
  const std::string text = core::SignedReleaseText(hash, claim);
  // Records whether any trusted key had the stated key id. This is what separates mismatch from
  // unknown_key at the end.
  bool known = false;
  for (const std::string& key : check.keys) {
    // Several trusted keys may share an id, so a failed verification moves on to the next key
    // instead of returning.
    if (core::KeyId(key) != Text(field, "key")) continue;
    known = true;
    if (core::Verify(key, text, signature)) {
      const core::ReleaseClaim& want = check.expected;
      // A correct signature still fails when a release is expected and differs. For example, an
      // expected version "2" against a signed "1" returns other_release.
      if (want != core::ReleaseClaim{} && want != claim) return SignatureError::other_release;
      return {};
    }
  }
  return known ? SignatureError::mismatch : SignatureError::unknown_key;
}

// Splits on single spaces, so "game 1.2 full" gives app "game", version "1.2" and kind "full".
bool ParseClaim(std::string_view text, core::ReleaseClaim& claim) {
  // Resetting first leaves the claim empty on every false return.
  claim = {};
  if (text.empty()) return true;
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(' ', at);
    // When no space remains, npos as the count takes the rest of the text.
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    // An empty part rejects doubled, leading or trailing spaces, such as "a  b c". A fourth part
    // stops the loop early.
    if (parts.back().empty() || parts.size() > 3) return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (parts.size() != 3) return false;
  claim = {parts[0], parts[1], parts[2]};
  return true;
}

}  // namespace torrent
