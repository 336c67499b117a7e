// The whole-buffer decoder BunzipBuffer: the first two bytes give the recorded size (up to 64 KiB), the
// rest is the compressed data.
#include "patch/stream_decoders.h"
#include "fuzz_scratch.h"
#include "patch/item_source.h"
#include "patch/output_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t recorded = static_cast<std::uint32_t>(data[0] | data[1] << 8);
  std::vector<std::uint8_t> buffer(data + 2, data + size);
  patch::ErrorCode ec;
  if (patch::BunzipBuffer(buffer, recorded, ec) == nullptr && buffer.size() != recorded) __builtin_trap();
  // The same data as a "bz2" item streamed to a file.
  static const std::string target = ScratchDirectory() + "/out.bin";
  patch::MemoryItemSource source({data + 2, size - 2});
  patch::OutputFile out;
  if (out.Open(target, ec)) patch::BunzipToFile(source, out, ec);
  return 0;
}
