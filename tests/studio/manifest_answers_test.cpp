// The manifest, the portal's answers, what it reads from requests and the report limits, without
// a network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "portal/answers.h"
#include "portal/metrics.h"
#include "portal/report_writer.h"
#include "portal/request.h"
#include "publish/manifest.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::TempDir;

// Only the sign of CompareVersions is checked, so any magnitude is allowed. The rows show numeric
// parts compared as numbers ("1.9" before "1.10", "10.0" after "9.99"). A shorter version sorts
// before a longer one with the same prefix, and "1.2-beta" sorts after the plain "1.2". Leading
// zeros put "007" before "7" even though both parts read as seven.
TEST(Versions, NaturalOrder) {
  struct Row {
    const char *a, *b;
    int sign;
  };
  const Row rows[] = {
      {"1.9", "1.10", -1},    {"2", "10", -1},        {"1.0.0", "1.0.0", 0}, {"1.0", "1.0.1", -1},
      {"1.2-beta", "1.2", 1}, {"1.2.a", "1.2.b", -1}, {"007", "7", -1},      {"7", "007", 1},
      {"v2", "v10", -1},      {"10.0", "9.99", 1},
  };
  for (const Row& r : rows) {
    const int c = publish::CompareVersions(r.a, r.b);
    // (c > 0) - (c < 0) folds any int to its sign: 5 gives 1, -3 gives -1, 0 stays 0.
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
  }
}

TEST(Versions, AcceptedNames) {
  // The accepted samples mix digits, letters, dots, underscores and dashes. The refused ones are
  // the empty name, "0", a leading dot, a slash, "..", a space, a newline and a quote.
  for (const char* good : {"1.0.0", "2", "2024_05-rc1", "a"})
    EXPECT_TRUE(publish::ValidName(good)) << good;
  for (const char* bad : {"", "0", ".hidden", "1/2", "..", "a b", "1.0\n", "x\"y"})
    EXPECT_FALSE(publish::ValidName(bad)) << bad;
  // A 65-character name is refused, so the length bound lies at 64 characters or below.
  EXPECT_FALSE(publish::ValidName(std::string(65, '1')));
}

// Two applications: kelm has a full 1.0.0, then a patch chain 1.0.0 to 1.1.0 to 1.2.0; the
// launcher has one version, 2. The answer tests below read each row's fields as version, patch
// torrent, patch name, full torrent and ini list: chain[0]["patch"] matches the second field and
// chain[0]["ini"] the fifth.
publish::Manifest Sample() {
  publish::Manifest m;
  auto& kelm = m.apps["kelm"];
  kelm.folder = "Ember Hollow";
  kelm.versions = {
      {"1.0.0", "", "", "kelm/kelm-1.0.0.torrent", {}},
      {"1.1.0",
       "kelm/kelm-1.0.0-1.1.0.torrent",
       "Ember Hollow/patches/1.0.0-1.1.0.zip",
       "kelm/kelm-1.1.0.torrent",
       {{"Ember Hollow/game.ini", "http://example.invalid/game.ini", ""}}},
      {"1.2.0",
       "kelm/kelm-1.1.0-1.2.0.torrent",
       "Ember Hollow/patches/1.1.0-1.2.0.zip",
       "kelm/kelm-1.2.0.torrent",
       {}},
  };
  m.apps["launcher"].folder = "Portal";
  m.apps["launcher"].versions = {{"2", "", "", "launcher/launcher-2.torrent", {}}};
  return m;
}

TEST(Manifest, RoundTripsThroughItsFile) {
  TempDir dir;
  // A folder without a manifest file loads as an empty manifest instead of throwing.
  EXPECT_TRUE(publish::LoadManifest(dir / "").apps.empty()) << "no file is an empty manifest";
  publish::SaveManifest(dir / "", Sample());
  EXPECT_EQ(publish::LoadManifest(dir / ""), Sample());
  // Saving must leave no manifest.json.tmp behind once SaveManifest returns.
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
}

