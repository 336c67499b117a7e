#include "patch/zip_reader.h"

#include "patch/file_io.h"
#include "patch/stream_decoders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace patch {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kTailSize = 8192;
constexpr std::size_t kDirectoryRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr unsigned kUnixHost = 3;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Length of the valid UTF-8 sequence at the start of `in`, or 0 when there is none (overlong
// forms, surrogates and values past U+10FFFF are invalid, as is NUL, which no file name holds).
std::size_t ValidSequence(std::string_view in) {
  const auto c = static_cast<unsigned char>(in[0]);
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (in.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto next = static_cast<unsigned char>(in[i]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (next & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Copies valid UTF-8 through and replaces every byte that starts no valid sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const std::size_t len = ValidSequence(in);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace

Tag ZipReader::Open(const std::string& path, ErrorCode& ec) {
  file_ = FileHandle(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file_.valid()) {
    ec = LastError();
    return "zip.open";
  }
  struct stat st{};
  if (fstat(file_.get(), &st) != 0) {
    ec = LastError();
    return "zip.tail.seek";
  }
  file_size_ = static_cast<std::uint64_t>(st.st_size);

  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kTailSize));
  std::vector<std::uint8_t> tail(n);
  if (!ReadAt(file_.get(), file_size_ - n, tail.data(), n, ec)) return "zip.tail.read";

  // The record nearest the end wins; its comment length is not compared with what follows.
  if (n < kEndRecordSize) {
    ec = FormatError();
    return "zip.eocd";
  }
  std::size_t pos = n - kEndRecordSize + 1;
  bool found = false;
  while (pos-- > 0) {
    if (Le32(&tail[pos]) == kEndSignature) {
      found = true;
      break;
    }
  }
  if (!found) {
    ec = FormatError();
    return "zip.eocd";
  }
  const std::uint8_t* end = &tail[pos];
  const std::uint16_t total = Le16(end + 10);
  const std::uint32_t directory_size = Le32(end + 12);
  const std::uint32_t directory_offset = Le32(end + 16);

  // Data in front of the archive (a stub) shift everything by the same amount.
  const auto eocd = static_cast<std::int64_t>(file_size_ - n + pos);
  const std::int64_t bias = eocd - directory_size - static_cast<std::int64_t>(directory_offset);
  const std::int64_t directory_start = eocd - directory_size;
  if (directory_start < 0) {
    ec = {EINVAL, std::system_category()};
    return "zip.cd.seek";
  }
  std::vector<std::uint8_t> directory(directory_size);
  if (!ReadAt(file_.get(), static_cast<std::uint64_t>(directory_start), directory.data(),
              directory.size(), ec))
    return "zip.cd.read";

  entries_.clear();
  names_.clear();
  entries_.reserve(total);
  names_.reserve(total);
  std::size_t at = 0;
  for (int i = 0; i < total; ++i) {
    // The counts and lengths come from the file: no record may reach past the bytes read.
    if (directory.size() - at < kDirectoryRecordSize) {
      ec = FormatError();
      return directory.size() - at >= 4 && Le32(&directory[at]) != kDirectorySignature
                 ? "zip.cd.signature"
                 : "zip.cd.record";
    }
    const std::uint8_t* record = &directory[at];
    if (Le32(record) != kDirectorySignature) {
      ec = FormatError();
      return "zip.cd.signature";
    }
    const std::size_t name_length = Le16(record + 28);
    const std::size_t record_length =
        kDirectoryRecordSize + name_length + Le16(record + 30) + Le16(record + 32);
    if (directory.size() - at < record_length) {
      ec = FormatError();
      return "zip.cd.record";
    }
    // Zip tools on Unix (host 3 in the version made by) keep st_mode in the upper half of the
    // external attributes; other hosts put other things there.
    const std::uint32_t unix_mode =
        (Le16(record + 4) >> 8) == kUnixHost ? Le32(record + 38) >> 16 : 0;
    entries_.push_back(Entry{Le16(record + 10), Le32(record + 20), Le32(record + 24),
                             static_cast<std::int64_t>(Le32(record + 42)) + bias, unix_mode});
    names_.push_back(SanitizeUtf8(std::string_view(
        reinterpret_cast<const char*>(record + kDirectoryRecordSize), name_length)));
    at += record_length;
  }
  return nullptr;
}

Tag ZipReader::Locate(int i, Location& where, ErrorCode& ec) const {
  if (i < 0 || i >= count()) {
    ec = {EINVAL, std::generic_category()};
    return "zip.idx";
  }
  const Entry& entry = entries_[static_cast<std::size_t>(i)];
  if (entry.local_header < 0) {
    ec = {EINVAL, std::system_category()};
    return "zip.hdr.seek";
  }
  std::uint8_t header[kLocalHeaderSize];
  if (!ReadAt(file_.get(), static_cast<std::uint64_t>(entry.local_header), header, sizeof header, ec))
    return "zip.hdr.read";
  if (Le32(header) != kLocalSignature) {
    ec = FormatError();
    return "zip.hdr.signature";
  }
  where.offset = static_cast<std::uint64_t>(entry.local_header) + kLocalHeaderSize +
                 Le16(header + 26) + Le16(header + 28);
  where.compressed_size = entry.compressed_size;
  where.uncompressed_size = entry.uncompressed_size;
  where.method = entry.method;
  // Refused before any buffer is sized by it: data said to reach past the end of the file.
  if (where.offset > file_size_ || file_size_ - where.offset < where.compressed_size) {
    ec = NoError();
    return "zip.data.read";
  }
  return nullptr;
}

Tag ZipReader::Read(int i, std::vector<std::uint8_t>& buffer, ErrorCode& ec) const {
  Location where;
  if (Tag tag = Locate(i, where, ec)) return tag;
  buffer.resize(where.compressed_size);
  if (!ReadAt(file_.get(), where.offset, buffer.data(), buffer.size(), ec)) return "zip.data.read";
  switch (where.method) {
    case 8:
      return InflateBuffer(buffer, where.uncompressed_size, ec);
    case 12:
      return BunzipBuffer(buffer, where.uncompressed_size, ec);
    case 14:
      return UnlzmaBuffer(buffer, where.uncompressed_size, ec);
    case 0:
      return nullptr;
    default:
      return "zip.method";
  }
}

}  // namespace patch
