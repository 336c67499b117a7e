/*
 * Tests release signing of .torrent files. SignTorrent adds an entry under kSignatureField outside
 * the info dictionary. CheckTorrentSignature returns an error code for why a torrent fails a
 * ReleaseCheck made of trusted public keys and an expected claim. The fixture writes two torrents
 * from different payloads, reads their bytes, and makes two fresh key pairs and the claim they
 * sign. Helpers bencode and bdecode entries so tests can tamper with a torrent between signing and
 * checking. Separate tests cover ParseClaim's text format and the key, digest and Base64 functions
 * beneath signing.
 */
#include "torrent/release_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

#include "support/temp_dir.h"
#include "swarm.h"

namespace torrent {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector rather
// than an error.
std::vector<char> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<char> Encode(const lt::entry& e) {
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

lt::entry Decode(const std::vector<char>& bytes) { return lt::bdecode(bytes); }

// EXPECT_TRUE records a failed key generation but still returns the pair, so the test goes on and
// fails in later checks.
core::KeyPair NewKey() {
  core::KeyPair pair;
  EXPECT_TRUE(core::MakeKeyPair(pair));
  return pair;
}

// Two small torrents of different payloads, made as publishing makes them.
class ReleaseSignatureTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      torrent_test::MakePayload(dir_ / name, 100000, name[0]);
      torrent_test::MakeTorrent(dir_ / name, (dir_ / (std::string(name) + ".torrent")).string(),
                                "", "", 16384);
    }
    a_ = ReadAll(dir_ / "a.torrent");
    b_ = ReadAll(dir_ / "b.torrent");
  }

  test_support::TempDir dir_{"signature"};
  std::vector<char> a_, b_;
  // The key pairs are made anew for each test, so no signature from one test is trusted in
  // another.
  const core::KeyPair studio_ = NewKey();
  const core::KeyPair other_ = NewKey();
  const core::ReleaseClaim claim_{"kelm", "1.2.0", "patch"};
};

TEST_F(ReleaseSignatureTest, SigningKeepsTheInfoHashAndWhatOtherClientsRead) {
  const std::vector<char> signed_a = SignTorrent(a_, claim_, studio_.private_key);
  lt::error_code ec;
  const lt::torrent_info before(a_, ec, lt::from_span);
  ASSERT_FALSE(ec);
  const lt::torrent_info after(signed_a, ec, lt::from_span);
  ASSERT_FALSE(ec);
  // Equal info hashes show that signing leaves the info dictionary untouched; the inequality below
  // shows that the bytes outside it did change.
  EXPECT_EQ(after.info_hashes(), before.info_hashes());
  EXPECT_EQ(after.num_files(), before.num_files());
  EXPECT_NE(signed_a, a_);
  // Signing again replaces the signature rather than adding a second one.
  const std::vector<char> again = SignTorrent(signed_a, claim_, other_.private_key);
  const ReleaseCheck by_other{{other_.public_key}, {}};
  // A false error code means accepted: the re-signed torrent passes with only the second key
  // trusted and an empty claim, which accepts any release.
  EXPECT_FALSE(CheckTorrentSignature(again, by_other));
  // Bytes that are not a torrent, and a private key of the wrong length, make signing throw
  // instead of returning bytes.
  EXPECT_THROW((void)SignTorrent(std::vector<char>{'x'}, claim_, studio_.private_key),
               std::runtime_error);
  EXPECT_THROW((void)SignTorrent(a_, claim_, "short"), std::runtime_error);
}

