// The portal's query texts: percent-decoding, the query parser, callback names, and the answers
// and cache built from what they yield. Answers must always be JSON, the cache within its bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "portal/answers.h"
#include "publish/manifest.h"

namespace {

// One app with two versions, the second with a patch, two torrents and one listed file, plus an
// app with only a folder, so answers cover both a full entry and an empty one.
publish::Manifest Sample() {
  publish::Manifest m;
  auto& kelm = m.apps["kelm"];
  kelm.folder = "Ember Hollow";
  kelm.versions = {{"1.0.0", "", "", "kelm/kelm-1.0.0.torrent", {}},
                   {"1.1.0",
                    "kelm/kelm-1.0.0-1.1.0.torrent",
                    "Ember Hollow/patches/1.0.0-1.1.0.zip",
                    "kelm/kelm-1.1.0.torrent",
                    {{"Ember Hollow/game.ini", "http://example.invalid/game.ini", ""}}}};
  m.apps["empty"].folder = "Nothing";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Statics live across inputs, so the cache keeps entries from earlier inputs and its 4096-byte
  // bound is checked against all of them together.
  static const publish::Manifest manifest = Sample();
  static portal::AnswerCache cache(4096);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string decoded;
  // Decoding must never lengthen the text, with '+' either kept or turned into a space.
  for (const bool plus : {false, true})
    if (portal::PercentDecode(input, decoded, plus) && decoded.size() > input.size())
      __builtin_trap();

  const portal::Params params = portal::ParseQuery(input);
  bool utf8 = true;
  for (const auto& [key, value] : params) {
    utf8 = utf8 && portal::ValidUtf8(key) && portal::ValidUtf8(value);
    if (key.size() + value.size() > input.size()) __builtin_trap();
  }
  // A callback name the validator accepts may hold none of these characters.
  if (const auto callback = params.find("callback"); callback != params.end())
    if (portal::ValidCallback(callback->second) &&
        callback->second.find_first_of("()<>;./\\\"' \n") != std::string::npos)
      __builtin_trap();

  for (const auto question : {portal::Question::kUpdates, portal::Question::kPermission}) {
    const std::string answer = cache.Get(question, manifest, "http://127.0.0.1/files/", params, 0);
    // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("err")) __builtin_trap();
    // With valid UTF-8 parameters, a cached answer must equal a freshly built one, so a cache hit
    // never returns another query's answer.
    if (utf8 &&
        answer != (question == portal::Question::kUpdates
                       ? portal::UpdatesAnswer(manifest, "http://127.0.0.1/files/", params, 0)
                       : portal::PermissionAnswer(manifest, params, 0)))
      __builtin_trap();
  }
  if (cache.bytes() > 4096) __builtin_trap();
  return 0;
}
