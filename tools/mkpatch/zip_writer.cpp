/*
 * Writes a ZIP archive sequentially. Each Add writes a local header and the data straight to the
 * file and appends the matching central-directory record to an in-memory buffer. Finish writes
 * that buffer and the end record, then closes the file. Calls go Open, then any number of Add or
 * AddStored, then Finish. position_ counts bytes after the prefix, so recorded offsets are
 * relative to the archive's start.
 */
#include "mkpatch/zip_writer.h"

#include <zlib.h>

namespace mkpatch {
namespace {

// Fields are written little-endian, low byte first.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

ZipWriter::~ZipWriter() {
  // Closes the file only when Finish was never reached, because Finish sets file_ to null.
  if (file_ != nullptr) std::fclose(file_);
}

bool ZipWriter::Open(const std::string& path, std::span<const std::uint8_t> prefix) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  if (!prefix.empty() && std::fwrite(prefix.data(), 1, prefix.size(), file_) != prefix.size())
    return false;
  // Prefix bytes are written with fwrite directly, not through Put, so position_ stays 0 at the
  // archive's start.
  prefix_ = prefix.size();
  return true;
}

bool ZipWriter::Put(const void* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) return false;
  position_ += size;
  return true;
}

bool ZipWriter::Add(const std::string& name, std::uint16_t method,
                    std::span<const std::uint8_t> data, std::uint32_t uncompressed_size,
                    std::uint32_t crc, std::uint32_t unix_mode) {
  // Offsets and sizes must fit 32-bit fields; otherwise it returns false before writing anything.
  if (position_ > 0xFFFFFFFFu || data.size() > 0xFFFFFFFFu) return false;
  const auto offset = static_cast<std::uint32_t>(position_);
  const std::uint16_t flags = 0x0800;  // UTF-8 names
  std::vector<std::uint8_t> local;
  Put32(local, 0x04034b50);
  // "Version needed to extract" is 2.0.
  Put16(local, 20);
  Put16(local, flags);
  Put16(local, method);
  Put16(local, 0);
  Put16(local, 0x21);  // 1980-01-01
  Put32(local, crc);
  Put32(local, static_cast<std::uint32_t>(data.size()));
  Put32(local, uncompressed_size);
  Put16(local, static_cast<std::uint32_t>(name.size()));
  // There is no extra field, so the data follow the name directly.
  Put16(local, 0);
  local.insert(local.end(), name.begin(), name.end());
  if (!Put(local.data(), local.size()) || !Put(data.data(), data.size())) return false;

  Put32(directory_, 0x02014b50);
  Put16(directory_, 0x0314);  // made on Unix, version 2.0
  Put16(directory_, 20);
  Put16(directory_, flags);
  Put16(directory_, method);
  Put16(directory_, 0);
  Put16(directory_, 0x21);
  Put32(directory_, crc);
  Put32(directory_, static_cast<std::uint32_t>(data.size()));
  Put32(directory_, uncompressed_size);
  Put16(directory_, static_cast<std::uint32_t>(name.size()));
  Put16(directory_, 0);
  // The comment length, disk number and internal attributes are all zero.
  Put16(directory_, 0);
  Put16(directory_, 0);
  Put16(directory_, 0);
  // The mode goes into the upper 16 bits of the external attributes; for example, 0100755 gives
  // 0x81ED0000.
  Put32(directory_, unix_mode << 16);
  Put32(directory_, offset);
  directory_.insert(directory_.end(), name.begin(), name.end());
  ++entries_;
  return true;
}

bool ZipWriter::AddStored(const std::string& name, std::span<const std::uint8_t> data,
                          std::uint32_t unix_mode) {
  // For a stored entry the data are the uncompressed bytes, so their CRC and size serve for both
  // fields.
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
  return Add(name, 0, data, static_cast<std::uint32_t>(data.size()), crc, unix_mode);
}

bool ZipWriter::Finish(const std::string& comment) {
  // The entry count and comment length must fit the end record's 16-bit fields.
  if (entries_ > 0xFFFF || comment.size() > 0xFFFF || position_ > 0xFFFFFFFFu) return false;
  const auto directory_offset = static_cast<std::uint32_t>(position_);
  if (!Put(directory_.data(), directory_.size())) return false;
  std::vector<std::uint8_t> end;
  Put32(end, 0x06054b50);
  // Both disk numbers are 0 for a single-disk archive.
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, entries_);
  Put16(end, entries_);
  Put32(end, static_cast<std::uint32_t>(directory_.size()));
  Put32(end, directory_offset);
  Put16(end, static_cast<std::uint32_t>(comment.size()));
  end.insert(end.end(), comment.begin(), comment.end());
  const bool ok = Put(end.data(), end.size());
  // The file is closed even when writing the end record failed; either failure makes Finish return
  // false.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

}  // namespace mkpatch
