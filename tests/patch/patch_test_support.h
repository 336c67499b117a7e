#pragma once

#include "patch/error.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace patch_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text);
std::string ToString(std::span<const std::uint8_t> bytes);
// Deterministic pseudo-random bytes.
Bytes Noise(std::size_t size, std::uint32_t seed);

using test_support::TempDir;

Bytes ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, std::span<const std::uint8_t> data);
void WriteFile(const fs::path& path, std::string_view text);
// Runs a shell command; returns its exit status.
int RunCommand(const std::string& command);
// Every file and directory below `root` ("name/" for directories, "name=content" for files).
std::vector<std::string> Snapshot(const fs::path& root);

// Compressors for fixtures.
Bytes RawDeflate(std::span<const std::uint8_t> data);
Bytes Bzip2(std::span<const std::uint8_t> data);
// The archive's LZMA layout: version, properties size 5, properties, dictionary, stream.
Bytes ZipLzma(std::span<const std::uint8_t> data, bool end_marker, std::uint32_t dictionary = 1 << 16);
// Property byte and LZMA2 stream.
Bytes Lzma2Item(std::span<const std::uint8_t> data);

// One archive entry as stored.
struct Entry {
  std::string name;
  Bytes data;                        // in the form `method` says
  std::uint16_t method = 0;
  std::int64_t uncompressed = -1;    // -1: the data's own size
};
// Writes a ZIP archive; `prefix` goes in front of it (offsets stay archive-relative).
void WriteZip(const fs::path& path, const std::vector<Entry>& entries,
              const std::string& comment = {}, std::span<const std::uint8_t> prefix = {});

// A BSDIFF40 item from explicit control triples and stream contents.
struct Triple {
  std::int64_t x, y, z;
};
Bytes BsdiffItem(const std::vector<Triple>& triples, std::span<const std::uint8_t> diff,
                 std::span<const std::uint8_t> extra, std::int64_t new_size,
                 std::span<const std::uint8_t> control_tail = {});
// Appends a little-endian CRC-32 value.
void AppendCrc(Bytes& item, std::span<const std::uint8_t> data);
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// A test name from a case description: letters and digits, the rest as underscores.
std::string CaseName(std::string_view what);

// "tag" or "ok", with the error code, for readable failures.
std::string Describe(patch::Tag tag, const patch::ErrorCode& ec);

}  // namespace patch_test
