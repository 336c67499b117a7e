/*
 * MemoryItemSource hands over its whole span once and then empty pieces, while FileItemSource
 * reads its range in pieces of at most 1 MiB into one reused buffer.
 */
#include "patch/item_source.h"

#include "patch/file_io.h"

#include <algorithm>

namespace patch {

Tag MemoryItemSource::Next(std::span<const std::uint8_t>& piece, ErrorCode&) {
  piece = delivered_ ? std::span<const std::uint8_t>() : data_;
  delivered_ = true;
  return nullptr;
}

FileItemSource::FileItemSource(int fd, std::uint64_t offset, std::uint64_t size)
    : fd_(fd), offset_(offset), size_(size) {}

Tag FileItemSource::Next(std::span<const std::uint8_t>& piece, ErrorCode& ec) {
  // At the end of the range n is 0, the read succeeds, and the empty piece marks exhaustion.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size_ - done_));
  buffer_.resize(n);
  if (!ReadAt(fd_, offset_ + done_, buffer_.data(), n, ec)) return "zip.data.read";
  done_ += n;
  piece = buffer_;
  return nullptr;
}

}  // namespace patch
