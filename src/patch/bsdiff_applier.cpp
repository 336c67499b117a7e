#include "patch/bsdiff_applier.h"

#include "core/safe_writer.h"
#include "patch/bzip2_error_category.h"
#include "patch/file_handle.h"
#include "patch/file_io.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace patch {
namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kPieceSize = 1 << 20;
constexpr std::int64_t kFarAway = std::int64_t{1} << 40;
constexpr core::NameRules kTarget{.allow_root = false, .check_last = true};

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
    std::size_t produced = 0;
    const int ret = Fill(to, count, produced);
    ec = bz2::MakeError(ret);
    if (ret == BZ_OK) return true;
    if (ret != BZ_STREAM_END || produced != count) return false;
    ec = NoError();
    return true;
  }
  // Decodes into `to` until `count` bytes are out or the stream stops, with `produced` set to
  // what came out. BZ_OK when filled, else how it stopped: the stream's end, an error, or
  // BZ_UNEXPECTED_EOF for data that ran out inside the stream.
  int Fill(std::uint8_t* to, std::size_t count, std::size_t& produced) {
    bz_.next_out = reinterpret_cast<char*>(to);
    bz_.avail_out = static_cast<unsigned>(count);
    int ret = BZ_OK;
    for (;;) {
      const unsigned out_before = bz_.avail_out;
      const unsigned in_before = bz_.avail_in;
      ret = BZ2_bzDecompress(&bz_);
      if (ret != BZ_OK || bz_.avail_out == 0) break;
      if (bz_.avail_out == out_before && bz_.avail_in == in_before) {
        ret = BZ_UNEXPECTED_EOF;
        break;
      }
    }
    produced = count - bz_.avail_out;
    return ret;
  }

 private:
  bz_stream bz_{};
  bool live_ = false;
};

// One bzip2 stream of the item decoded on a thread of its own, ahead of its reader: the diff and
// the extra stream take about as long each, so together they take half as long. A Read succeeds
// or fails, with the same code, exactly as Block's would after the same earlier Reads.
class AheadBlock {
 public:
  ~AheadBlock() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  int Open(std::span<const std::uint8_t> data) {
    data_ = data;
    const int ret = decoder_.Open(data);
    if (ret == BZ_OK) thread_ = std::thread([this] { Decode(); });
    return ret;
  }

  bool Read(std::uint8_t* to, std::size_t count, ErrorCode& ec) {
    if (count == 0) return true;
    std::unique_lock lock(mutex_);
    for (std::size_t left = count; left > 0;) {
      changed_.wait(lock, [this] { return !ready_.empty() || done_; });
      if (ready_.empty()) return RanOut(lock, ec);
      Chunk& chunk = ready_.front();
      const std::size_t n = std::min(left, chunk.size - chunk.taken);
      std::memcpy(to, chunk.data.get() + chunk.taken, n);
      to += n;
      left -= n;
      chunk.taken += n;
      position_ += n;
      if (chunk.taken == chunk.size) {
        spare_.push_back(std::move(chunk.data));
        ready_.pop_front();
        changed_.notify_all();
      }
    }
    // Ending right where the stream stops: the decoder would have gone on at once past the end
    // of its block, to the end of the stream or to what broke it.
    changed_.wait(lock, [this] { return !ready_.empty() || done_; });
    if (!ready_.empty() || position_ != produced_) return true;
    if (end_ == BZ_STREAM_END) {
      at_end_ = true;
      return true;
    }
    lock.unlock();
    if (!FailsRightAt(position_)) return true;
    ec = bz2::MakeError(end_);
    return false;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kAhead = 3;  // chunks decoded but not yet read

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t taken = 0;
  };

  // Everything the stream gave has been read and more is wanted.
  bool RanOut(std::unique_lock<std::mutex>&, ErrorCode& ec) {
    if (end_ != BZ_STREAM_END) {
      ec = bz2::MakeError(end_);
    } else {
      // A decoder that already reported the end refuses to go on.
      ec = bz2::MakeError(at_end_ ? BZ_SEQUENCE_ERROR : BZ_STREAM_END);
    }
    return false;
  }

  // Whether a decoder asked for exactly `size` bytes fails on the way: some broken streams are
  // noticed at once when a block's last byte goes out, others only when more is asked for.
  bool FailsRightAt(std::uint64_t size) const {
    Block probe;
    if (probe.Open(data_) != BZ_OK) return true;
    std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kChunk]);
    ErrorCode ec;
    for (std::uint64_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      if (!probe.Read(scratch.get(), n, ec)) return true;
      left -= n;
    }
    return false;
  }

  void Decode() {
    for (;;) {
      std::unique_ptr<std::uint8_t[]> buffer;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_.size() < kAhead || stop_; });
        if (stop_) return;
        if (!spare_.empty()) {
          buffer = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!buffer) buffer.reset(new std::uint8_t[kChunk]);
      std::size_t size = 0;
      const int ret = decoder_.Fill(buffer.get(), kChunk, size);
      {
        std::lock_guard lock(mutex_);
        if (size > 0) ready_.push_back({std::move(buffer), size, 0});
        produced_ += size;
        if (ret != BZ_OK) {
          done_ = true;
          end_ = ret;
        }
      }
      changed_.notify_all();
      if (ret != BZ_OK) return;
    }
  }

  std::span<const std::uint8_t> data_;
  Block decoder_;  // the decoding thread's alone once it runs
  std::thread thread_;
  // Shared with the decoding thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t produced_ = 0;
  bool done_ = false;
  int end_ = BZ_OK;  // how the stream stopped, once done_
  bool stop_ = false;
  // The reader's.
  std::uint64_t position_ = 0;
  bool at_end_ = false;
};

