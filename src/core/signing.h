#pragma once

// Ed25519 signatures over what a release is: the studio signs each torrent it publishes, and the
// launcher installs only what a key it trusts has signed. Keys and signatures are raw bytes
// (32 and 64); files and kelm.ini hold them in base64.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace core {

struct KeyPair {
  std::string private_key;  // the 32-byte seed
  std::string public_key;   // 32 bytes
};

// What a signature vouches for besides the torrent's info-hash.
struct ReleaseClaim {
  std::string app;      // "kelm", "launcher"
  std::string version;  // "1.2.0"
  std::string kind;     // "full" (the version's data) or "patch" (the patch to it)
  bool operator==(const ReleaseClaim&) const = default;
};

// A fresh key pair from the system's random source; false when there is none.
[[nodiscard]] bool MakeKeyPair(KeyPair& pair);
// The public half of a 32-byte private key; empty for a malformed one.
[[nodiscard]] std::string PublicKeyOf(std::string_view private_key);

// The 64-byte signature of `message`; empty for a malformed key.
[[nodiscard]] std::string Sign(std::string_view private_key, std::string_view message);
[[nodiscard]] bool Verify(std::string_view public_key, std::string_view message,
                          std::string_view signature);

// The bytes a release signature covers: a fixed prefix, the info-hash in hex and the claim, one
// per line, so no two different releases share a signed text.
[[nodiscard]] std::string SignedReleaseText(std::string_view info_hash_hex,
                                            const ReleaseClaim& claim);

// The first eight bytes of the public key's SHA-256, in hex: how people and logs name a key.
[[nodiscard]] std::string KeyId(std::string_view public_key);

[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

// SHA-256 over bytes that arrive in parts.
class Sha256 {
 public:
  Sha256();
  void Update(const char* bytes, std::size_t size);
  // The digest of everything given so far, in hex; the hash starts over afterwards.
  [[nodiscard]] std::string HexDigest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

[[nodiscard]] std::string Base64(std::string_view bytes);
// False for text that is not base64 (blanks around it are allowed).
[[nodiscard]] bool FromBase64(std::string_view text, std::string& bytes);

}  // namespace core
