/*
 * Turns a parsed manifest and a request's query parameters into the JSON texts the launcher page
 * receives for updates, permission, keys and news, and supplies the query parsing and checks the
 * HTTP side runs first. Each answer function looks the application up, limits itself to the
 * versions already released at `now`, and builds its reply with the `Record`, `Failure` and `Dump`
 * helpers. `AnswerCache` sits in front of the updates and permission answers and keys each stored
 * reply by the inputs it depends on, so a change of release count makes a new entry. The cache
 * holds no lock of its own.
 */
#include "portal/answers.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>

#include "core/encrypted_file.h"

namespace portal {
namespace {

using nlohmann::json;

// Never throws: a text that is not UTF-8 is written with replacement characters.
std::string Dump(const json& value) {
  // The indent of -1 gives compact output on one line, and ensure_ascii false leaves UTF-8 text as
  // it is instead of escaping it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing parameter reads as an empty text, so a request without "version" is treated like any
// other version that is not on the chain.
std::string Param(const Params& params, std::string_view key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// An empty manifest path stays empty instead of turning into the bare `files_url`.
std::string Url(const std::string& files_url, const std::string& path) {
  return path.empty() ? std::string() : files_url + path;
}

// With `with_patch` false the record is a full-data one: "patch" and "patch_name" are empty and
// "encrypted" is left out, while "torrent" and "ini" are kept. "sha256" appears only when the
// manifest knows it, and "release_at" only when it is nonzero.
json Record(const publish::UpdateRecord& r, const std::string& files_url, bool with_patch) {
  json ini = json::array();
  for (const publish::IniFile& f : r.ini) {
    json entry = {{"filename", f.filename}, {"default", f.default_url}};
    if (!f.sha256.empty()) entry["sha256"] = f.sha256;
    ini.push_back(std::move(entry));
  }
  json record = {{"version", r.version},
                 {"patch", with_patch ? Url(files_url, r.patch) : std::string()},
                 {"patch_name", with_patch ? r.patch_name : std::string()},
                 {"torrent", Url(files_url, r.torrent)},
                 {"ini", ini}};
  if (r.release_at != 0) record["release_at"] = r.release_at;
  // The flag appears only when the record actually carries a patch for it to describe.
  if (with_patch && r.encrypted_patch && !r.patch.empty()) record["encrypted"] = true;
  return record;
}

// How many versions, oldest first, players may have at `now`: those before the first one
// still ahead of its release.
std::size_t ReleasedCount(const publish::Application& app, std::int64_t now) {
  // Example: with versions A, B, C where B is still ahead, the count is 1, even if C's own release
  // time has already passed.
  std::size_t n = 0;
  while (n < app.versions.size() && publish::Released(app.versions[n], now)) ++n;
  return n;
}

// Every error carries the message twice, under "err_desc" and under "data"."message".
std::string Failure(const std::string& message) {
  return Dump(json{{"err", 1}, {"err_desc", message}, {"data", {{"message", message}}}});
}

// An application without versions counts as unknown, so every caller may assume at least one
// version exists.
const publish::Application* FindApp(const publish::Manifest& manifest, const std::string& name) {
  const auto it = manifest.apps.find(name);
  return it == manifest.apps.end() || it->second.versions.empty() ? nullptr : &it->second;
}

}  // namespace

std::string UpdatesAnswer(const publish::Manifest& manifest, const std::string& files_url,
                          const Params& params, std::int64_t now) {
  const std::string name = Param(params, "shortname");
  const publish::Application* app = FindApp(manifest, name);
  if (app == nullptr) return Failure("unknown application: " + name);
  const std::string version = Param(params, "version");
  const std::size_t released = ReleasedCount(*app, now);
  // The application exists, but its first version is still ahead of its release time.
  if (released == 0) return Failure("nothing of " + name + " is released yet");
  // Only released versions are searched from here on, so a player naming an unreleased version is
  // treated as off the chain.
  const std::span<const publish::UpdateRecord> versions(app->versions.data(), released);
  const auto at =
      std::find_if(versions.begin(), versions.end(),
                   [&](const publish::UpdateRecord& r) { return r.version == version; });
  json updates = json::array();
  if (at == versions.end()) {
    // Example: A, B and C released, with C's full data encrypted: `base` walks back to B, and the
    // updates become B's full data followed by C's patch.
    auto base = versions.end() - 1;
    while (base != versions.begin() && base->encrypted_full) --base;
    // Reached only when the walk stopped at the first version and that one is encrypted as well.
    if (base->encrypted_full) return Failure("the full data of " + name + " is not unsealed yet");
    updates.push_back(Record(*base, files_url, false));
    for (auto next = base + 1; next != versions.end(); ++next)
      updates.push_back(Record(*next, files_url, true));
  } else {
    // On the chain, only the patches after the player's version are sent; a player on the latest
    // released version gets an empty list.
    for (auto next = at + 1; next != versions.end(); ++next)
      updates.push_back(Record(*next, files_url, true));
  }
  // "config" is always the latest released version, in full-data form.
  json data = {{"updates", updates}, {"config", Record(versions.back(), files_url, false)}};
  // A preload is offered only when an unreleased version exists and the player is already on the
  // last released one; `app->versions[released]` is the first version still ahead.
  if (released < app->versions.size() && at == versions.end() - 1) {
    json preload = Record(app->versions[released], files_url, true);
    preload["preload"] = true;
    data["preload"] = std::move(preload);
  }
  return Dump(json{{"err", 0}, {"data", data}});
}

std::string PermissionAnswer(const publish::Manifest& manifest, const Params& params,
                             std::int64_t now) {
  const std::string name = Param(params, "shortname");
  const publish::Application* app = FindApp(manifest, name);
  // An unknown application and one with nothing released yet get the same "unknown application"
  // answer.
  const std::size_t released = app == nullptr ? 0 : ReleasedCount(*app, now);
  if (released == 0)
    return Dump(
        json{{"err", 1},
             {"data", {{"has_updates", false}, {"message", "unknown application: " + name}}}});
  // Any version other than the latest released one has updates, including unknown and unreleased
  // ones.
  const bool behind = Param(params, "version") != app->versions[released - 1].version;
  return Dump(json{{"err", 0}, {"data", {{"has_updates", behind}, {"message", ""}}}});
}

// `status` is set on every return path.
std::string KeyAnswer(const publish::Manifest& manifest, const std::filesystem::path& keys,
                      const Params& params, std::int64_t now, unsigned& status) {
  const std::string name = Param(params, "shortname"), version = Param(params, "version");
  const publish::Application* app = FindApp(manifest, name);
  const publish::UpdateRecord* record = nullptr;
  // All versions are searched, released or not; if a version name repeats, the last record with it
  // wins.
  if (app != nullptr)
    for (const publish::UpdateRecord& r : app->versions)
      if (r.version == version) record = &r;
  // A `release_at` of 0 marks a version that was not published ahead of its release, so it has no
  // key to hand out.
  if (record == nullptr || record->release_at == 0) {
    status = 404;
    return Failure("no encrypted version " + version + " of " + name);
  }
  if (!publish::Released(*record, now)) {
    // The refusal carries `release_at`, so the answer tells when the key becomes available.
    status = 403;
    return Dump(
        json{{"err", 1},
             {"err_desc", "not released yet"},
             {"data", {{"message", "not released yet"}, {"release_at", record->release_at}}}});
  }
  std::string key;
  // An empty `keys` path means there is no key store, which ends in 503. A file that cannot be
  // opened reads as an empty text; whatever `ParseEncryptionKey` rejects leaves the key empty.
  if (!keys.empty()) {
    std::ifstream in(keys / publish::KeyFileName(name, version), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!core::ParseEncryptionKey(text, key)) key.clear();
  }
  if (key.empty()) {
    status = 503;
    return Failure("the key of " + name + " " + version + " is not available");
  }
  status = 200;
  return Dump(json{
      {"err", 0},
      {"data",
       {{"version", version}, {"key", core::HexKey(key)}, {"release_at", record->release_at}}}});
}

std::string NewsAnswer(const std::filesystem::path& news_file) {
  json items = json::array();
  std::ifstream in(news_file, std::ios::binary);
  if (in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Parsing without exceptions turns malformed JSON into a discarded value that is neither an
    // object nor an array, so a broken file yields no news.
    const json doc = json::parse(text, nullptr, false);
    const json* list = nullptr;
    // Two shapes are accepted: an object holding a "news" array, or a bare top-level array.
    if (doc.is_object() && doc.contains("news") && doc["news"].is_array()) list = &doc["news"];
    if (doc.is_array()) list = &doc;
    if (list != nullptr) {
      static const char* const kFields[] = {
          "id",          "icon",   "title",       "display_date", "text",
          "description", "author", "author_link", "comment_link", "comment_count"};
      // Items that are not objects are skipped. Of the rest only string or number fields in
      // `kFields` are copied, and an item with none of them becomes {}.
      for (const json& item : *list) {
        if (!item.is_object()) continue;
        json out = json::object();
        for (const char* field : kFields) {
          const auto it = item.find(field);
          if (it != item.end() && (it->is_string() || it->is_number())) out[field] = *it;
        }
        items.push_back(std::move(out));
      }
    }
  }
  return Dump(json{{"news", items}});
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Two characters must follow the '%': for "a%2", i is 1 and i + 2 is 3, which is not below
      // the size 3, so the decoding fails.
      if (i + 2 >= in.size()) return false;
      const int h = hex(in[i + 1]), l = hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // Example: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out += static_cast<char>(h * 16 + l);
      // This skips the two hex digits; the loop's ++i then moves past them.
      i += 2;
    } else if (in[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

Params ParseQuery(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further '&', this pair is the last one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key, value;
    // A malformed escape in the key or the value drops the whole pair. A pair without '=' gets an
    // empty value, and `emplace` keeps an existing key's value, which is why the first of repeated
    // keys wins.
    if (!PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) continue;
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

bool ValidCallback(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const auto start = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
  };
  // The first character may not be a digit; `all_of` checks it again, harmlessly.
  if (!start(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

bool ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    int more = 0;
    char32_t code = 0, least = 0;
    // C0 and C1 could only start overlong two-byte forms, so they fall to the rejecting branch, as
    // do stray continuation bytes 80 to BF and bytes F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, code = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, code = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected.
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      code = code << 6 | (*p & 0x3F);
    }
    // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 is the surrogate
    // 0xD800; F4 90 80 80 gives 0x110000, which is past the limit.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  }
  return true;
}

std::string AnswerCache::Get(Question question, const publish::Manifest& manifest,
                             const std::string& files_url, const Params& params, std::int64_t now) {
  const auto make = [&] {
    return question == Question::kUpdates ? UpdatesAnswer(manifest, files_url, params, now)
                                          : PermissionAnswer(manifest, params, now);
  };
  const std::string name = Param(params, "shortname");
  const publish::Application* app = FindApp(manifest, name);
  // Unknown names come from anyone and are not worth keeping.
  if (app == nullptr) return make();
  const std::string version = Param(params, "version");
  // Every version is checked, released or not, so each named version of the manifest keys its own
  // entry.
  const bool on_chain =
      std::any_of(app->versions.begin(), app->versions.end(),
                  [&](const publish::UpdateRecord& r) { return r.version == version; });
  // Not a valid version name ('\n' is not in one): every version off the chain shares it.
  // The answer changes when a version's release time comes.
  const std::string key = (question == Question::kUpdates ? "u\n" : "p\n") + name + "\n" +
                          (on_chain ? version : "\n") + "\n" +
                          std::to_string(ReleasedCount(*app, now));
  // Example of a key: "u\nkelm\n1.2\n3" for version 1.2 with three versions released; an off-chain
  // version gives "u\nkelm\n\n\n3".
  if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
  std::string answer = make();
  // The byte budget counts both the key and the answer.
  const std::size_t cost = key.size() + answer.size();
  // When the new entry would not fit, every entry is dropped at once. Entries made under an older
  // release count stay until this happens.
  if (bytes_ + cost > max_bytes_) Clear();
  // An answer that alone exceeds the budget is returned but never kept.
  if (cost <= max_bytes_) {
    answers_.emplace(key, answer);
    bytes_ += cost;
  }
  return answer;
}

void AnswerCache::Clear() {
  answers_.clear();
  bytes_ = 0;
}

}  // namespace portal
