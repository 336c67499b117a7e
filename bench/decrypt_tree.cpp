// Opens a pre-loaded version's encrypted files with its key, as a launcher does at the release
// time, for bench/release_day.py:
//   kelm-decrypt-tree KEY FROM_DIR TO_DIR
// Every "<name>.kenc" below FROM_DIR becomes "<name>" at the same place below TO_DIR, each chunk
// verified before it is written. KEY: 64 hex digits or base64, as the portal hands it out.
// Prints the plaintext bytes and the seconds taken; exits 1 on the first file that does not open.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/encrypted_file.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEY FROM_DIR TO_DIR\n", argv[0]);
    return 2;
  }
  std::string key;
  if (!core::ParseEncryptionKey(argv[1], key)) {
    std::fprintf(stderr, "not a key\n");
    return 2;
  }
  const fs::path from = argv[2], to = argv[3];
  const std::string suffix(core::kEncryptedSuffix);
  const auto start = std::chrono::steady_clock::now();
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !name.ends_with(suffix)) continue;
    fs::path target = to / fs::relative(it->path(), from);
    target.replace_filename(name.substr(0, name.size() - suffix.size()));
    fs::create_directories(target.parent_path());
    const core::CryptResult result = core::DecryptFile(it->path(), target, key);
    if (!result) {
      std::fprintf(stderr, "%s: %s (chunk %llu)\n", it->path().c_str(),
                   core::CryptErrorName(result.error), static_cast<unsigned long long>(result.chunk));
      return 1;
    }
    bytes += fs::file_size(target);
  }
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", from.c_str(), ec.message().c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("decrypted %ju bytes in %.3f s\n", bytes, took.count());
  return 0;
}
