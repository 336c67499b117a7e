#include "patch/bsdiff_applier.h"

#include "patch/bzip2_error_category.h"
#include "patch/file_handle.h"
#include "patch/file_io.h"
#include "patch/output_file.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace patch {
namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kPieceSize = 1 << 20;
constexpr std::int64_t kFarAway = std::int64_t{1} << 40;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Signed magnitude: the low four bytes as a signed 32-bit value, negated when the top bit of
// the eighth byte is set. Kept in 64 bits so that negating the smallest value cannot overflow.
std::int64_t Offset(const std::uint8_t* p) {
  const auto value = static_cast<std::int64_t>(static_cast<std::int32_t>(Le32(p)));
  return (p[7] & 0x80) != 0 ? -value : value;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

// One of the three bzip2 streams of the item.
class Block {
 public:
  ~Block() {
    if (live_) BZ2_bzDecompressEnd(&bz_);
  }
  int Open(std::span<const std::uint8_t> data) {
    const int ret = BZ2_bzDecompressInit(&bz_, 0, 0);
    live_ = ret == BZ_OK;
    bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    bz_.avail_in = static_cast<unsigned>(data.size());
    return ret;
  }
  // Exactly `count` bytes, or false with the bzip2 code in `ec`: an error, a stream that ends
  // before `count` bytes (code 4), or data that run out inside the stream.
  bool Read(std::uint8_t* to, std::size_t count, ErrorCode& ec) {
    if (count == 0) return true;
    bz_.next_out = reinterpret_cast<char*>(to);
    bz_.avail_out = static_cast<unsigned>(count);
    for (;;) {
      const unsigned out_before = bz_.avail_out;
      const unsigned in_before = bz_.avail_in;
      const int ret = BZ2_bzDecompress(&bz_);
      ec = bz2::MakeError(ret);
      if (ret == BZ_STREAM_END) {
        if (bz_.avail_out != 0) return false;
        ec = NoError();
        return true;
      }
      if (ret != BZ_OK) return false;
      if (bz_.avail_out == 0) return true;
      if (bz_.avail_out == out_before && bz_.avail_in == in_before) {
        ec = bz2::MakeError(BZ_UNEXPECTED_EOF);
        return false;
      }
    }
  }

 private:
  bz_stream bz_{};
  bool live_ = false;
};

Tag ReadOld(const std::string& target, std::vector<std::uint8_t>& old, ErrorCode& ec) {
  FileHandle file(open(target.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!file.valid() || fstat(file.get(), &st) != 0) {
    ec = LastError();
    return "old.read";
  }
  if (st.st_size > INT32_MAX) {
    ec = {EFBIG, std::system_category()};
    return "old.read";
  }
  old.resize(static_cast<std::size_t>(st.st_size));
  if (!ReadAt(file.get(), 0, old.data(), old.size(), ec)) {
    if (!ec) ec = {EIO, std::system_category()};
    return "old.read";
  }
  return nullptr;
}

// Builds the new content piece by piece and streams it to the output, with its CRC-32.
class NewContent {
 public:
  explicit NewContent(OutputFile& out) : out_(out) { piece_.reserve(kPieceSize); }

  // Room for up to `count` more bytes; returns how many fit in the current piece.
  std::size_t Reserve(std::size_t count, ErrorCode& ec, bool& ok) {
    ok = true;
    if (piece_.size() == kPieceSize) ok = Flush(ec);
    const std::size_t n = std::min(count, kPieceSize - piece_.size());
    piece_.resize(piece_.size() + n);
    return n;
  }
  std::uint8_t* Tail(std::size_t n) { return piece_.data() + piece_.size() - n; }
  bool Flush(ErrorCode& ec) {
    crc_ = Crc32(piece_.data(), piece_.size(), crc_);
    const bool ok = out_.Write(piece_.data(), piece_.size(), ec);
    piece_.clear();
    return ok;
  }
  [[nodiscard]] std::uint32_t crc() const { return crc_; }

 private:
  OutputFile& out_;
  std::vector<std::uint8_t> piece_;
  std::uint32_t crc_ = 0;
};

}  // namespace

Tag BsdiffApplier::Apply(const std::string& target, std::span<const std::uint8_t> item, int mode,
                         ErrorCode& ec) {
  if (item.size() < 8 || std::memcmp(item.data(), "BSDIFF40", 8) != 0) return "bsdiff.signature";

  std::vector<std::uint8_t> old;
  if (Tag tag = ReadOld(target, old, ec)) return tag;
  if (mode >= 1 && Crc32(old.data(), old.size()) != Le32(item.data() + item.size() - 4))
    return "bsdiff.crc_old";

  OutputFile out;
  if (!out.Open(target, ec)) return "new.open";

  // The header and the block lengths must lie inside the item.
  if (item.size() < kHeaderSize) return "bsdiff.header";
  const std::int64_t control_length = Offset(item.data() + 8);
  const std::int64_t diff_length = Offset(item.data() + 16);
  const std::int64_t new_size = Offset(item.data() + 24);
  const auto body = static_cast<std::int64_t>(item.size() - kHeaderSize);
  if (control_length < 0 || diff_length < 0 || new_size < 0 ||
      control_length + diff_length > body)
    return "bsdiff.header";

  const std::span<const std::uint8_t> blocks = item.subspan(kHeaderSize);
  Block control, diff, extra;
  if (const int ret = control.Open(blocks.first(static_cast<std::size_t>(control_length)))) {
    ec = bz2::MakeError(ret);
    return "control.open";
  }
  if (const int ret = diff.Open(blocks.subspan(static_cast<std::size_t>(control_length),
                                               static_cast<std::size_t>(diff_length)))) {
    ec = bz2::MakeError(ret);
    return "diff.open";
  }
  if (const int ret =
          extra.Open(blocks.subspan(static_cast<std::size_t>(control_length + diff_length)))) {
    ec = bz2::MakeError(ret);
    return "extra.open";
  }

  NewContent content(out);
  const auto old_size = static_cast<std::int64_t>(old.size());
  std::int64_t new_position = 0;
  std::int64_t old_position = 0;
  bool ok = true;
  while (new_position < new_size) {
    std::uint8_t triple[24];
    if (!control.Read(triple, sizeof triple, ec)) return "bsdiff.ctrl.bz2";
    const std::int64_t x = Offset(triple);
    const std::int64_t y = Offset(triple + 8);
    const std::int64_t z = Offset(triple + 16);

    // Negative runs are refused before any of their bytes is taken.
    if (x < 0 || new_position + x > new_size) return "bsdiff.ctrl.diff";
    for (std::int64_t left = x; left > 0;) {
      const std::size_t n = content.Reserve(static_cast<std::size_t>(left), ec, ok);
      if (!ok) return "new.write";
      std::uint8_t* to = content.Tail(n);
      if (!diff.Read(to, n, ec)) return "bsdiff.diff.bz2";
      // Only the bytes whose old counterpart lies inside the old file are added to.
      const std::int64_t from = std::max<std::int64_t>(0, -old_position);
      const std::int64_t to_end = std::min<std::int64_t>(static_cast<std::int64_t>(n), old_size - old_position);
      const std::uint8_t* from_old = old.data();
      for (std::int64_t i = from; i < to_end; ++i)
        to[i] = static_cast<std::uint8_t>(to[i] + from_old[old_position + i]);
      old_position += static_cast<std::int64_t>(n);
      left -= static_cast<std::int64_t>(n);
    }
    new_position += x;

    if (y < 0 || new_position + y > new_size) return "bsdiff.ctrl.extra";
    for (std::int64_t left = y; left > 0;) {
      const std::size_t n = content.Reserve(static_cast<std::size_t>(left), ec, ok);
      if (!ok) return "new.write";
      if (!extra.Read(content.Tail(n), n, ec)) return "bsdiff.extra.bz2";
      left -= static_cast<std::int64_t>(n);
    }
    new_position += y;
    // Far outside the old file every position contributes nothing alike; the clamp only keeps
    // endless runs of huge moves from overflowing.
    old_position = std::clamp<std::int64_t>(old_position + z, -kFarAway, kFarAway);
  }
  ErrorCode write_error;
  if (!content.Flush(write_error)) {
    ec = write_error;
    return "new.write";
  }
  if (mode == 2 && content.crc() != Le32(item.data() + item.size() - 8)) return "bsdiff.crc_new";
  if (!out.Commit(write_error)) {
    ec = write_error;
    return "file.rename";
  }
  return nullptr;
}

}  // namespace patch
