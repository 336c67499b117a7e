/*
 * Wraps OpenSSL for Ed25519 keys and signatures, SHA-256 hashing and Base64 coding, all working on
 * raw byte strings. Keys are 32 raw bytes and signatures 64. Each function reports failure by an
 * empty string or false and never throws. SignedReleaseText builds a fixed, line-based message
 * from a hash and a claim. OpenSSL objects are held in unique_ptrs with their free functions, so
 * each early return releases them.
 */
#include "core/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace core {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Takes the raw 32-byte seed. Any other length gives a null key before OpenSSL is asked.
Pkey PrivateKey(std::string_view raw) {
  if (raw.size() != kKeySize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(raw), raw.size()));
}

// Lower case, two digits per byte, high nibble first: the byte 0xA5 gives "a5".
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

bool MakeKeyPair(KeyPair& pair) {
  std::string seed(kKeySize, '\0');
  // The seed becomes the private key only once its public key has been derived. If derivation
  // fails, pair.public_key is left empty and private_key is not touched.
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(seed.data()), kKeySize) != 1) return false;
  pair.public_key = PublicKeyOf(seed);
  if (pair.public_key.empty()) return false;
  pair.private_key = std::move(seed);
  return true;
}

std::string PublicKeyOf(std::string_view private_key) {
  const Pkey key = PrivateKey(private_key);
  if (!key) return {};
  std::string raw(kKeySize, '\0');
  std::size_t size = raw.size();
  // The buffer's size goes in and the written length comes back in `size`; any length but 32
  // counts as failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &size) != 1 ||
      size != kKeySize)
    return {};
  return raw;
}

std::string Sign(std::string_view private_key, std::string_view message) {
  const Pkey key = PrivateKey(private_key);
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return {};
  std::string signature(kSignatureSize, '\0');
  std::size_t size = signature.size();
  // Ed25519 signs the whole message in one call, so the digest argument is null and there is no
  // separate update step.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     Bytes(message), message.size()) != 1 ||
      size != kSignatureSize)
    return {};
  return signature;
}

bool Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key),
                                             public_key.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

std::string SignedReleaseText(std::string_view info_hash_hex, const ReleaseClaim& claim) {
  // A fixed first line, then the hash, app, version and kind, each ended by a newline; no field is
  // escaped.
  std::string text = "kelm release signature 1\n";
  for (std::string_view line : {info_hash_hex, std::string_view(claim.app),
                                std::string_view(claim.version), std::string_view(claim.kind)}) {
    text += line;
    text += '\n';
  }
  return text;
}

std::string KeyId(std::string_view public_key) {
  // Sixteen hex digits are the digest's first 8 bytes; an empty digest gives an empty id.
  return Sha256Hex(public_key).substr(0, 16);
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    return {};
  return Hex(digest.data(), size);
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(const char* bytes, std::size_t size) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes, size);
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) return {};
  // Starts again after finishing, so the same object begins a fresh hash for the next Update
  // calls.
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  return Hex(digest.data(), size);
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL the encoder
  // writes: 5 bytes need 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), Bytes(bytes),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

bool FromBase64(std::string_view text, std::string& bytes) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  // Empty or all-whitespace text decodes to no bytes and succeeds.
  if (text.size() % 4 != 0) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  // Every four characters decode to at most three bytes; the extra byte is slack.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(text),
                                   static_cast<int>(text.size()));
  if (size < 0) return false;
  // The block decoder counts padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(size);
  // For "QQ==" the decoder returns 3, and the two trailing '=' bring that down to the single byte
  // 'A'.
  if (text.size() >= 1 && text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  bytes = std::move(out);
  return true;
}

}  // namespace core
