/*
 * Loops over pread and write until every byte has moved, retrying calls a signal interrupted and
 * advancing the buffer, offset and remaining count by each partial result.
 */
#include "patch/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace patch {

bool ReadAt(int fd, std::uint64_t offset, void* to, std::size_t count, ErrorCode& ec) {
  auto* at = static_cast<char*>(to);
  while (count > 0) {
    const ssize_t got = pread(fd, at, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = LastError();
      return false;
    }
    // A zero count means end of file, and NoError keeps that apart from an OS failure.
    if (got == 0) {
      ec = NoError();
      return false;
    }
    at += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* from, std::size_t count, ErrorCode& ec) {
  const auto* at = static_cast<const char*>(from);
  while (count > 0) {
    const ssize_t put = write(fd, at, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that moves nothing would loop forever, so it is reported as EIO.
      ec = put < 0 ? LastError() : ErrorCode(EIO, std::system_category());
      return false;
    }
    at += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace patch
