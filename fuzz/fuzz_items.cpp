// Item processing in a scratch game root: the input is split into entries (name, method, data)
// that are written as an archive and processed in order. Nothing outside the root may change.
#include "fuzz_scratch.h"
#include "mkpatch/zip_writer.h"
#include "patch/patcher_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lists everything beside the root as names with sizes, to notice any change outside it.
std::string Outside(const fs::path& scratch) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    const std::string relative = fs::relative(entry.path(), scratch).string();
    if (relative == "root" || relative.starts_with("root/") || relative == "patch.zip") continue;
    listing += relative + ":" + (entry.is_regular_file() ? std::to_string(entry.file_size()) : "d") + "\n";
  }
  return listing;
}

}  // namespace

// Input: entries separated by "\n--\n"; each entry is "name\n" followed by its data. A name
// starting with '@' is stored with method 8 claims (the data are then taken as deflate data).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path scratch = ScratchDirectory();
  const fs::path root = scratch / "root";
  static bool prepared = false;
  if (!prepared) {
    fs::create_directories(scratch / "outside");
    WriteScratchFile((scratch / "outside" / "secret.txt").string(),
                     reinterpret_cast<const std::uint8_t*>("secret"), 6);
    prepared = true;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "dir");
  fs::create_symlink("../outside", root / "link", ignored);
  WriteScratchFile((root / "game.bin").string(), reinterpret_cast<const std::uint8_t*>("game data"), 9);
  const std::string before = Outside(scratch);

  const std::string input(reinterpret_cast<const char*>(data), size);
  mkpatch::ZipWriter zip;
  const std::string archive = (scratch / "patch.zip").string();
  if (!zip.Open(archive)) __builtin_trap();
  std::size_t at = 0;
  for (int entries = 0; at <= input.size() && entries < 8; ++entries) {
    std::size_t end = input.find("\n--\n", at);
    if (end == std::string::npos) end = input.size();
    const std::string entry = input.substr(at, end - at);
    at = end + 4;
    const std::size_t newline = entry.find('\n');
    std::string name = entry.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : entry.substr(newline + 1);
    const std::uint16_t method = !name.empty() && name[0] == '@' ? 8 : 0;
    if (method == 8) name.erase(0, 1);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    zip.Add(name, method, bytes, method == 8 ? 4 * static_cast<std::uint32_t>(body.size()) + 16 : static_cast<std::uint32_t>(body.size()), 0);
  }
  if (!zip.Finish()) __builtin_trap();

  patch::PatcherImpl patcher(root.string());
  patch::ErrorCode ec;
  if (patcher.TryOpen(archive, ec) != nullptr) __builtin_trap();
  for (int i = 0; i < patcher.count(); ++i) patcher.TryProcess(i, ec);
  if (Outside(scratch) != before) __builtin_trap();
  return 0;
}