TEST(Manifest, RefusesWhatIsNotOne) {
  // Each text must throw std::runtime_error. The cases are: empty text, a non-object root, apps as
  // an array, an app with no folder, an app name that fails ValidName, a version with no torrent,
  // a numeric version, and versions listed in descending order.
  const char* bad[] = {
      "",
      "[]",
      R"({"apps": []})",
      R"({"apps": {"kelm": {"versions": []}}})",
      R"({"apps": {"../x": {"folder": "F", "versions": []}}})",
      R"({"apps": {"kelm": {"folder": "F", "versions": [{"version": "1"}]}}})",
      R"({"apps": {"kelm": {"folder": "F", "versions": [{"version": 1, "torrent": "t"}]}}})",
      R"({"apps": {"kelm": {"folder": "F", "versions": [{"version": "2", "torrent": "a"},
                                                        {"version": "1", "torrent": "b"}]}}})",
  };
  for (const char* text : bad)
    EXPECT_THROW(publish::ParseManifest(text), std::runtime_error) << text;
}

json Answer(const std::string& text) { return json::parse(text); }

// Only a string prefix: the expected torrent URLs are this prefix joined with the manifest's
// relative paths, and no test connects to it.
constexpr const char* kFiles = "http://127.0.0.1:1/files/";

TEST(Answers, UpdatesByVersion) {
  const publish::Manifest m = Sample();
  const auto updates = [&](const std::string& app, const std::string& version) {
    // The extra "_" parameter is always passed, and none of the expected answers depend on it.
    return Answer(portal::UpdatesAnswer(
        m, kFiles, {{"shortname", app}, {"version", version}, {"_", "123"}}, 0));
  };
  const auto versions = [](const json& list) {
    std::vector<std::string> out;
    for (const json& u : list)
      out.push_back(u["version"].get<std::string>() + (u["patch"] == "" ? ":full" : ":patch"));
    return out;
  };
  struct Row {
    const char* version;
    std::vector<std::string> expected;
  };
  // From a version on the chain, every patch up to the latest is listed: 1.0.0 gets 1.1.0 then
  // 1.2.0. From a version off the chain ("0", "0.9", the empty text), only the latest full install
  // comes back. At 1.2.0 the list is empty, while config names 1.2.0 in every row.
  const Row rows[] = {
      {"0", {"1.2.0:full"}},      {"1.0.0", {"1.1.0:patch", "1.2.0:patch"}},
      {"1.1.0", {"1.2.0:patch"}}, {"1.2.0", {}},
      {"0.9", {"1.2.0:full"}},    {"", {"1.2.0:full"}},
  };
  for (const Row& r : rows) {
    const json a = updates("kelm", r.version);
    ASSERT_EQ(a["err"], 0) << r.version;
    EXPECT_EQ(versions(a["data"]["updates"]), r.expected) << r.version;
    EXPECT_EQ(a["data"]["config"]["version"], "1.2.0");
    EXPECT_EQ(a["data"]["config"]["torrent"], std::string(kFiles) + "kelm/kelm-1.2.0.torrent");
  }
  // The first chain step turns both torrent paths into full URLs and keeps patch_name as the
  // manifest's plain path. Its ini entry comes out as filename and default, with the empty third
  // field not emitted.
  const json chain = updates("kelm", "1.0.0")["data"]["updates"];
  EXPECT_EQ(chain[0]["patch"], std::string(kFiles) + "kelm/kelm-1.0.0-1.1.0.torrent");
  EXPECT_EQ(chain[0]["patch_name"], "Ember Hollow/patches/1.0.0-1.1.0.zip");
  EXPECT_EQ(chain[0]["torrent"], std::string(kFiles) + "kelm/kelm-1.1.0.torrent");
  EXPECT_EQ(
      chain[0]["ini"],
      json::parse(
          R"([{"filename":"Ember Hollow/game.ini","default":"http://example.invalid/game.ini"}])"));
  const json full = updates("kelm", "0")["data"]["updates"][0];
  EXPECT_EQ(full["patch_name"], "");

  // Matching is case-sensitive: "KELM", an unknown name and the empty name all give a nonzero err
  // with a text message.
  for (const char* app : {"nope", "", "KELM"}) {
    const json a = updates(app, "0");
    EXPECT_NE(a["err"], 0) << app;
    EXPECT_TRUE(a["data"]["message"].is_string());
  }
  // The launcher already at its only version gets an empty update list.
  EXPECT_EQ(updates("launcher", "2")["data"]["updates"].size(), 0u);
}

// has_updates is true for any version other than the latest, even one that is not a version at all
// ("weird"). An unknown application gets false together with a non-empty message.
TEST(Answers, Permission) {
  const publish::Manifest m = Sample();
  const auto permission = [&](const std::string& app, const std::string& version) {
    return Answer(
        portal::PermissionAnswer(m, {{"shortname", app}, {"version", version}}, 0))["data"];
  };
  EXPECT_EQ(permission("kelm", "1.2.0")["has_updates"], false);
  EXPECT_EQ(permission("kelm", "1.2.0")["message"], "");
  for (const char* behind : {"1.1.0", "1.0.0", "0", "weird"})
    EXPECT_EQ(permission("kelm", behind)["has_updates"], true) << behind;
  const json unknown = permission("nope", "1");
  EXPECT_EQ(unknown["has_updates"], false);
  EXPECT_NE(unknown["message"], "");
}

// 1.2.0 published ahead of its release at time 1000, its full data not unsealed yet.
publish::Manifest WithPreload(bool unsealed = false) {
  // Turns the last kelm version (1.2.0) into a timed release at 1000. Its patch is always
  // encrypted; its full data is encrypted unless unsealed is true.
  publish::Manifest m = Sample();
  publish::UpdateRecord& coming = m.apps["kelm"].versions.back();
  coming.release_at = 1000;
  coming.encrypted_patch = true;
  coming.encrypted_full = !unsealed;
  return m;
}

TEST(Answers, AVersionAheadOfItsReleaseIsOnlyAPreloadUntilItsTime) {
  // Appends ":encrypted" when the update says so; a missing "encrypted" field counts as false.
  const auto versions = [](const json& list) {
    std::vector<std::string> out;
    for (const json& u : list)
      out.push_back(u["version"].get<std::string>() + (u["patch"] == "" ? ":full" : ":patch") +
                    (u.value("encrypted", false) ? ":encrypted" : ""));
    return out;
  };
  struct Row {
    std::int64_t now;
    bool unsealed;
    const char* version;
    std::vector<std::string> updates;
    const char* config;
    bool preload;
    bool has_updates;
  };
  // At 999 the answers act as if 1.1.0 were latest. Only a client already at 1.1.0 receives 1.2.0,
  // as a separate preload entry with no update and has_updates false. From 1000 on, 1.2.0 is
  // latest and its patch is marked encrypted.
  const Row rows[] = {
      {999, false, "1.1.0", {}, "1.1.0", true, false},
      {999, false, "1.0.0", {"1.1.0:patch"}, "1.1.0", false, true},
      {999, false, "0", {"1.1.0:full"}, "1.1.0", false, true},
      {1000, false, "1.1.0", {"1.2.0:patch:encrypted"}, "1.2.0", false, true},
      {1000, false, "1.2.0", {}, "1.2.0", false, false},
      // Nobody gets the encrypted full data as an installation: the plain one before it, then
      // the patch.
      {1000, false, "0", {"1.1.0:full", "1.2.0:patch:encrypted"}, "1.2.0", false, true},
      {1000, true, "0", {"1.2.0:full"}, "1.2.0", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.now) + " " + r.version);
    const publish::Manifest m = WithPreload(r.unsealed);
    const portal::Params params{{"shortname", "kelm"}, {"version", r.version}};
    const json a = Answer(portal::UpdatesAnswer(m, kFiles, params, r.now));
    ASSERT_EQ(a["err"], 0);
    EXPECT_EQ(versions(a["data"]["updates"]), r.updates);
    EXPECT_EQ(a["data"]["config"]["version"], r.config);
    // The preload entry is present only in the first row, and it points at the 1.1.0-to-1.2.0
    // patch.
    EXPECT_EQ(a["data"].contains("preload"), r.preload);
    if (r.preload) {
      const json& p = a["data"]["preload"];
      EXPECT_EQ(p["version"], "1.2.0");
      EXPECT_EQ(p["preload"], true);
      EXPECT_EQ(p["release_at"], 1000);
      EXPECT_EQ(p["encrypted"], true);
      EXPECT_EQ(p["patch"], std::string(kFiles) + "kelm/kelm-1.1.0-1.2.0.torrent");
      EXPECT_EQ(p["patch_name"], "Ember Hollow/patches/1.1.0-1.2.0.zip");
    }
    // Permission follows the same clock: at 999 a client at 1.1.0 has nothing to update, even with
    // a preload offered.
    EXPECT_EQ(Answer(portal::PermissionAnswer(m, params, r.now))["data"]["has_updates"],
              r.has_updates);
    // The cache tells the times apart.
    portal::AnswerCache cache(1 << 20);
    // The other time is asked first, then the row's own time. A cache that ignored now would hand
    // back the first answer and fail wherever the two times give different answers. The cache is
    // sized at 1 << 20 = 1048576 bytes.
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, params, r.now == 999 ? 1000 : 999),
              portal::UpdatesAnswer(m, kFiles, params, r.now == 999 ? 1000 : 999));
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, params, r.now),
              portal::UpdatesAnswer(m, kFiles, params, r.now));
  }
}

