#pragma once

#include "patch/error.h"

#include <cstdint>
#include <vector>

namespace core {
class SafeWriter;
}

namespace patch {

class ItemSource;

// Whole-buffer decoders for archive entries: `buffer` holds the compressed bytes and on success
// exactly the `size` decoded ones. The output grows with the data actually decoded, so a
// recorded size alone never allocates memory.

// Raw deflate (method 8).
Tag InflateBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode& ec);
// One bzip2 stream (method 12).
Tag BunzipBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode& ec);
// The archive's LZMA layout: version, properties size, properties, then the stream (method 14).
Tag UnlzmaBuffer(std::vector<std::uint8_t>& buffer, std::uint32_t size, ErrorCode& ec);

// Stream-to-file decoders for the "bz2" and "lzma2_p" items: input and output go piece by
// piece, so memory does not grow with the file.

// One bzip2 stream.
Tag BunzipToFile(ItemSource& in, core::SafeWriter& out, ErrorCode& ec);
// A dictionary property byte, then an LZMA2 stream. Throws lzma::BadStream for corrupt data,
// std::invalid_argument("prop") for a property byte above 40, std::length_error for a
// dictionary beyond what the patcher accepts and std::bad_alloc when memory runs out.
Tag Unlzma2ToFile(ItemSource& in, core::SafeWriter& out, ErrorCode& ec);
// The number of bytes the two decoders above would write, decoding without writing; the same
// tags and exceptions.
Tag BunzipSize(ItemSource& in, std::uint64_t& size, ErrorCode& ec);
Tag Unlzma2Size(ItemSource& in, std::uint64_t& size, ErrorCode& ec);

// The dictionary size a property byte stands for; throws std::invalid_argument("prop") above 40.
[[nodiscard]] std::uint32_t Lzma2DictionarySize(std::uint8_t prop);

// The largest LZMA2 dictionary the patcher sets up.
inline constexpr std::uint64_t kMaxLzma2Dictionary = std::uint64_t{1} << 30;

}  // namespace patch
