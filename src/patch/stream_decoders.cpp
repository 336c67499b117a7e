#include "patch/stream_decoders.h"

#include "core/safe_writer.h"
#include "patch/bad_stream.h"
#include "patch/bzip2_error_category.h"
#include "patch/item_source.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace patch {
namespace {

constexpr std::size_t kMinGrowth = 1 << 16;
constexpr std::size_t kOutputPiece = 1 << 16;
// No LZMA or LZMA2 stream yields more than about 7,000 bytes per input byte (a long run of
// repeated matches, every bit of it almost free); twice that with room to spare bounds what a
// recorded size or dictionary byte may make us allocate.
constexpr std::uint64_t kMaxLzmaRatio = 16384;
constexpr std::uint64_t kLzmaSlack = 1 << 20;
// A bzip2 block holds at most 45,899,236 bytes (900,000 after runs of up to 255 became 5 bytes)
// and takes at least about 33 bytes: no stream yields much more than 1.4 million bytes per input
// byte. About three times that bounds what a recorded size may make us allocate.
constexpr std::uint64_t kMaxBzip2Ratio = std::uint64_t{1} << 22;

// Room for more output: doubles the decoded buffer, never beyond `size`.
void Grow(std::vector<std::uint8_t>& out, std::uint32_t size) {
  const std::size_t next = std::max(kMinGrowth, out.size() * 2);
  out.resize(std::min<std::size_t>(next, size));
}

std::size_t FirstCapacity(std::size_t input, std::uint32_t size) {
  return std::min<std::size_t>(size, std::max(kMinGrowth, input * 4));
}

struct InflateStream {
  z_stream z{};
  bool live = false;
  ~InflateStream() {
    if (live) inflateEnd(&z);
  }
};

struct BunzipStream {
  bz_stream bz{};
  bool live = false;
  ~BunzipStream() {
    if (live) BZ2_bzDecompressEnd(&bz);
  }
};

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

}  // namespace

Tag InflateBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode&) {
  const std::vector<std::uint8_t> in = std::move(buffer);
  buffer.assign(FirstCapacity(in.size(), size), 0);
  InflateStream stream;
  if (inflateInit2(&stream.z, -MAX_WBITS) != Z_OK) return "deflate.error";
  stream.live = true;
  std::uint8_t none = 0;
  stream.z.next_in = const_cast<Bytef*>(in.empty() ? &none : in.data());
  stream.z.avail_in = static_cast<uInt>(in.size());
  std::size_t produced = 0;
  for (;;) {
    if (produced == buffer.size() && buffer.size() < size) Grow(buffer, size);
    stream.z.next_out = buffer.size() > produced ? buffer.data() + produced : &none;
    stream.z.avail_out = static_cast<uInt>(buffer.size() - produced);
    const uInt before = stream.z.avail_out;
    const int ret = inflate(&stream.z, Z_NO_FLUSH);
    produced += before - stream.z.avail_out;
    if (ret == Z_STREAM_END) break;
    // Corrupt data, or no progress: the input ended before the final block, or the output
    // would be larger than recorded.
    if (ret != Z_OK) return "deflate.error";
  }
  if (produced != size) return "deflate.size";
  buffer.resize(produced);
  return nullptr;
}

Tag BunzipBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode& ec) {
  const std::vector<std::uint8_t> in = std::move(buffer);
  buffer.assign(FirstCapacity(in.size(), size), 0);
  BunzipStream stream;
  if (const int ret = BZ2_bzDecompressInit(&stream.bz, 0, 0); ret != BZ_OK) {
    ec = bz2::MakeError(ret);
    return "bz2.open";
  }
  stream.live = true;
  ec = NoError();
  if (size == 0) {
    buffer.clear();
    return nullptr;
  }
  // The data cannot hold more than this; a bigger recorded size means the input ends early.
  if (size > in.size() * kMaxBzip2Ratio + kLzmaSlack) {
    ec = bz2::MakeError(BZ_UNEXPECTED_EOF);
    return "bz2.unpack";
  }
  stream.bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  stream.bz.avail_in = static_cast<unsigned>(in.size());
  std::size_t produced = 0;
  for (;;) {
    if (produced == buffer.size()) Grow(buffer, size);
    stream.bz.next_out = reinterpret_cast<char*>(buffer.data() + produced);
    stream.bz.avail_out = static_cast<unsigned>(buffer.size() - produced);
    const unsigned before = stream.bz.avail_out;
    const unsigned in_before = stream.bz.avail_in;
    const int ret = BZ2_bzDecompress(&stream.bz);
    produced += before - stream.bz.avail_out;
    ec = bz2::MakeError(ret);
    if (ret == BZ_STREAM_END) {
      // The stream may end exactly at the recorded size, not before it.
      if (produced != size) return "bz2.unpack";
      ec = NoError();
      break;
    }
    if (ret != BZ_OK) return "bz2.unpack";
    if (produced == size) break;
    // The input ran out before the recorded size: refused rather than padded with zeros.
    if (stream.bz.avail_out == before && stream.bz.avail_in == in_before) {
      ec = bz2::MakeError(BZ_UNEXPECTED_EOF);
      return "bz2.unpack";
    }
  }
  buffer.resize(produced);
  return nullptr;
}

