#pragma once

// The support desk's accounts: a file of "NAME:HASH" lines, HASH an Argon2id password hash in
// libsodium's text form (which carries its salt and cost), written by `kelm-portal user add`.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace portal {

// Account names: 1 to 64 of A-Z a-z 0-9 . _ -, so that they go into the file and the log as
// they are.
bool ValidAccountName(std::string_view name);

// Name to hash; throws std::runtime_error when the file cannot be read or a line is malformed.
// A missing file holds no accounts.
std::map<std::string, std::string, std::less<>> LoadAccounts(const std::filesystem::path& file);

// Adds the account or gives it a new password, rewriting the file (owner-only permissions)
// through a temporary file renamed over it; throws std::runtime_error.
void SetAccount(const std::filesystem::path& file, const std::string& name,
                std::string_view password);

// Whether `password` matches `hash`. Takes the hashing's time also when the account is unknown
// (empty hash), so that the time of an answer does not tell which names exist.
bool CheckPassword(std::string_view hash, std::string_view password);

// Random bytes as 2 * `bytes` hex digits: session and CSRF tokens.
std::string RandomToken(std::size_t bytes = 32);

// Compares two texts in time independent of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace portal
