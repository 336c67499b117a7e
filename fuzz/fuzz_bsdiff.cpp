// The BSDIFF40 applier: the first byte picks the mode and one of a few old files, the rest is
// the item. A failing item must leave the old file as it was.
#include "fuzz_scratch.h"
#include "patch/bsdiff_applier.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string OldContent(int which) {
  switch (which) {
    case 0:
      return {};
    case 1:
      return "hello, world\n";
    default: {
      std::string text;
      for (int i = 0; i < 5000; ++i) text += static_cast<char>((i * 7919) >> 3);
      return text;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::string target = ScratchDirectory() + "/target.bin";
  const std::string old = OldContent(data[0] >> 2 & 3);
  WriteScratchFile(target, reinterpret_cast<const std::uint8_t*>(old.data()), old.size());
  patch::ErrorCode ec;
  const patch::Tag tag = patch::BsdiffApplier::Apply(target, {data + 1, size - 1}, data[0] & 3, ec);
  if (tag != nullptr) {
    std::ifstream in(target, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (now != old) __builtin_trap();
  }
  return 0;
}
