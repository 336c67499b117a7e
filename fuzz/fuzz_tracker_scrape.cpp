// A tracker's scrape answer and the torrents whose swarms the desk asks for: the bencode reader
// under them must stay within its input and bounds; counts it hands back are never negative and
// belong to 20-byte info hashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portal/swarm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto counts = portal::ParseScrape(input))
    for (const auto& [hash, c] : *counts)
      if (hash.size() != 20 || c.seeders < 0 || c.leechers < 0 || c.completed < 0)
        __builtin_trap();
  if (const auto hash = portal::InfoHashOf(input))
    if (hash->size() != 20) __builtin_trap();
  return 0;
}