Tag UnlzmaBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode& ec) {
  ec = NoError();
  if (buffer.size() < 9) return "lzma.header_size";
  if ((buffer[2] | buffer[3] << 8) != 5) return "lzma.props_size";
  const std::uint8_t props = buffer[4];
  if (props > 224) return "lzma.props";
  lzma_options_lzma options{};
  options.lc = props % 9;
  options.lp = (props / 9) % 5;
  options.pb = props / 45;
  // liblzma keeps lc + lp within 4, as LZMA2 does; wider literal contexts are not decoded.
  if (options.lc + options.lp > LZMA_LCLP_MAX) return "lzma.props";
  const std::uint32_t recorded_dictionary =
      static_cast<std::uint32_t>(buffer[5]) | static_cast<std::uint32_t>(buffer[6]) << 8 |
      static_cast<std::uint32_t>(buffer[7]) << 16 | static_cast<std::uint32_t>(buffer[8]) << 24;

  const std::vector<std::uint8_t> in(buffer.begin() + 9, buffer.end());
  // The data cannot hold more than this; a bigger recorded size means the input ends early.
  if (size > in.size() * kMaxLzmaRatio + kLzmaSlack) return "lzma.eof";
  // The output is the whole window: no match reaches further back than its start.
  options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, std::min(recorded_dictionary, size));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = size;
  options.ext_size_high = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream stream;
  if (lzma_raw_decoder(&stream.s, filters) != LZMA_OK) return "lzma.props";

  buffer.assign(FirstCapacity(in.size(), size), 0);
  stream.s.next_in = in.data();
  stream.s.avail_in = in.size();
  std::size_t produced = 0;
  try {
    for (;;) {
      if (produced == buffer.size() && buffer.size() < size) Grow(buffer, size);
      stream.s.next_out = buffer.data() + produced;
      stream.s.avail_out = buffer.size() - produced;
      const std::size_t before = stream.s.avail_out;
      const lzma_ret ret = lzma_code(&stream.s, LZMA_FINISH);
      produced += before - stream.s.avail_out;
      if (ret == LZMA_STREAM_END) break;
      if (ret == LZMA_DATA_ERROR) throw lzma::BadStream();
      if (ret == LZMA_MEM_ERROR) {
        ec = {ENOMEM, std::system_category()};
        return "lzma.bad_stream";
      }
      if (ret == LZMA_BUF_ERROR || (ret == LZMA_OK && stream.s.avail_in == 0 && before == stream.s.avail_out))
        return "lzma.eof";
      if (ret != LZMA_OK) throw lzma::BadStream();
    }
  } catch (const lzma::BadStream&) {
    return "lzma.bad_stream";
  }
  buffer.resize(produced);
  return nullptr;
}

namespace {

// Counts what a decoder would write, for the space a file will take.
struct ByteCounter {
  std::uint64_t bytes = 0;
  int Write(const void*, std::size_t size) {
    bytes += size;
    return 0;
  }
};

}  // namespace