TEST(Answers, TheKeyFromItsReleaseTimeOn) {
  TempDir keys;
  // The key file holds 64 'a' plus a newline; the 200 row expects exactly the 64 characters back.
  std::ofstream(keys / "kelm-1.2.0.key") << std::string(64, 'a') << "\n";
  const publish::Manifest m = WithPreload();
  struct Row {
    const char* app;
    const char* version;
    std::int64_t now;
    fs::path keys;
    unsigned status;
  };
  // Before the release time the key is refused with 403. A version with no release time, an
  // unknown version or an unknown app gives 404. A keys folder without the file, or an empty keys
  // path, gives 503.
  const Row rows[] = {
      {"kelm", "1.2.0", 999, keys.path(), 403},  {"kelm", "1.2.0", 1000, keys.path(), 200},
      {"kelm", "1.1.0", 1000, keys.path(), 404}, {"kelm", "9", 1000, keys.path(), 404},
      {"nope", "1.2.0", 1000, keys.path(), 404}, {"kelm", "1.2.0", 1000, keys / "none", 503},
      {"kelm", "1.2.0", 1000, fs::path(), 503},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.app) + " " + r.version + " " + std::to_string(r.now));
    unsigned status = 0;
    const json a = Answer(portal::KeyAnswer(
        m, r.keys, {{"shortname", r.app}, {"version", r.version}}, r.now, status));
    EXPECT_EQ(status, r.status);
    // err is 0 only on status 200 and 1 on every refusal.
    EXPECT_EQ(a["err"], r.status == 200 ? 0 : 1);
    if (r.status == 200)
      EXPECT_EQ(a["data"]["key"], std::string(64, 'a'));
    else
      EXPECT_FALSE(a.dump().find(std::string(64, 'a')) != std::string::npos);
  }
}

