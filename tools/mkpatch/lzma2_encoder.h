#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkpatch {

// An "lzma2_p" item: the dictionary property byte, then a raw LZMA2 stream with its end
// marker. The dictionary is no larger than the data need (at most `max_dictionary`).
std::vector<std::uint8_t> EncodeLzma2Item(std::span<const std::uint8_t> data,
                                          std::uint32_t max_dictionary = 8u << 20,
                                          std::uint32_t preset = 6);

}  // namespace mkpatch
