#pragma once

// What the portal answers to the launcher page, as plain functions of the manifest and the
// request's parameters; the HTTP side only wraps them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "publish/manifest.h"

namespace portal {

using Params = std::map<std::string, std::string, std::less<>>;

// "/launch/updates/": for a version on the patch chain the patch updates from it to the latest,
// in order; for "0" or any other version one full-data update of the latest. "config" is the
// latest version's record. An unknown application, or one without versions, gives "err" 1.
// `files_url` (ending in "/") turns the manifest's paths into URLs.
//
// Only versions released at `now` (Unix seconds) count: a version published ahead of its
// release, and every one after it, is left out. To a player on the latest released version the
// first one ahead comes as "data"."preload", a record with "preload": true and "release_at",
// which launchers that know nothing of it ignore. A record whose patch archive is encrypted
// says "encrypted": true (the archive arrives as "patch_name" + ".kenc"; "/launch/key/" opens
// it). Off the chain, while the latest released version's full data is still encrypted, the
// full data is that of the newest version with plain full data, followed by the patches.
std::string UpdatesAnswer(const publish::Manifest& manifest, const std::string& files_url,
                          const Params& params, std::int64_t now);

// "/launch/permission/": "has_updates" when the version is not the latest released one.
std::string PermissionAnswer(const publish::Manifest& manifest, const Params& params,
                             std::int64_t now);

// "/launch/key/?shortname=&version=": the key of a version published ahead of its release, read
// from the key store `keys`, from its release time on: {"err":0,"data":{"version","key" (64 hex
// digits),"release_at"}}. Otherwise "err" 1 with `status` 404 (no such version, or not
// encrypted), 403 (not released yet) or 503 (the key store does not hold it).
std::string KeyAnswer(const publish::Manifest& manifest, const std::filesystem::path& keys,
                      const Params& params, std::int64_t now, unsigned& status);

// "/launch/json/news/kelm/": the items of <publish>/news.json with the fields the page shows;
// no file means no news.
std::string NewsAnswer(const std::filesystem::path& news_file);

// Reads a query string ("a=1&b=x%20y"); repeated keys keep the first value.
Params ParseQuery(std::string_view query);

// A JSONP callback name: a plain script identifier, at most 128 characters.
bool ValidCallback(std::string_view name);

// Percent-decoding ('+' is a blank in queries only); false for a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points past
// U+10FFFF. Query texts must be, since answers carry them back in JSON.
bool ValidUtf8(std::string_view text);

enum class Question { kUpdates, kPermission };

// The updates and permission answers of one manifest, kept until the server drops them with
// the manifest. Only applications the manifest holds are kept, under the version as far as it
// matters (every version off the patch chain has the same answer), so the entries are bounded
// by the manifest; the bytes kept are bounded too. Not thread-safe: the server holds its
// manifest lock around it.
class AnswerCache {
 public:
  explicit AnswerCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::string Get(Question question, const publish::Manifest& manifest,
                  const std::string& files_url, const Params& params, std::int64_t now);
  void Clear();
  [[nodiscard]] std::size_t size() const { return answers_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // keys and answers
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace portal