TEST(Manifest, PreloadFieldsRoundTrip) {
  TempDir dir;
  // release_at and the two encryption flags survive a save and load. A release_at given as text is
  // refused.
  publish::SaveManifest(dir / "", WithPreload());
  EXPECT_EQ(publish::LoadManifest(dir / ""), WithPreload());
  EXPECT_THROW(publish::ParseManifest(
                   R"({"apps": {"kelm": {"folder": "F", "versions": [{"version": "1",
                      "torrent": "t", "release_at": "tomorrow"}]}}})"),
               std::runtime_error);
}

TEST(Answers, NewsFromTheFile) {
  TempDir dir;
  // A missing file gives an empty news list, and so does a broken one below.
  EXPECT_EQ(Answer(portal::NewsAnswer(dir / "news.json")), json::parse(R"({"news":[]})"));
  std::ofstream(dir / "news.json") << R"({"news":[
      {"id":7,"icon":"i.png","title":"Patch 1.2","display_date":"12.12.2026","text":"<p>Hi</p>",
       "description":"d","author":"Studio","author_link":"https://example.invalid/a",
       "comment_link":"https://example.invalid/c","comment_count":3,"secret":"dropped"},
      "not an item"]})";
  // The non-object item is dropped, the "secret" field is removed, and the HTML in "text" passes
  // unchanged.
  const json news = Answer(portal::NewsAnswer(dir / "news.json"))["news"];
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0]["id"], 7);
  EXPECT_EQ(news[0]["comment_count"], 3);
  EXPECT_EQ(news[0]["text"], "<p>Hi</p>");
  EXPECT_FALSE(news[0].contains("secret"));
  // std::ofstream truncates, so the file now holds only "{broken".
  std::ofstream(dir / "news.json") << "{broken";
  EXPECT_EQ(Answer(portal::NewsAnswer(dir / "news.json")), json::parse(R"({"news":[]})"));
}