template <class Out>
static Tag Bunzip(ItemSource& in, Out& out, ErrorCode& ec) {
  BunzipStream stream;
  if (const int ret = BZ2_bzDecompressInit(&stream.bz, 0, 0); ret != BZ_OK) {
    ec = bz2::MakeError(ret);
    return "bz2.open";
  }
  stream.live = true;
  ec = NoError();
  std::vector<char> piece(kOutputPiece);
  bool input_done = false;
  for (;;) {
    if (stream.bz.avail_in == 0 && !input_done) {
      std::span<const std::uint8_t> next;
      if (Tag tag = in.Next(next, ec)) return tag;
      input_done = next.empty();
      stream.bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(next.data()));
      stream.bz.avail_in = static_cast<unsigned>(next.size());
    }
    const unsigned in_before = stream.bz.avail_in;
    stream.bz.next_out = piece.data();
    stream.bz.avail_out = static_cast<unsigned>(piece.size());
    const int ret = BZ2_bzDecompress(&stream.bz);
    ec = bz2::MakeError(ret);
    if (ret != BZ_OK && ret != BZ_STREAM_END) return "unpack";
    const std::size_t produced = piece.size() - stream.bz.avail_out;
    if (Tag tag = ErrnoTag(out.Write(piece.data(), produced), "file.write", ec)) return tag;
    if (ret == BZ_STREAM_END) return nullptr;
    // The data ended inside the stream: the decompressor would wait for input for ever.
    if (input_done && produced == 0 && stream.bz.avail_in == in_before) {
      ec = bz2::MakeError(BZ_UNEXPECTED_EOF);
      return "unpack";
    }
  }
}

std::uint32_t Lzma2DictionarySize(std::uint8_t prop) {
  if (prop > 40) throw std::invalid_argument("prop");
  if (prop == 40) return 0xFFFFFFFFu;
  return (2u | (prop & 1u)) << (prop / 2 + 11);
}

template <class Out>
static Tag Unlzma2(ItemSource& in, Out& out, ErrorCode& ec) {
  ec = NoError();
  if (in.size() < 2) return nullptr;

  std::span<const std::uint8_t> next;
  if (Tag tag = in.Next(next, ec)) return tag;
  const std::uint64_t recorded = Lzma2DictionarySize(next[0]);
  next = next.subspan(1);
  // Matches never reach before the first byte, so a window larger than all the output this
  // input can give is never used; a hostile dictionary byte then costs nothing.
  const std::uint64_t dictionary =
      std::min(recorded, (in.size() - 1) * kMaxLzmaRatio + kLzmaSlack);
  if (dictionary > kMaxLzma2Dictionary) throw std::length_error("dictionary");

  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(dictionary));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream stream;
  switch (lzma_raw_decoder(&stream.s, filters)) {
    case LZMA_OK:
      break;
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    default:
      throw std::invalid_argument("prop");
  }

  std::vector<std::uint8_t> piece(kOutputPiece);
  bool input_done = false;
  stream.s.next_in = next.data();
  stream.s.avail_in = next.size();
  for (;;) {
    if (stream.s.avail_in == 0 && !input_done) {
      if (Tag tag = in.Next(next, ec)) return tag;
      input_done = next.empty();
      stream.s.next_in = next.data();
      stream.s.avail_in = next.size();
    }
    const std::size_t in_before = stream.s.avail_in;
    stream.s.next_out = piece.data();
    stream.s.avail_out = piece.size();
    const lzma_ret ret = lzma_code(&stream.s, LZMA_RUN);
    const std::size_t produced = piece.size() - stream.s.avail_out;
    if (ret == LZMA_DATA_ERROR || ret == LZMA_OPTIONS_ERROR || ret == LZMA_FORMAT_ERROR)
      throw lzma::BadStream();
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (Tag tag = ErrnoTag(out.Write(piece.data(), produced), "file.write", ec)) return tag;
    if (ret == LZMA_STREAM_END) return nullptr;
    // No end marker (control byte 0) before the data ran out.
    if (input_done && produced == 0 && stream.s.avail_in == in_before) return "lzma.incomplete";
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) throw lzma::BadStream();
  }
}

Tag BunzipToFile(ItemSource& in, core::SafeWriter& out, ErrorCode& ec) {
  return Bunzip(in, out, ec);
}

Tag Unlzma2ToFile(ItemSource& in, core::SafeWriter& out, ErrorCode& ec) {
  return Unlzma2(in, out, ec);
}

Tag BunzipSize(ItemSource& in, std::uint64_t& size, ErrorCode& ec) {
  ByteCounter counter;
  Tag tag = Bunzip(in, counter, ec);
  size = counter.bytes;
  return tag;
}

Tag Unlzma2Size(ItemSource& in, std::uint64_t& size, ErrorCode& ec) {
  ByteCounter counter;
  Tag tag = Unlzma2(in, counter, ec);
  size = counter.bytes;
  return tag;
}

}  // namespace patch
