// The whole-buffer decoder BunzipBuffer: the first two bytes give the recorded size (up to 64 KiB), the
// rest is the compressed data.
#include "core/safe_writer.h"
#include "fuzz_scratch.h"
#include "patch/item_source.h"
#include "patch/stream_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t recorded = static_cast<std::uint32_t>(data[0] | data[1] << 8);
  std::vector<std::uint8_t> buffer(data + 2, data + size);
  patch::ErrorCode ec;
  if (patch::BunzipBuffer(buffer, recorded, ec) == nullptr && buffer.size() != recorded) __builtin_trap();
  // The same data as a "bz2" item streamed to a file.
  static const core::GameRoot scratch(ScratchDirectory());
  patch::MemoryItemSource source({data + 2, size - 2});
  core::SafeWriter out;
  if (out.Open(scratch, "out.bin", {}).ok()) patch::BunzipToFile(source, out, ec);
  return 0;
}
