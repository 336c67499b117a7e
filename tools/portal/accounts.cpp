/*
 * Keeps a text file of NAME:argon2id-hash lines and checks passwords against it with libsodium.
 * LoadAccounts parses and validates the file. SetAccount hashes a password, merges it into the
 * loaded map and replaces the file through a temporary. CheckPassword verifies against a stored
 * hash and spends the same hashing work on unknown accounts. RandomToken and SameSecret give hex
 * tokens and equal-time comparison; SetAccount, CheckPassword and RandomToken first run
 * InitSodium.
 */
#include "portal/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace portal {
namespace {

void InitSodium() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so a later call tries again.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  });
}

// Checked against when the account is unknown; made once, with the cost of real hashes.
const std::string& DummyHash() {
  // The static is built once, on first use. Its password is a random token never revealed, so no
  // real password is expected to match it.
  static const std::string hash = [] {
    char out[crypto_pwhash_STRBYTES];
    const std::string password = RandomToken(16);
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("out of memory hashing a password");
    return std::string(out);
  }();
  return hash;
}

}  // namespace

bool ValidAccountName(std::string_view name) {
  // Accepts 1 to 64 ASCII letters, digits, '.', '_' or '-', which also keeps ':' out of names.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

std::map<std::string, std::string, std::less<>> LoadAccounts(const std::filesystem::path& file) {
  std::map<std::string, std::string, std::less<>> accounts;
  std::ifstream in(file);
  if (!in) {
    // A missing file counts as no accounts; a file that exists but cannot be read throws.
    if (!std::filesystem::exists(file)) return accounts;
    throw std::runtime_error("cannot read " + file.string());
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Blank and '#' lines are skipped here, so SetAccount's rewrite does not keep them.
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !ValidAccountName(line.substr(0, colon)) ||
        !line.substr(colon + 1).starts_with("$argon2id$"))
      throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                               ": not NAME:ARGON2ID-HASH");
    // When a name appears twice, the later line wins.
    accounts[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return accounts;
}

void SetAccount(const std::filesystem::path& file, const std::string& name,
                std::string_view password) {
  InitSodium();
  if (!ValidAccountName(name))
    throw std::runtime_error("account names are 1 to 64 of A-Z a-z 0-9 . _ -");
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("out of memory hashing the password");
  // The file is reloaded and rewritten sorted by name, and an existing entry for the name is
  // replaced.
  auto accounts = LoadAccounts(file);
  accounts[name] = hash;
  std::string text;
  for (const auto& [account, account_hash] : accounts) text += account + ":" + account_hash + "\n";
  const std::string temporary = file.string() + ".new";
  // Mode 0600 keeps the temporary readable by its owner only. It sits beside the target, so rename
  // replaces the file in one step on POSIX.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary is removed and the previous file stays as it was.
  if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + file.string());
  }
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  InitSodium();
  // An empty hash, meaning an unknown account, is checked against the dummy so the call costs
  // about as much as a real one; the result is still forced to false.
  const std::string& checked = hash.empty() ? DummyHash() : std::string(hash);
  const bool match =
      crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
  return match && !hash.empty();
}

std::string RandomToken(std::size_t bytes) {
  InitSodium();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // Two hex digits per byte plus the terminator sodium_bin2hex writes, which is then dropped; for
  // example, 16 bytes give 32 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Lengths are compared directly; the contents are compared without stopping at the first
  // difference.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace portal
