#pragma once

// What the portal answers to the launcher page, as plain functions of the manifest and the
// request's parameters; the HTTP side only wraps them.

#include <cstddef>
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
std::string UpdatesAnswer(const publish::Manifest& manifest, const std::string& files_url,
                          const Params& params);

// "/launch/permission/": "has_updates" when the version is not the latest.
std::string PermissionAnswer(const publish::Manifest& manifest, const Params& params);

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
                  const std::string& files_url, const Params& params);
  void Clear();
  [[nodiscard]] std::size_t size() const { return answers_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // keys and answers
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace portal