// The whole old file, left uninitialised before it is read.
struct OldFile {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

Tag ReadOld(const core::GameRoot& root, std::string_view name, OldFile& old, ErrorCode& ec) {
  core::UniqueFd file;
  if (Tag tag = OutcomeTag(root.Open(name, kTarget, O_RDONLY, 0, file), "old.read", ec)) return tag;
  struct stat st{};
  if (fstat(file.get(), &st) != 0) {
    ec = LastError();
    return "old.read";
  }
  if (st.st_size > INT32_MAX) {
    ec = {EFBIG, std::system_category()};
    return "old.read";
  }
  old.size = static_cast<std::size_t>(st.st_size);
  old.data.reset(new std::uint8_t[std::max<std::size_t>(old.size, 1)]);
  if (!ReadAt(file.get(), 0, old.data.get(), old.size, ec)) {
    if (!ec) ec = {EIO, std::system_category()};
    return "old.read";
  }
  return nullptr;
}

// Builds the new content piece by piece. Full pieces go to a second thread that takes their
// CRC-32 and writes them while the next piece is decoded.
class NewContent {
 public:
  explicit NewContent(core::SafeWriter& out) : out_(out) {
    for (auto& piece : pieces_) piece.reset(new std::uint8_t[kPieceSize]);
    writer_ = std::thread([this] { WriteLoop(); });
  }
  ~NewContent() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }

  // Room for up to `count` more bytes at Tail(); returns how many fit in the current piece.
  // False when an earlier piece could not be written (the reason in `ec`).
  bool Reserve(std::size_t count, std::size_t& n, ErrorCode& ec) {
    if (used_ == kPieceSize && !Submit(ec)) return false;
    n = std::min(count, kPieceSize - used_);
    used_ += n;
    return true;
  }
  std::uint8_t* Tail(std::size_t n) { return pieces_[filling_].get() + used_ - n; }

  // Writes what is left and waits for the writer; the CRC-32 of everything is then crc().
  bool Finish(ErrorCode& ec) {
    if (used_ > 0 && !Submit(ec)) return false;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_[0] && !pending_[1]; });
    ec = error_;
    return !failed_;
  }
  [[nodiscard]] std::uint32_t crc() const { return crc_; }

 private:
  // Hands the current piece to the writer and waits until the other one is free again.
  bool Submit(ErrorCode& ec) {
    std::unique_lock lock(mutex_);
    sizes_[filling_] = used_;
    pending_[filling_] = true;
    changed_.notify_all();
    filling_ ^= 1;
    used_ = 0;
    changed_.wait(lock, [this] { return !pending_[filling_]; });
    ec = error_;
    return !failed_;
  }

  void WriteLoop() {
    std::size_t next = 0;
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return pending_[next] || stop_; });
      if (!pending_[next]) return;
      const std::size_t size = sizes_[next];
      const bool skip = failed_;
      lock.unlock();
      ErrorCode error;
      bool ok = true;
      if (!skip) {
        crc_ = Crc32(pieces_[next].get(), size, crc_);
        if (const int failed = out_.Write(pieces_[next].get(), size); failed != 0) {
          ok = false;
          error = {failed, std::system_category()};
        }
      }
      lock.lock();
      if (!ok) {
        failed_ = true;
        error_ = error;
      }
      pending_[next] = false;
      changed_.notify_all();
      next ^= 1;
    }
  }

  core::SafeWriter& out_;
  std::unique_ptr<std::uint8_t[]> pieces_[2];
  std::size_t filling_ = 0;  // the piece the decoder fills; the other may be with the writer
  std::size_t used_ = 0;
  // Shared with the writer thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sizes_[2] = {0, 0};
  bool pending_[2] = {false, false};
  bool stop_ = false;
  bool failed_ = false;
  ErrorCode error_;
  std::uint32_t crc_ = 0;  // written by the writer only; read after Finish()
  std::thread writer_;
};

