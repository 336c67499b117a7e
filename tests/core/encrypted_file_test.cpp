/*
 * Tests chunked encryption with a per-chunk tag, in memory with EncryptBytes and DecryptBytes and
 * on disk with EncryptFile and DecryptFile. Sealed data is a header followed by each chunk with
 * its tag. Every damage case must give its CryptError and chunk index and leave the output as it
 * was, and on disk no temporary file may remain. Also covers progress reports, cancelling, a stale
 * temporary file, and key parsing.
 */
#include "core/encrypted_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The smallest allowed chunk keeps test data small while still spanning several chunks.
constexpr std::uint32_t kChunk = kMinChunkSize;
// A sealed chunk is the plain chunk plus its tag; the damage offsets are computed from this.
constexpr std::size_t kSealedChunk = kChunk + kEncryptedTagSize;

std::string Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two full chunks and a short third one, with bytes that differ from chunk to chunk.
std::string Plain() {
  std::string plain(2 * kChunk + 100, '\0');
  // Adding the chunk index makes the two full chunks differ, so swapping them changes the bytes.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / kChunk);
  return plain;
}

std::string Key(char fill) { return std::string(kEncryptionKeySize, fill); }

// The sizes cover 0, one byte, and each side of one and three chunk boundaries.
TEST(EncryptedFile, RoundTripsWhateverTheSize) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{kChunk - 1}, std::size_t{kChunk},
        std::size_t{kChunk + 1}, 3 * std::size_t{kChunk}}) {
    SCOPED_TRACE(size);
    const std::string plain(size, 'x');
    std::string sealed, opened = "stale";
    ASSERT_TRUE(EncryptBytes(plain, Key('k'), sealed, kChunk));
    EXPECT_EQ(sealed.size(), EncryptedSize(size, kChunk));
    // A run of 64 plain bytes must not appear anywhere in the sealed output.
    EXPECT_EQ(sealed.find(std::string(64, 'x')), std::string::npos) << "plaintext shows through";
    ASSERT_TRUE(DecryptBytes(sealed, Key('k'), opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST(EncryptedFile, TwoEncryptionsOfOneFileDiffer) {
  std::string a, b;
  ASSERT_TRUE(EncryptBytes(Plain(), Key('k'), a, kChunk));
  ASSERT_TRUE(EncryptBytes(Plain(), Key('k'), b, kChunk));
  // Only the bytes after the header are compared, so the two outputs must differ in their chunks.
  EXPECT_NE(a.substr(kEncryptedHeaderSize), b.substr(kEncryptedHeaderSize));
}

// What an attacker or a broken download may do to an encrypted file, and what it must give.
struct Damage {
  // Names the case, and through the instantiation below, names the test.
  const char* name;
  std::function<void(std::string& sealed)> apply;
  std::string key = Key('k');
  CryptError error;
  // Index of the chunk the result reports, 0 when the error is not about a chunk.
  std::uint64_t chunk = 0;
};

std::string OtherFile() {
  std::string other;
  // Same plain bytes and key as the damaged file; only the last argument differs from the InMemory
  // run, "prefix-2" instead of "prefix-1".
  EXPECT_TRUE(EncryptBytes(Plain(), Key('k'), other, kChunk, "prefix-2"));
  return other;
}

// Offsets: the flipped ciphertext byte lies in the second sealed chunk (index 1), and the last
// byte belongs to the third chunk's tag (index 2). A length that no longer matches the header
// gives kWrongSize. Swapped or foreign chunks still fail at chunk 0.
const Damage kDamages[] = {
    {"intact", [](std::string&) {}, Key('k'), CryptError::kNone},
    {"a ciphertext byte flipped",
     [](std::string& s) { s[kEncryptedHeaderSize + kSealedChunk + 5] ^= 1; }, Key('k'),
     CryptError::kBadChunk, 1},
    {"a tag byte flipped", [](std::string& s) { s.back() ^= 0x80; }, Key('k'),
     CryptError::kBadChunk, 2},
    {"the nonce prefix changed", [](std::string& s) { s[24] ^= 1; }, Key('k'),
     CryptError::kBadChunk, 0},
    {"the first two chunks swapped",
     [](std::string& s) {
       const std::string first = s.substr(kEncryptedHeaderSize, kSealedChunk);
       s.replace(kEncryptedHeaderSize, kSealedChunk,
                 s.substr(kEncryptedHeaderSize + kSealedChunk, kSealedChunk));
       s.replace(kEncryptedHeaderSize + kSealedChunk, kSealedChunk, first);
     },
     Key('k'), CryptError::kBadChunk, 0},
    {"a chunk taken from another file under the same key",
     [](std::string& s) {
       s.replace(kEncryptedHeaderSize, kSealedChunk,
                 OtherFile().substr(kEncryptedHeaderSize, kSealedChunk));
     },
     Key('k'), CryptError::kBadChunk, 0},
    {"cut off by one byte", [](std::string& s) { s.pop_back(); }, Key('k'), CryptError::kWrongSize},
    {"a byte added", [](std::string& s) { s += 'x'; }, Key('k'), CryptError::kWrongSize},
    {"cut after two chunks, the header's size made to match",
     [](std::string& s) {
       s.resize(kEncryptedHeaderSize + 2 * kSealedChunk);
       EncryptedHeader h;
       ASSERT_TRUE(ParseEncryptedHeader(s, h));
       h.plain_size = 2 * kChunk;
       // Rewriting the header's plain size makes the length check pass, so the truncation must be
       // caught when the chunks are opened.
       s.replace(0, kEncryptedHeaderSize, EncryptedHeaderBytes(h));
     },
     Key('k'), CryptError::kBadChunk, 0},
    {"the wrong key", [](std::string&) {}, Key('w'), CryptError::kBadChunk, 0},
    {"a key of the wrong length", [](std::string&) {}, "short", CryptError::kBadKey},
    {"another magic", [](std::string& s) { s[0] = 'X'; }, Key('k'), CryptError::kBadHeader},
    {"a later format version", [](std::string& s) { s[8] = 2; }, Key('k'), CryptError::kBadHeader},
    {"a chunk size past the limit", [](std::string& s) { s[15] = 0x7f; }, Key('k'),
     CryptError::kBadHeader},
    {"no more than a header's start", [](std::string& s) { s.resize(20); }, Key('k'),
     CryptError::kBadHeader},
};

class EncryptedFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(EncryptedFileDamage, InMemory) {
  const Damage& d = GetParam();
  std::string sealed;
  ASSERT_TRUE(EncryptBytes(Plain(), Key('k'), sealed, kChunk, "prefix-1"));
  d.apply(sealed);
  std::string opened = "untouched";
  // The output string starts as "untouched" to show that a failed decryption writes none of it.
  const CryptResult result = DecryptBytes(sealed, d.key, opened);
  EXPECT_EQ(result.error, d.error) << CryptErrorName(result.error);
  EXPECT_EQ(result.chunk, d.chunk);
  EXPECT_EQ(opened, d.error == CryptError::kNone ? Plain() : "untouched");
}

// On disk a failure leaves the target as it was and no temporary file behind.
TEST_P(EncryptedFileDamage, OnDisk) {
  const Damage& d = GetParam();
  const test_support::TempDir dir("encrypted");
  Put(dir / "plain", Plain());
  ASSERT_TRUE(EncryptFile(dir / "plain", dir / "sealed", Key('k'), kChunk));
  std::string sealed = Get(dir / "sealed");
  d.apply(sealed);
  Put(dir / "sealed", sealed);
  Put(dir / "target", "the old file");
  const CryptResult result = DecryptFile(dir / "sealed", dir / "target", d.key);
  EXPECT_EQ(result.error, d.error) << CryptErrorName(result.error);
  EXPECT_EQ(result.chunk, d.chunk);
  EXPECT_EQ(Get(dir / "target"), d.error == CryptError::kNone ? Plain() : "the old file");
  // Checks that the temporary name used during decryption is gone whatever the result.
  EXPECT_FALSE(fs::exists(DecryptingName(dir / "target")));
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedFileDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(EncryptedFile, ProgressCountsPlainBytesAndMayStopTheRun) {
  const test_support::TempDir dir("encrypted");
  Put(dir / "plain", Plain());
  ASSERT_TRUE(EncryptFile(dir / "plain", dir / "sealed", Key('k'), kChunk));
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(DecryptFile(dir / "sealed", dir / "out", Key('k'),
                          [&](std::uint64_t done, std::uint64_t total) {
                            EXPECT_EQ(total, Plain().size());
                            seen.push_back(done);
                            return true;
                          }));
  // One report per chunk with the plain bytes done so far; the short last chunk brings the total
  // to the full size.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{kChunk, 2 * kChunk, Plain().size()}));

  const CryptResult stopped = DecryptFile(dir / "sealed", dir / "stopped", Key('k'),
                                          [](std::uint64_t, std::uint64_t) { return false; });
  EXPECT_EQ(stopped.error, CryptError::kCancelled);
  EXPECT_FALSE(fs::exists(dir / "stopped"));
  EXPECT_FALSE(fs::exists(DecryptingName(dir / "stopped")));
}

TEST(EncryptedFile, AStaleTemporaryFileOfAKilledRunIsReplaced) {
  const test_support::TempDir dir("encrypted");
  Put(dir / "plain", Plain());
  ASSERT_TRUE(EncryptFile(dir / "plain", dir / "sealed", Key('k'), kChunk));
  // A temporary file left by an earlier run sits at the name DecryptingName gives; decryption must
  // overwrite it and then remove it.
  Put(DecryptingName(dir / "out"), "half of an earlier run");
  ASSERT_TRUE(DecryptFile(dir / "sealed", dir / "out", Key('k')));
  EXPECT_EQ(Get(dir / "out"), Plain());
  EXPECT_FALSE(fs::exists(DecryptingName(dir / "out")));
}

TEST(EncryptedFile, KeysAsHexOrBase64) {
  std::string key;
  // A hex key followed by a line feed is accepted, so a key read from a file may end in a line
  // feed.
  ASSERT_TRUE(ParseEncryptionKey(HexKey(Key('k')) + "\n", key));
  EXPECT_EQ(key, Key('k'));
  ASSERT_TRUE(ParseEncryptionKey("a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", key));
  EXPECT_EQ(key, Key('k'));
  // Refused: an empty text, texts too short for a key, and a hex text with characters that are not
  // hex digits.
  for (const char* bad :
       {"", "00", "zz6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b",
        "a2tra2tra2tra2s="})
    EXPECT_FALSE(ParseEncryptionKey(bad, key)) << bad;
  EXPECT_EQ(MakeEncryptionKey().size(), kEncryptionKeySize);
  // Keys have the full key size and differ between calls.
  EXPECT_NE(MakeEncryptionKey(), MakeEncryptionKey());
}

}  // namespace
}  // namespace core
