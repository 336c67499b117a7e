// Encrypted pre-load files from outside: whatever the header and the chunks hold, decryption
// must neither crash nor hand out plaintext that the key did not seal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encrypted_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key(core::kEncryptionKeySize, 'k');
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  core::EncryptedHeader header;
  if (core::ParseEncryptedHeader(input, header) &&
      core::EncryptedHeaderBytes(header) != input.substr(0, core::kEncryptedHeaderSize))
    __builtin_trap();  // a header reads back as the bytes it came from
  std::string plain = "untouched";
  const core::CryptResult result = core::DecryptBytes(input, key, plain);
  if (!result && plain != "untouched") __builtin_trap();
  // Whatever opened must be what the same key seals again under the same header.
  if (result) {
    std::string again;
    if (!core::EncryptBytes(plain, key, again, header.chunk_size, header.nonce_prefix) ||
        again != input)
      __builtin_trap();
  }
  return 0;
}