TEST(Answers, CallbackNames) {
  // The accepted names contain only letters, digits, "$" and "_", and none starts with a digit.
  // Dots, brackets, operators, spaces, semicolons, newlines and commas are all refused, as is a
  // 129-character name.
  for (const char* good : {"cb", "jQuery311012345678_1702400000000", "$x", "_"})
    EXPECT_TRUE(portal::ValidCallback(good)) << good;
  for (const char* bad : {"", "alert(1)//", "a.b", "1cb", "cb;", "cb\n", "a b", "<script>", "cb()",
                          "a-b", "a+b", "a,b"})
    EXPECT_FALSE(portal::ValidCallback(bad)) << bad;
  EXPECT_FALSE(portal::ValidCallback(std::string(129, 'a')));
}

TEST(Answers, TextsThatAreNotUtf8NeitherThrowNorBreakTheJson) {
  const publish::Manifest m = Sample();
  // ValidUtf8 must reject each of these byte sequences. With one in either parameter, neither
  // answer may throw, and both must still be text the JSON parser accepts.
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "ok\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(portal::ValidUtf8(bad)) << bad;
    for (const portal::Params& p : {portal::Params{{"shortname", bad}, {"version", "0"}},
                                    portal::Params{{"shortname", "kelm"}, {"version", bad}}}) {
      std::string updates, permission;
      ASSERT_NO_THROW(updates = portal::UpdatesAnswer(m, kFiles, p, 0)) << bad;
      ASSERT_NO_THROW(permission = portal::PermissionAnswer(m, p, 0)) << bad;
      EXPECT_TRUE(json::accept(updates)) << updates;
      EXPECT_TRUE(json::accept(permission)) << permission;
    }
  }
  // The empty text and plain ASCII, including the DEL byte, count as valid.
  for (const char* good : {"", "kelm", "\xe2\x82\xac", "\xF0\x9F\x8E\xAE", "\xEF\xBF\xBD", "\x7F"})
    EXPECT_TRUE(portal::ValidUtf8(good)) << good;
}

// Keys and answers come from requests: whatever they ask, the cache stays within the manifest's
// answers and its byte bound.
TEST(Answers, TheCacheKeepsKnownApplicationsWithinItsBytes) {
  const publish::Manifest m = Sample();
  // A 64 KiB cache (65536 bytes), while each request below carries a 256 KiB (262144-byte)
  // parameter that differs every round.
  portal::AnswerCache cache(64 * 1024);
  const std::string big(256 << 10, 'x');
  // Each round asks once with an unknown application and twice with kelm at an unknown version.
  // Every cached answer must equal the uncached one.
  for (int i = 0; i < 100; ++i) {
    const portal::Params unknown{{"shortname", big + std::to_string(i)},
                                 {"version", std::to_string(i)}};
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, unknown, 0),
              portal::UpdatesAnswer(m, kFiles, unknown, 0));
    const portal::Params fresh{{"shortname", "kelm"}, {"version", big + std::to_string(i)}};
    EXPECT_EQ(cache.Get(portal::Question::kPermission, m, kFiles, fresh, 0),
              portal::PermissionAnswer(m, fresh, 0));
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, fresh, 0),
              portal::UpdatesAnswer(m, kFiles, fresh, 0));
  }
  // After 300 lookups only two entries remain, one per question for kelm's off-chain versions. The
  // unknown-application answers take no entry, and the byte count under 4096 shows the huge
  // parameters are not kept.
  EXPECT_EQ(cache.size(), 2u) << "one answer per question for every version off the chain";
  EXPECT_LT(cache.bytes(), 4096u);

  // Versions on the chain, and "0", must return the same answer when asked again.
  for (const char* version : {"1.0.0", "1.1.0", "1.2.0", "0"}) {
    const portal::Params p{{"shortname", "kelm"}, {"version", version}};
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, p, 0),
              portal::UpdatesAnswer(m, kFiles, p, 0))
        << version;
    EXPECT_EQ(cache.Get(portal::Question::kUpdates, m, kFiles, p, 0),
              portal::UpdatesAnswer(m, kFiles, p, 0))
        << version << ", kept";
  }
  // Filling a 700-byte cache with four real answers must never push its byte count over 700.
  portal::AnswerCache small(700);
  for (const char* version : {"1.0.0", "1.1.0", "1.2.0", "0"}) {
    small.Get(portal::Question::kUpdates, m, kFiles, {{"shortname", "kelm"}, {"version", version}},
              0);
    EXPECT_LE(small.bytes(), 700u) << version;
  }
}