// What a player's launcher accepts, with the studio's key trusted (and a retired one beside it).
TEST_F(ReleaseSignatureTest, OnlyTheStudiosSignatureOfThisReleaseIsAccepted) {
  const std::vector<char> signed_a = SignTorrent(a_, claim_, studio_.private_key);
  const std::vector<char> signed_b = SignTorrent(b_, {"launcher", "2", "full"}, studio_.private_key);

  // The signature of torrent b put into torrent a: another application's release.
  lt::entry moved = Decode(a_);
  // Puts b's signature, made over other info and another claim, into the unsigned a.
  moved[kSignatureField] = Decode(signed_b)[kSignatureField];
  // A signed torrent whose file list or piece hashes were changed afterwards.
  lt::entry renamed = Decode(signed_a);
  renamed["info"]["name"] = std::string("other");
  lt::entry repieced = Decode(signed_a);
  std::string pieces = repieced["info"]["pieces"].string();
  // Flipping the low bit of the first piece-hash byte changes the info dictionary without changing
  // its length.
  pieces[0] = static_cast<char>(pieces[0] ^ 1);
  repieced["info"]["pieces"] = pieces;
  // A signature whose claim was edited to another version.
  lt::entry reclaimed = Decode(signed_a);
  // Edits the claim stored inside the signature entry and leaves the signature bytes as they were.
  reclaimed[kSignatureField]["version"] = std::string("9.9.9");

  // The first trusted key signed nothing here, so the studio's signature is accepted only if the
  // check searches the whole list.
  const std::vector<std::string> trusted = {other_.public_key, studio_.public_key};
  const struct {
    const char* what;
    std::vector<char> torrent;
    ReleaseCheck check;
    boost::system::error_code error;
  } cases[] = {
      {"signed, for this release", signed_a, {trusted, claim_}, {}},
      {"signed, any release asked", signed_a, {trusted, {}}, {}},
      {"no keys: development", a_, {{}, claim_}, {}},
      {"unsigned", a_, {trusted, claim_}, SignatureError::not_signed},
      {"unknown key", signed_a, {{other_.public_key}, claim_}, SignatureError::unknown_key},
      {"malformed trusted key", signed_a, {{"not a key"}, claim_}, SignatureError::unknown_key},
      {"file list changed", Encode(renamed), {trusted, claim_}, SignatureError::mismatch},
      {"piece hashes changed", Encode(repieced), {trusted, claim_}, SignatureError::mismatch},
      {"signature moved", Encode(moved), {trusted, {}}, SignatureError::mismatch},
      {"claim edited", Encode(reclaimed), {trusted, {}}, SignatureError::mismatch},
      {"another version asked", signed_a, {trusted, {"kelm", "1.3.0", "patch"}},
       SignatureError::other_release},
      {"another application asked", signed_a, {trusted, {"launcher", "1.2.0", "patch"}},
       SignatureError::other_release},
      {"full data asked", signed_a, {trusted, {"kelm", "1.2.0", "full"}},
       SignatureError::other_release},
  };
  // With no trusted keys, even an unsigned torrent passes. Otherwise a missing signature gives
  // not_signed, and an untrusted or unreadable key gives unknown_key. Any change to signed content
  // or claim gives mismatch. A valid signature whose claim differs from the expected one in
  // application, version or kind gives other_release.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTorrentSignature(c.torrent, c.check), c.error) << c.what;
  }
  // A bare empty dictionary is not a torrent, and with keys trusted the check must report some
  // error for it.
  EXPECT_TRUE(CheckTorrentSignature(std::vector<char>{'d', 'e'}, {trusted, {}}))
      << "not a torrent at all";
}

// Accepted text is either empty or exactly three words separated by single spaces; a missing or
// extra word, a doubled space or a trailing space fails.
TEST(ReleaseClaimText, ParsesApplicationVersionAndKind) {
  const struct {
    const char* text;
    bool ok;
    core::ReleaseClaim claim;
  } cases[] = {
      {"", true, {}},
      {"kelm 1.2.0 patch", true, {"kelm", "1.2.0", "patch"}},
      {"launcher 2 full", true, {"launcher", "2", "full"}},
      {"kelm 1.2.0", false, {}},
      {"kelm 1.2.0 patch extra", false, {}},
      {"kelm  1.2.0 patch", false, {}},
      {"kelm 1.2.0 patch ", false, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a filled claim, so a successful parse of empty text must clear all
    // three fields.
    core::ReleaseClaim claim{"x", "y", "z"};
    EXPECT_EQ(ParseClaim(c.text, claim), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(claim, c.claim) << c.text;
    }
  }
}

TEST(Signing, KeysDigestsAndBase64) {
  const core::KeyPair pair = NewKey();
  // Private keys are 32 raw bytes, and the public key can be derived from them again.
  EXPECT_EQ(pair.private_key.size(), 32u);
  EXPECT_EQ(core::PublicKeyOf(pair.private_key), pair.public_key);
  const std::string signature = core::Sign(pair.private_key, "text");
  EXPECT_TRUE(core::Verify(pair.public_key, "text", signature));
  EXPECT_FALSE(core::Verify(pair.public_key, "text2", signature));
  // Verification must fail both for other text and for a signature with its first byte dropped.
  EXPECT_FALSE(core::Verify(pair.public_key, "text", signature.substr(1)));
  EXPECT_EQ(core::KeyId(pair.public_key).size(), 16u);

  EXPECT_EQ(core::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  core::Sha256 parts;
  parts.Update("a", 1);
  parts.Update("bc", 2);
  // Feeding the text in pieces gives the same digest as hashing the joined text.
  EXPECT_EQ(parts.HexDigest(), core::Sha256Hex("abc"));
  // HexDigest resets the state, so a second call with no updates in between equals the digest of
  // empty text.
  EXPECT_EQ(parts.HexDigest(), core::Sha256Hex("")) << "starts over after a digest";

  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"),
                                  std::string("abc"), pair.public_key}) {
    std::string back;
    // Decoding ignores a leading space and a trailing newline; lengths 0 to 3 cover each padding
    // case, and a real public key is round-tripped as well.
    ASSERT_TRUE(core::FromBase64(" " + core::Base64(bytes) + "\n", back)) << bytes;
    EXPECT_EQ(back, bytes);
  }
  std::string ignored;
  // Rejected: a length that is not a multiple of four, a character outside the alphabet, and a
  // space inside the text.
  for (const char* bad : {"abc", "ab$=", "a b="}) EXPECT_FALSE(core::FromBase64(bad, ignored)) << bad;
}

}  // namespace
}  // namespace torrent
