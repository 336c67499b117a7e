/*
 * Encrypts byte strings and files with AES-256-GCM in fixed-size chunks behind a plain header. The
 * header holds the format version, chunk size, plaintext length and an 8-byte nonce prefix. Each
 * chunk's nonce adds its index, and its additional data is the whole header plus the index and a
 * last-chunk flag, so a chunk moved to another position, or a stream cut short, fails its tag. The
 * file functions write to a temporary beside the target through TempOutput and rename it over the
 * target only after every chunk succeeded. Each failure comes back as a CryptResult with the chunk
 * index and, where there is one, the errno.
 */
#include "core/encrypted_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/signing.h"

namespace core {
namespace {

// The explicit length of 8 makes the view cover every one of these bytes.
constexpr std::string_view kMagic("KELMENC\x1a", 8);
constexpr std::uint32_t kFormatVersion = 1;
// The 12-byte nonce is this prefix followed by 4 bytes of chunk index.
constexpr std::size_t kPrefixSize = 8;

// Appends the low `bytes` bytes of value, least significant first; 0x0102 with 4 bytes gives 02 01
// 00 00.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Reads back what PutLe wrote, starting from the highest byte; the caller keeps at + bytes inside
// `in`.
std::uint64_t GetLe(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

// An empty plaintext still has one chunk, so it too carries a tag. Other sizes round up, so 150000
// bytes in 65536-byte chunks make 3 chunks.
std::uint64_t ChunkCount(std::uint64_t plain_size, std::uint32_t chunk_size) {
  return plain_size == 0 ? 1 : (plain_size + chunk_size - 1) / chunk_size;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One chunk's nonce and additional data.
struct ChunkFrame {
  // The prefix comes first, then the chunk index big-endian in 4 bytes, so index 1 ends in 00 00
  // 00 01.
  unsigned char nonce[12];
  // Holds the header bytes, then the index as 8 little-endian bytes, then 1 for the last chunk and
  // 0 for any other.
  std::string aad;
  ChunkFrame(std::string_view header, std::string_view prefix, std::uint64_t index, bool last)
      : aad(header) {
    for (std::size_t i = 0; i < kPrefixSize; ++i) nonce[i] = static_cast<unsigned char>(prefix[i]);
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<unsigned char>(index >> (24 - 8 * i));
    PutLe(aad, index, 8);
    aad += last ? '\x01' : '\x00';
  }
};

// Encrypts one chunk, appending ciphertext and tag to `out`.
bool SealChunk(EVP_CIPHER_CTX* ctx, std::string_view key, const ChunkFrame& frame,
               std::string_view plain, std::string& out) {
  int n = 0;
  // The output is grown first so the ciphertext goes straight into `out`, with the tag placed
  // right after it.
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kEncryptedTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  // The context is set up again for each chunk, so one context serves a whole run. The update with
  // a null output feeds the additional data.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof frame.nonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         frame.nonce) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(frame.aad.data()),
                        static_cast<int>(frame.aad.size())) != 1)
    return false;
  int written = 0;
  // An empty chunk skips the update, and written stays 0.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx, dst, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return false;
  // GCM writes no more bytes here; the call only completes the tag, which is fetched next.
  if (EVP_EncryptFinal_ex(ctx, dst + written, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kEncryptedTagSize, dst + plain.size()) == 1;
}

// Decrypts one chunk (ciphertext followed by its tag) into `plain`, which holds the result only
// when the tag matched.
bool OpenChunk(EVP_CIPHER_CTX* ctx, std::string_view key, const ChunkFrame& frame,
               std::string_view sealed, std::string& plain) {
  // Anything shorter than a tag cannot be a chunk.
  if (sealed.size() < kEncryptedTagSize) return false;
  const std::size_t size = sealed.size() - kEncryptedTagSize;
  plain.resize(size);
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(size));
  int n = 0, written = 0;
  // The steps follow the same order as sealing, and the expected tag is set before the final call,
  // which is where a mismatch shows.
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof frame.nonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         frame.nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(frame.aad.data()),
                        static_cast<int>(frame.aad.size())) == 1 &&
      (size == 0 ||
       EVP_DecryptUpdate(ctx, dst, &written, reinterpret_cast<const unsigned char*>(sealed.data()),
                         static_cast<int>(size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kEncryptedTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, dst + written, &n) == 1;
  // No unauthenticated bytes leave this function: a chunk that fails leaves plain empty.
  if (!ok) plain.clear();
  return ok;
}

CryptResult Fail(CryptError error, std::uint64_t chunk = 0, int system_error = 0) {
  return CryptResult{error, chunk, system_error};
}

// A descriptor closed with its owner.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor over so the caller can close it and check the result.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads exactly `size` bytes unless the file ends first; returns how many were read, -1 on error.
ssize_t ReadFull(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    // An interrupted read is retried, and a 0 read means end of file, so a short count tells the
    // caller the file ended early.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure instead of looping.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file beside a target, removed unless committed.
class TempOutput {
 public:
  TempOutput(std::filesystem::path temporary, std::filesystem::path target)
      : temporary_(std::move(temporary)), target_(std::move(target)) {}
  ~TempOutput() {
    // The temporary is unlinked only while it is uncommitted, so any failed run leaves the target
    // as it was.
    if (open_) ::unlink(temporary_.c_str());
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  // A stale temporary file of a killed run is replaced; a link in its place is not followed.
  int Open(mode_t mode) {
    ::unlink(temporary_.c_str());
    // O_EXCL makes the open fail if anything is at the name again; the errno is returned, and the
    // destructor then has nothing to unlink.
    file_ = std::make_unique<File>(
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file_->get() < 0) return errno;
    open_ = true;
    return 0;
  }
  [[nodiscard]] int fd() const { return file_->get(); }
  int Commit() {
    // The data is flushed before the rename so the new name points at complete contents. The
    // folder is synced afterwards so the rename itself is kept.
    if (::fsync(file_->get()) != 0) return errno;
    if (::close(file_->release()) != 0) return errno;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return errno;
    // From here on the temporary name no longer exists, so the destructor must not unlink it; any
    // failure before this point leaves it for the destructor to remove.
    open_ = false;
    const std::filesystem::path parent =
        target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    const File dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or synced does not fail the commit.
    if (dir.get() >= 0) ::fsync(dir.get());
    return 0;
  }

 private:
  std::filesystem::path temporary_, target_;
  std::unique_ptr<File> file_;
  bool open_ = false;
};

}  // namespace

// Gives a fixed lowercase name for each error, or unknown for a value outside the enumeration.
const char* CryptErrorName(CryptError error) {
  switch (error) {
    case CryptError::kNone:
      return "none";
    case CryptError::kBadKey:
      return "bad_key";
    case CryptError::kBadHeader:
      return "bad_header";
    case CryptError::kWrongSize:
      return "wrong_size";
    case CryptError::kBadChunk:
      return "bad_chunk";
    case CryptError::kRead:
      return "read";
    case CryptError::kWrite:
      return "write";
    case CryptError::kNoRandom:
      return "no_random";
    case CryptError::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

bool ParseEncryptedHeader(std::string_view bytes, EncryptedHeader& header) {
  // The layout is magic at offset 0, version at 8, chunk size at 12, plaintext length at 16, nonce
  // prefix at 24, and zeros up to kEncryptedHeaderSize. Input longer than the header is accepted,
  // and only its start is read.
  if (bytes.size() < kEncryptedHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return false;
  if (GetLe(bytes, 8, 4) != kFormatVersion) return false;
  const auto chunk_size = static_cast<std::uint32_t>(GetLe(bytes, 12, 4));
  // The range check runs before ChunkCount divides by chunk_size.
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) return false;
  const std::uint64_t plain_size = GetLe(bytes, 16, 8);
  // The chunk index is 32 bits of the nonce.
  if (ChunkCount(plain_size, chunk_size) > 0xffffffffULL) return false;
  header.chunk_size = chunk_size;
  header.plain_size = plain_size;
  header.nonce_prefix.assign(bytes.substr(24, kPrefixSize));
  return true;
}

// Reverses ParseEncryptedHeader: a prefix longer than 8 bytes is cut, and the rest is zero-filled
// up to kEncryptedHeaderSize. These padding bytes are part of every chunk's additional data.
std::string EncryptedHeaderBytes(const EncryptedHeader& header) {
  std::string out(kMagic);
  PutLe(out, kFormatVersion, 4);
  PutLe(out, header.chunk_size, 4);
  PutLe(out, header.plain_size, 8);
  out += header.nonce_prefix.substr(0, kPrefixSize);
  out.resize(kEncryptedHeaderSize, '\0');
  return out;
}

std::uint64_t EncryptedSize(std::uint64_t plain_size, std::uint32_t chunk_size) {
  // The size is the header, plus the plaintext, plus one tag per chunk; GCM adds no padding.
  return kEncryptedHeaderSize + plain_size + ChunkCount(plain_size, chunk_size) * kEncryptedTagSize;
}

// Returns an empty string when the random source fails, which callers can tell apart from a real
// key by its length.
std::string MakeEncryptionKey() {
  std::string key(kEncryptionKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return {};
  return key;
}

CryptResult EncryptBytes(std::string_view plain, std::string_view key, std::string& encrypted,
                         std::uint32_t chunk_size, std::string_view nonce_prefix) {
  if (key.size() != kEncryptionKeySize) return Fail(CryptError::kBadKey);
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) return Fail(CryptError::kBadHeader);
  EncryptedHeader header{chunk_size, plain.size(), std::string(nonce_prefix)};
  // An empty prefix asks for a random one; a prefix that is given must be exactly 8 bytes.
  if (header.nonce_prefix.empty()) {
    header.nonce_prefix.resize(kPrefixSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(header.nonce_prefix.data()), kPrefixSize) != 1)
      return Fail(CryptError::kNoRandom);
  }
  if (header.nonce_prefix.size() != kPrefixSize) return Fail(CryptError::kBadHeader);
  const std::string head = EncryptedHeaderBytes(header);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out = head;
  // Reserving the exact final size keeps the appends from reallocating.
  out.reserve(EncryptedSize(plain.size(), chunk_size));
  const std::uint64_t chunks = ChunkCount(plain.size(), chunk_size);
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // substr clamps, so the last chunk takes whatever remains and an empty input gives one empty
    // chunk.
    const std::string_view part = plain.substr(i * chunk_size, chunk_size);
    // A missing context or a failed seal is reported as kBadKey with the chunk index, and
    // encrypted is left unchanged.
    if (!ctx || !SealChunk(ctx.get(), key,
                           ChunkFrame(head, header.nonce_prefix, i, i + 1 == chunks), part, out))
      return Fail(CryptError::kBadKey, i);
  }
  encrypted = std::move(out);
  return {};
}

CryptResult DecryptBytes(std::string_view encrypted, std::string_view key, std::string& plain) {
  if (key.size() != kEncryptionKeySize) return Fail(CryptError::kBadKey);
  EncryptedHeader header;
  if (!ParseEncryptedHeader(encrypted, header)) return Fail(CryptError::kBadHeader);
  // The total length must match the header before any chunk is opened, so truncated or extended
  // input fails as kWrongSize.
  if (encrypted.size() != EncryptedSize(header.plain_size, header.chunk_size))
    return Fail(CryptError::kWrongSize);
  const std::string_view head = encrypted.substr(0, kEncryptedHeaderSize);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out, part;
  out.reserve(header.plain_size);
  const std::uint64_t chunks = ChunkCount(header.plain_size, header.chunk_size);
  std::size_t at = kEncryptedHeaderSize;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // Every chunk is full except the last: 150000 bytes in 65536-byte chunks hold 65536, 65536 and
    // 18928 bytes of ciphertext, each followed by its tag.
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
                                 header.chunk_size, header.plain_size - i * header.chunk_size)) +
                             kEncryptedTagSize;
    if (!ctx ||
        !OpenChunk(ctx.get(), key, ChunkFrame(head, header.nonce_prefix, i, i + 1 == chunks),
                   encrypted.substr(at, size), part))
      return Fail(CryptError::kBadChunk, i);
    out += part;
    at += size;
  }
  // plain changes only when every chunk has authenticated.
  plain = std::move(out);
  return {};
}

// Gives the temporary name DecryptFile writes to, which is the target with ".decrypting" appended.
std::filesystem::path DecryptingName(const std::filesystem::path& target) {
  return target.string() + ".decrypting";
}

CryptResult EncryptFile(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::string_view key, std::uint32_t chunk_size) {
  if (key.size() != kEncryptionKeySize) return Fail(CryptError::kBadKey);
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) return Fail(CryptError::kBadHeader);
  const File in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return Fail(CryptError::kRead, 0, errno);
  // The plaintext length comes from fstat and goes into the header before any data is read, so the
  // source must not change size during the run.
  EncryptedHeader header{chunk_size, static_cast<std::uint64_t>(st.st_size),
                         std::string(kPrefixSize, '\0')};
  // Each file gets a fresh random nonce prefix.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(header.nonce_prefix.data()), kPrefixSize) != 1)
    return Fail(CryptError::kNoRandom);
  const std::string head = EncryptedHeaderBytes(header);
  TempOutput out(target.string() + ".encrypting", target);
  if (const int e = out.Open(0644)) return Fail(CryptError::kWrite, 0, e);
  if (!WriteFull(out.fd(), head)) return Fail(CryptError::kWrite, 0, errno);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  const std::uint64_t chunks = ChunkCount(header.plain_size, chunk_size);
  std::vector<char> buffer(chunk_size);
  std::string sealed;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk_size, header.plain_size - i * chunk_size));
    const ssize_t got = ReadFull(in.get(), buffer.data(), want);
    // The source changed size under us: its header would lie.
    if (got != static_cast<ssize_t>(want)) return Fail(CryptError::kRead, i, got < 0 ? errno : 0);
    sealed.clear();
    if (!ctx ||
        !SealChunk(ctx.get(), key, ChunkFrame(head, header.nonce_prefix, i, i + 1 == chunks),
                   std::string_view(buffer.data(), want), sealed))
      return Fail(CryptError::kBadKey, i);
    if (!WriteFull(out.fd(), sealed)) return Fail(CryptError::kWrite, i, errno);
  }
  char extra = 0;
  // One more byte after the last chunk means the source grew, which the header would not show.
  if (ReadFull(in.get(), &extra, 1) != 0) return Fail(CryptError::kRead, chunks);
  // Only now is the temporary renamed over the target; every earlier return leaves the target
  // untouched.
  if (const int e = out.Commit()) return Fail(CryptError::kWrite, chunks, e);
  return {};
}