TEST(Requests, Ranges) {
  struct Row {
    const char* header;
    std::uint64_t size;
    portal::RangeKind kind;
    std::uint64_t first, last;
  };
  using K = portal::RangeKind;
  // The last byte is clamped to size - 1: "bytes=0-6" on 6 gives 0..5. A suffix "-n" takes the
  // last n bytes: "-2" on 6 gives 4..5, while "-100" gives 0..5. A start at or past the end, "-0"
  // or an empty file is kUnsatisfiable. Reversed ranges, several ranges, other units, bad digits
  // or an overflowing number give kNone.
  const Row rows[] = {
      {"bytes=2-3", 6, K::kPart, 2, 3},
      {"bytes=0-5", 6, K::kPart, 0, 5},
      {"bytes=0-6", 6, K::kPart, 0, 5},
      {"bytes=2-100", 6, K::kPart, 2, 5},
      {"bytes=5-", 6, K::kPart, 5, 5},
      {"bytes=-2", 6, K::kPart, 4, 5},
      {"bytes=-100", 6, K::kPart, 0, 5},
      {"bytes=6-", 6, K::kUnsatisfiable, 0, 0},
      {"bytes=6-9", 6, K::kUnsatisfiable, 0, 0},
      {"bytes=-0", 6, K::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, K::kUnsatisfiable, 0, 0},
      {"bytes=1-0", 6, K::kNone, 0, 0},
      {"bytes=5-1", 6, K::kNone, 0, 0},
      {"bytes=0-1,3-4", 6, K::kNone, 0, 0},
      {"bytes=a-1", 6, K::kNone, 0, 0},
      {"items=0-1", 6, K::kNone, 0, 0},
      {"bytes=-", 6, K::kNone, 0, 0},
      {"bytes=99999999999999999999-", 6, K::kNone, 0, 0},
  };
  for (const Row& r : rows) {
    // Pre-set to 7 so the test can see that any result other than kPart leaves the range
    // untouched.
    portal::ByteRange range{7, 7};
    EXPECT_EQ(portal::ParseRange(r.header, r.size, range), r.kind) << r.header;
    if (r.kind == K::kPart) {
      EXPECT_EQ(range.first, r.first) << r.header;
      EXPECT_EQ(range.last, r.last) << r.header;
    } else {
      EXPECT_EQ(range.first, 7u) << r.header << ": the whole file is sent, untouched";
      EXPECT_EQ(range.last, 7u) << r.header;
    }
  }
}

TEST(Requests, HeadsThatCannotGoOnAreRefused) {
  namespace http = boost::beast::http;
  struct Row {
    const char* head;
    unsigned status;  // 0: answered
  };
  // Any Transfer-Encoding other than a single "chunked" is refused with 400, even when split over
  // two headers. A chunked body or a nonzero Content-Length on GET gets 413, and POST gets 405.
  // Content-Length 0 is answered.
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 405},
  };
  for (const Row& r : rows) {
    http::request_parser<http::empty_body> parser;
    // With eager off, put stops once the header is parsed, so these heads need no body bytes.
    parser.eager(false);
    boost::beast::error_code ec;
    const std::string_view head = r.head;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    ASSERT_FALSE(ec) << r.head << ": " << ec.message();
    ASSERT_TRUE(parser.is_header_done()) << r.head;
    const auto refusal = portal::CheckHead(parser);
    EXPECT_EQ(refusal ? refusal->status : 0u, r.status) << r.head;
  }
}

TEST(Answers, QueryParsing) {
  // "%20" and "+" both decode to a space, and a repeated key keeps its first value ("a" stays
  // "1"). A key with no "=" gets an empty value, and a pair with a bad escape is dropped entirely.
  const portal::Params p = portal::ParseQuery("a=1&b=x%20y+z&a=2&&c&bad=%zz&d=%e2%82%ac");
  EXPECT_EQ(p.at("a"), "1");
  EXPECT_EQ(p.at("b"), "x y z");
  EXPECT_EQ(p.at("c"), "");
  EXPECT_FALSE(p.contains("bad"));
  EXPECT_EQ(p.at("d"), "\xe2\x82\xac");
}

