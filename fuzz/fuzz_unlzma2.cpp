// The "lzma2_p" decoder: a property byte and an LZMA2 stream, streamed to a scratch file.
#include "core/safe_writer.h"
#include "fuzz_scratch.h"
#include "patch/bad_stream.h"
#include "patch/item_source.h"
#include "patch/stream_decoders.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::GameRoot scratch(ScratchDirectory());
  patch::MemoryItemSource source({data, size});
  core::SafeWriter out;
  patch::ErrorCode ec;
  if (!out.Open(scratch, "out.bin", {}).ok()) __builtin_trap();
  try {
    patch::Unlzma2ToFile(source, out, ec);
  } catch (const lzma::BadStream&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
