#pragma once

#include "patch/error.h"
#include "patch/file_handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace patch {

// The central directory of one open patch archive and reads of its entries.
class ZipReader {
 public:
  // Where one entry's data lie, after its local header was checked.
  struct Location {
    std::uint64_t offset = 0;  // of the first data byte
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t method = 0;
  };

  // Opens the archive and reads its directory; on failure the reader stays unusable.
  Tag Open(const std::string& path, ErrorCode& ec);

  [[nodiscard]] int count() const { return static_cast<int>(names_.size()); }
  // Entry i's name, UTF-8, slashes as stored; invalid sequences and NULs replaced by U+FFFD.
  [[nodiscard]] const std::string& name(int i) const { return names_[static_cast<std::size_t>(i)]; }
  [[nodiscard]] int fd() const { return file_.get(); }
  // Entry i's Unix mode (st_mode bits) when the entry was made on Unix and records one, else 0.
  [[nodiscard]] std::uint32_t unix_mode(int i) const {
    return entries_[static_cast<std::size_t>(i)].unix_mode;
  }

  // Checks entry i's local header and finds its data, which must lie inside the file.
  Tag Locate(int i, Location& where, ErrorCode& ec) const;
  // Reads entry i whole into `buffer`, decompressed by its method.
  Tag Read(int i, std::vector<std::uint8_t>& buffer, ErrorCode& ec) const;

 private:
  struct Entry {
    std::uint16_t method;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
    std::int64_t local_header;  // the recorded offset plus the bias
    std::uint32_t unix_mode;    // upper half of the external attributes; 0 unless made on Unix
  };

  FileHandle file_;
  std::uint64_t file_size_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
};

}  // namespace patch
