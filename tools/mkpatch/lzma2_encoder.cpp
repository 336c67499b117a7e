/*
 * Encodes data as a raw LZMA2 stream with liblzma, after choosing the smallest dictionary-size
 * property byte whose size covers the data, and puts that byte in front of the stream.
 */
#include "mkpatch/lzma2_encoder.h"

#include "patch/stream_decoders.h"

#include <lzma.h>

#include <algorithm>
#include <stdexcept>

namespace mkpatch {

std::vector<std::uint8_t> EncodeLzma2Item(std::span<const std::uint8_t> data,
                                          std::uint32_t max_dictionary, std::uint32_t preset) {
  // The target is the data size clamped to between 4096 and max_dictionary; for example, 10,000
  // bytes ask for a dictionary of at least 10,000.
  const auto wanted = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(data.size(), 4096, max_dictionary));
  std::uint8_t prop = 0;
  while (patch::Lzma2DictionarySize(prop) < wanted) ++prop;

  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, preset)) throw std::runtime_error("lzma preset");
  options.dict_size = patch::Lzma2DictionarySize(prop);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");

  // Sized by lzma_stream_buffer_bound plus the property byte, so the whole output fits this one
  // buffer.
  std::vector<std::uint8_t> out(1 + lzma_stream_buffer_bound(data.size()));
  out[0] = prop;
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data() + 1;
  stream.avail_out = out.size() - 1;
  lzma_ret ret;
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  // The count of bytes written, which includes the property byte at index 0.
  const std::size_t size = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encoding failed");
  out.resize(size);
  return out;
}

}  // namespace mkpatch
