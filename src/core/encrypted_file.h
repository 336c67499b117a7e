#pragma once

// Files encrypted for a pre-load: published ahead of their release under a per-version key and
// opened once the portal hands the key out.
//
// Layout: a 32-byte header, then the chunks. Each chunk is up to `chunk_size` bytes of plaintext
// encrypted with AES-256-GCM and followed by its 16-byte tag; every chunk but the last is full,
// and a file always has at least one chunk (an empty file has one empty chunk), so the encrypted
// size follows from the header alone. The nonce of chunk i is the header's 8-byte random prefix
// followed by i (big-endian, 32 bits). Each chunk's additional data is the whole header, the
// chunk's index and whether it is the last one: chunks cannot be reordered, dropped, cut off at
// the end, or moved to another file, and the header cannot be changed without every tag failing.
//
//   offset  size  field
//   0       8     magic "KELMENC\x1a"
//   8       4     format version, 1 (little-endian)
//   12      4     chunk size in plaintext bytes (little-endian; 4 KiB to 16 MiB)
//   16      8     plaintext size (little-endian)
//   24      8     nonce prefix
//
// The files stay plain byte ranges for torrents and web seeds: nothing in them needs the key.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::size_t kEncryptionKeySize = 32;
inline constexpr std::size_t kEncryptedHeaderSize = 32;
inline constexpr std::size_t kEncryptedTagSize = 16;
inline constexpr std::uint32_t kDefaultChunkSize = 64 * 1024;
inline constexpr std::uint32_t kMinChunkSize = 4 * 1024;
inline constexpr std::uint32_t kMaxChunkSize = 16 * 1024 * 1024;
// The name an encrypted file takes beside where its plaintext will lie.
inline constexpr std::string_view kEncryptedSuffix = ".kenc";

struct EncryptedHeader {
  std::uint32_t chunk_size = kDefaultChunkSize;
  std::uint64_t plain_size = 0;
  std::string nonce_prefix;  // 8 bytes
};

// Why opening or writing an encrypted file failed.
enum class CryptError {
  kNone,
  kBadKey,     // not 32 bytes
  kBadHeader,  // not this format, or a field out of range
  kWrongSize,  // the file is longer or shorter than its header says (cut off, or bytes added)
  kBadChunk,   // a chunk's tag does not match: tampered, reordered, or the wrong key
  kRead,       // the source could not be read
  kWrite,      // the target could not be written or renamed into place
  kNoRandom,   // no random source for the nonce prefix
  kCancelled,  // the progress callback asked to stop
};

// The outcome, with the failing chunk's index for kBadChunk and the errno for kRead/kWrite.
struct CryptResult {
  CryptError error = CryptError::kNone;
  std::uint64_t chunk = 0;
  int system_error = 0;
  explicit operator bool() const { return error == CryptError::kNone; }
};

// A short English word for the error ("bad_chunk", ...), for messages and logs.
[[nodiscard]] const char* CryptErrorName(CryptError error);

// Reads a header; false for anything that is not one of this version.
[[nodiscard]] bool ParseEncryptedHeader(std::string_view bytes, EncryptedHeader& header);
[[nodiscard]] std::string EncryptedHeaderBytes(const EncryptedHeader& header);
// The size of the encrypted file of `plain_size` bytes.
[[nodiscard]] std::uint64_t EncryptedSize(std::uint64_t plain_size, std::uint32_t chunk_size);

// A fresh key from the system's random source; empty when there is none.
[[nodiscard]] std::string MakeEncryptionKey();

// In memory, for small inputs and tests. `nonce_prefix` empty: a random one.
[[nodiscard]] CryptResult EncryptBytes(std::string_view plain, std::string_view key,
                                       std::string& encrypted,
                                       std::uint32_t chunk_size = kDefaultChunkSize,
                                       std::string_view nonce_prefix = {});
// `plain` receives the plaintext only when every chunk verified.
[[nodiscard]] CryptResult DecryptBytes(std::string_view encrypted, std::string_view key,
                                       std::string& plain);

// Called after each chunk with the plaintext bytes done and the total; false stops the run.
using CryptProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Encrypts `source` into `target`, through a temporary file beside it renamed at the end.
[[nodiscard]] CryptResult EncryptFile(const std::filesystem::path& source,
                                      const std::filesystem::path& target, std::string_view key,
                                      std::uint32_t chunk_size = kDefaultChunkSize);

// Decrypts `source` into `target` as a stream: each chunk's plaintext is written only after its
// tag verified, into a temporary file beside `target` ("<target>.decrypting") that becomes
// `target` only when every chunk verified and the size matched. On failure the temporary file
// is removed and `target` is as it was.
[[nodiscard]] CryptResult DecryptFile(const std::filesystem::path& source,
                                      const std::filesystem::path& target, std::string_view key,
                                      const CryptProgress& progress = {});

// The temporary name DecryptFile writes to.
[[nodiscard]] std::filesystem::path DecryptingName(const std::filesystem::path& target);

// Keys as people and the portal's answers carry them: 64 hex digits, or base64 of 32 bytes.
[[nodiscard]] bool ParseEncryptionKey(std::string_view text, std::string& key);
[[nodiscard]] std::string HexKey(std::string_view key);

}  // namespace core
