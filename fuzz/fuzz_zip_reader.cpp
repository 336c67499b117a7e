// The archive reader on arbitrary files: open, name every entry, read and decode the first ones.
#include "fuzz_scratch.h"
#include "patch/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = ScratchDirectory() + "/archive.zip";
  WriteScratchFile(path, data, size);
  patch::ZipReader zip;
  patch::ErrorCode ec;
  if (zip.Open(path, ec) != nullptr) return 0;
  std::size_t names = 0;
  for (int i = 0; i < zip.count(); ++i) names += zip.name(i).size();
  std::vector<std::uint8_t> buffer;
  for (int i = 0; i < zip.count() && i < 16; ++i) zip.Read(i, buffer, ec);
  zip.Read(zip.count(), buffer, ec);
  return names == static_cast<std::size_t>(-1);
}
