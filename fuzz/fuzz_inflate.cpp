// The whole-buffer decoder InflateBuffer: the first two bytes give the recorded size (up to 64 KiB), the
// rest is the compressed data.
#include "patch/stream_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t recorded = static_cast<std::uint32_t>(data[0] | data[1] << 8);
  std::vector<std::uint8_t> buffer(data + 2, data + size);
  patch::ErrorCode ec;
  if (patch::InflateBuffer(buffer, recorded, ec) == nullptr && buffer.size() != recorded) __builtin_trap();
  return 0;
}