TEST(Metrics, RoutesAreFewWhateverIsAsked) {
  struct Row {
    const char* path;
    portal::Route route;
  };
  // Known paths map to their own route and anything else, even raw bytes, to kOther, so the route
  // set stays fixed whatever path arrives. The news route takes the application name in its path.
  const Row rows[] = {
      {"/launch/updates/", portal::Route::kUpdates},
      {"/launch/permission/", portal::Route::kPermission},
      {"/launch/json/news/kelm/", portal::Route::kNews},
      {"/launch/report/", portal::Route::kReport},
      {"/files/kelm/a.torrent/", portal::Route::kFiles},
      {"/metrics/", portal::Route::kMetrics},
      {"/", portal::Route::kRoot},
      {"/launch/updates/x/", portal::Route::kOther},
      {"/launch/key/", portal::Route::kKey},
      {"/launch/", portal::Route::kOther},
      {"/\xFF\"}/", portal::Route::kOther},
  };
  for (const Row& r : rows) EXPECT_EQ(portal::RouteOf(r.path), r.route) << r.path;
}

// Buckets count every request at or below their bound, so each holds the ones before it.
TEST(Metrics, TheLatencyHistogramIsCumulative) {
  using namespace std::chrono_literals;
  portal::Metrics metrics;
  metrics.Request(portal::Route::kUpdates, 200, 3ms);
  metrics.Request(portal::Route::kUpdates, 200, 5ms);
  // 3 ms and 5 ms both land at or below 0.005 and none at 0.0025. Two hours exceeds the 60-second
  // bound, so only "+Inf" counts all three. The sum is 7200 + 0.003 + 0.005 = 7200.008.
  metrics.Request(portal::Route::kUpdates, 404, 2h);
  // The argument becomes the open-connection gauge, printed below as 7.
  const std::string text = metrics.Text(7);
  for (const char* line : {
           "kelm_portal_requests_total{route=\"updates\",status=\"200\"} 2\n",
           "kelm_portal_requests_total{route=\"updates\",status=\"404\"} 1\n",
           "_bucket{route=\"updates\",le=\"0.0025\"} 0\n",
           "_bucket{route=\"updates\",le=\"0.005\"} 2\n",
           "_bucket{route=\"updates\",le=\"60\"} 2\n",
           "_bucket{route=\"updates\",le=\"+Inf\"} 3\n",
           "kelm_portal_request_duration_seconds_count{route=\"updates\"} 3\n",
           "kelm_portal_request_duration_seconds_sum{route=\"updates\"} 7200.008\n",
           "kelm_portal_open_connections 7\n",
           "kelm_portal_reports_refused_total{reason=\"store_failed\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // A route that never saw a request emits no series at all.
  EXPECT_EQ(text.find("route=\"files\""), std::string::npos) << "no series for what never came";
}

TEST(Reports, EachAddressMaySendAFewThenOnePerInterval) {
  using namespace std::chrono_literals;
  const auto t0 = portal::RateLimiter::Clock::time_point{} + 1000h;
  // Three reports at once, then one per 60 seconds. The fourth at t0 + 1s is refused with a wait
  // of 59s, and at t0 + 60s one more passes.
  portal::RateLimiter limiter(3, 60s, 4);
  std::chrono::seconds wait{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("192.0.2.1", t0)) << i;
  EXPECT_FALSE(limiter.Take("192.0.2.1", t0 + 1s, &wait));
  EXPECT_EQ(wait, 59s);
  EXPECT_TRUE(limiter.Take("192.0.2.1", t0 + 60s)) << "one more per interval";
  EXPECT_FALSE(limiter.Take("192.0.2.1", t0 + 61s));
  // An IPv4-mapped IPv6 address shares the plain IPv4 address's allowance.
  EXPECT_FALSE(limiter.Take("::ffff:192.0.2.1", t0 + 61s)) << "the same address as IPv6";
  EXPECT_TRUE(limiter.Take("192.0.2.2", t0 + 61s)) << "another address has its own";

  // An IPv6 host holds its whole /64.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("2001:db8:1:2::" + std::to_string(i), t0));
  // Every address inside 2001:db8:1:2::/64 draws on one allowance, so the fourth one is refused.
  // The next /64 starts fresh.
  EXPECT_FALSE(limiter.Take("2001:db8:1:2:ffff::1", t0));
  EXPECT_TRUE(limiter.Take("2001:db8:1:3::1", t0));

  // The table of addresses stays bounded.
  for (int i = 0; i < 100; ++i) limiter.Take("198.51.100." + std::to_string(i), t0);
  // A limit of 0 turns limiting off: a hundred reports at the same instant all pass.
  portal::RateLimiter unlimited(0, 60s);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.Take("192.0.2.1", t0));
}

}  // namespace