CryptResult DecryptFile(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::string_view key, const CryptProgress& progress) {
  if (key.size() != kEncryptionKeySize) return Fail(CryptError::kBadKey);
  const File in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return Fail(CryptError::kRead, 0, errno);
  std::string head(kEncryptedHeaderSize, '\0');
  const ssize_t got_head = ReadFull(in.get(), head.data(), head.size());
  if (got_head < 0) return Fail(CryptError::kRead, 0, errno);
  EncryptedHeader header;
  if (static_cast<std::size_t>(got_head) != head.size() || !ParseEncryptedHeader(head, header))
    return Fail(CryptError::kBadHeader);
  // The file's size is checked against the header before any output is created.
  if (static_cast<std::uint64_t>(st.st_size) != EncryptedSize(header.plain_size, header.chunk_size))
    return Fail(CryptError::kWrongSize);
  TempOutput out(DecryptingName(target), target);
  if (const int e = out.Open(0644)) return Fail(CryptError::kWrite, 0, e);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  const std::uint64_t chunks = ChunkCount(header.plain_size, header.chunk_size);
  // One buffer, sized for a full chunk plus its tag, serves every chunk.
  std::string sealed(header.chunk_size + kEncryptedTagSize, '\0'), plain;
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const auto size = static_cast<std::size_t>(
                          std::min<std::uint64_t>(header.chunk_size, header.plain_size - done)) +
                      kEncryptedTagSize;
    const ssize_t got = ReadFull(in.get(), sealed.data(), size);
    if (got < 0) return Fail(CryptError::kRead, i, errno);
    // A short read here means the file shrank after the size check.
    if (static_cast<std::size_t>(got) != size) return Fail(CryptError::kWrongSize, i);
    if (!ctx ||
        !OpenChunk(ctx.get(), key, ChunkFrame(head, header.nonce_prefix, i, i + 1 == chunks),
                   std::string_view(sealed.data(), size), plain))
      return Fail(CryptError::kBadChunk, i);
    // Each chunk is written only after its tag matched, so the temporary holds authenticated data
    // only.
    if (!WriteFull(out.fd(), plain)) return Fail(CryptError::kWrite, i, errno);
    done += plain.size();
    // The callback receives the bytes done and the total; returning false stops with kCancelled,
    // and the temporary is removed.
    if (progress && !progress(done, header.plain_size)) return Fail(CryptError::kCancelled, i);
  }
  if (const int e = out.Commit()) return Fail(CryptError::kWrite, chunks, e);
  return {};
}

bool ParseEncryptionKey(std::string_view text, std::string& key) {
  // Trims trailing newlines, carriage returns and blanks and leading blanks and newlines. It then
  // tries hex of exactly twice the key size, then base64 of exactly the key size, and writes key
  // only on success.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  if (text.size() == 2 * kEncryptionKeySize) {
    std::string out;
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const int h = nibble(text[i]), l = nibble(text[i + 1]);
      // A character that is not hex abandons hex, and the text is tried as base64 instead.
      if (h < 0 || l < 0) {
        out.clear();
        break;
      }
      out += static_cast<char>(h * 16 + l);
    }
    if (out.size() == kEncryptionKeySize) {
      key = std::move(out);
      return true;
    }
  }
  std::string bytes;
  if (FromBase64(text, bytes) && bytes.size() == kEncryptionKeySize) {
    key = std::move(bytes);
    return true;
  }
  return false;
}

// Writes lowercase hex, two digits per byte, so the bytes 0x0A 0xFF give 0aff.
std::string HexKey(std::string_view key) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : key) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace core