// Steps from opening the output to the commit; `old_crc_matches` is asked right before the
// commit.
Tag Build(const core::GameRoot& root, std::string_view name, std::span<const std::uint8_t> item,
          const OldFile& old, const std::function<bool()>& old_crc_matches, int mode,
          ErrorCode& ec) {
  core::SafeWriter out;
  if (Tag tag = OutcomeTag(out.Open(root, name, kTarget), "new.open", ec)) return tag;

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
  Block control;
  AheadBlock diff, extra;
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
  const auto old_size = static_cast<std::int64_t>(old.size);
  const std::uint8_t* from_old = old.data.get();
  std::int64_t new_position = 0;
  std::int64_t old_position = 0;
  ErrorCode write_error;
  while (new_position < new_size) {
    std::uint8_t triple[24];
    if (!control.Read(triple, sizeof triple, ec)) return "bsdiff.ctrl.bz2";
    const std::int64_t x = Offset(triple);
    const std::int64_t y = Offset(triple + 8);
    const std::int64_t z = Offset(triple + 16);

    // Negative runs are refused before any of their bytes is taken.
    if (x < 0 || new_position + x > new_size) return "bsdiff.ctrl.diff";
    for (std::int64_t left = x; left > 0;) {
      std::size_t n = 0;
      if (!content.Reserve(static_cast<std::size_t>(left), n, write_error)) {
        ec = write_error;
        return "new.write";
      }
      std::uint8_t* to = content.Tail(n);
      if (!diff.Read(to, n, ec)) return "bsdiff.diff.bz2";
      // Only the bytes whose old counterpart lies inside the old file are added to.
      const std::int64_t first = std::max<std::int64_t>(0, -old_position);
      const std::int64_t end =
          std::min<std::int64_t>(static_cast<std::int64_t>(n), old_size - old_position);
      for (std::int64_t i = first; i < end; ++i)
        to[i] = static_cast<std::uint8_t>(to[i] + from_old[old_position + i]);
      old_position += static_cast<std::int64_t>(n);
      left -= static_cast<std::int64_t>(n);
    }
    new_position += x;

    if (y < 0 || new_position + y > new_size) return "bsdiff.ctrl.extra";
    for (std::int64_t left = y; left > 0;) {
      std::size_t n = 0;
      if (!content.Reserve(static_cast<std::size_t>(left), n, write_error)) {
        ec = write_error;
        return "new.write";
      }
      if (!extra.Read(content.Tail(n), n, ec)) return "bsdiff.extra.bz2";
      left -= static_cast<std::int64_t>(n);
    }
    new_position += y;
    // Far outside the old file every position contributes nothing alike; the clamp only keeps
    // endless runs of huge moves from overflowing.
    old_position = std::clamp<std::int64_t>(old_position + z, -kFarAway, kFarAway);
  }
  if (!content.Finish(write_error)) {
    ec = write_error;
    return "new.write";
  }
  if (!old_crc_matches()) return "bsdiff.crc_old";
  if (mode == 2 && content.crc() != Le32(item.data() + item.size() - 8)) return "bsdiff.crc_new";
  if (Tag tag = ErrnoTag(out.Commit(), "file.rename", ec)) return tag;
  return nullptr;
}

}  // namespace

Tag BsdiffApplier::Apply(const std::string& target, std::span<const std::uint8_t> item, int mode,
                         ErrorCode& ec) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return Apply(core::GameRoot("."), target, item, mode, ec);
  return Apply(core::GameRoot(slash == 0 ? "/" : target.substr(0, slash)),
               std::string_view(target).substr(slash + 1), item, mode, ec);
}

Tag BsdiffApplier::Apply(const core::GameRoot& root, std::string_view name,
                         std::span<const std::uint8_t> item, int mode, ErrorCode& ec) {
  if (item.size() < 8 || std::memcmp(item.data(), "BSDIFF40", 8) != 0) return "bsdiff.signature";

  OldFile old;
  if (Tag tag = ReadOld(root, name, old, ec)) return tag;
  if (mode == 0) return Build(root, name, item, old, [] { return true; }, mode, ec);

  // The old file's CRC-32 is taken beside the building of the new content, which stays in the
  // temporary file until the check has passed; a mismatch wins over every other failure, as
  // if it had been checked first.
  const std::uint32_t expected = Le32(item.data() + item.size() - 4);
  auto old_crc = std::async(std::launch::async, [&old] { return Crc32(old.data.get(), old.size); });
  std::optional<bool> matches;
  auto old_crc_matches = [&] {
    if (!matches) matches = old_crc.get() == expected;
    return *matches;
  };
  ErrorCode build_error = ec;
  const Tag tag = Build(root, name, item, old, old_crc_matches, mode, build_error);
  if (!old_crc_matches()) {
    ec = NoError();
    return "bsdiff.crc_old";
  }
  ec = build_error;
  return tag;
}

Tag BsdiffApplier::NewSize(std::span<const std::uint8_t> item, std::uint64_t& size) {
  if (item.size() < kHeaderSize) return "bsdiff.header";
  const std::int64_t new_size = Offset(item.data() + 24);
  if (new_size < 0) return "bsdiff.header";
  size = static_cast<std::uint64_t>(new_size);
  return nullptr;
}

}  // namespace patch
