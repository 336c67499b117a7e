#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace mkpatch {

// Writes a plain single-disk ZIP archive with 32-bit fields and UTF-8 names, entry by entry.
class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts the archive at `path`, after `prefix` (data in front of the archive, such as a
  // program stub; offsets stay relative to the archive's own start).
  bool Open(const std::string& path, std::span<const std::uint8_t> prefix = {});
  // Adds an entry whose data are already in the form `method` says. A non-zero `unix_mode`
  // (st_mode bits) is recorded in the upper half of the external attributes, as zip tools do.
  bool Add(const std::string& name, std::uint16_t method, std::span<const std::uint8_t> data,
           std::uint32_t uncompressed_size, std::uint32_t crc, std::uint32_t unix_mode = 0);
  // Adds a stored entry.
  bool AddStored(const std::string& name, std::span<const std::uint8_t> data,
                 std::uint32_t unix_mode = 0);
  // Writes the central directory and the end record.
  bool Finish(const std::string& comment = {});

 private:
  bool Put(const void* data, std::size_t size);

  std::FILE* file_ = nullptr;
  std::uint64_t prefix_ = 0;
  std::uint64_t position_ = 0;  // relative to the archive's start
  std::vector<std::uint8_t> directory_;
  std::uint32_t entries_ = 0;
};

}  // namespace mkpatch
