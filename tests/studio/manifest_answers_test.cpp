// The manifest, the portal's answers and the report store, without a network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "portal/answers.h"
#include "portal/report_store.h"
#include "publish/manifest.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::TempDir;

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
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
  }
}

TEST(Versions, AcceptedNames) {
  for (const char* good : {"1.0.0", "2", "2024_05-rc1", "a"})
    EXPECT_TRUE(publish::ValidName(good)) << good;
  for (const char* bad : {"", "0", ".hidden", "1/2", "..", "a b", "1.0\n", "x\"y"})
    EXPECT_FALSE(publish::ValidName(bad)) << bad;
  EXPECT_FALSE(publish::ValidName(std::string(65, '1')));
}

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
  EXPECT_TRUE(publish::LoadManifest(dir / "").apps.empty()) << "no file is an empty manifest";
  publish::SaveManifest(dir / "", Sample());
  EXPECT_EQ(publish::LoadManifest(dir / ""), Sample());
  EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
}

TEST(Manifest, RefusesWhatIsNotOne) {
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

constexpr const char* kFiles = "http://127.0.0.1:1/files/";

TEST(Answers, UpdatesByVersion) {
  const publish::Manifest m = Sample();
  const auto updates = [&](const std::string& app, const std::string& version) {
    return Answer(
        portal::UpdatesAnswer(m, kFiles, {{"shortname", app}, {"version", version}, {"_", "123"}}));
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

  for (const char* app : {"nope", "", "KELM"}) {
    const json a = updates(app, "0");
    EXPECT_NE(a["err"], 0) << app;
    EXPECT_TRUE(a["data"]["message"].is_string());
  }
  EXPECT_EQ(updates("launcher", "2")["data"]["updates"].size(), 0u);
}

TEST(Answers, Permission) {
  const publish::Manifest m = Sample();
  const auto permission = [&](const std::string& app, const std::string& version) {
    return Answer(portal::PermissionAnswer(m, {{"shortname", app}, {"version", version}}))["data"];
  };
  EXPECT_EQ(permission("kelm", "1.2.0")["has_updates"], false);
  EXPECT_EQ(permission("kelm", "1.2.0")["message"], "");
  for (const char* behind : {"1.1.0", "1.0.0", "0", "weird"})
    EXPECT_EQ(permission("kelm", behind)["has_updates"], true) << behind;
  const json unknown = permission("nope", "1");
  EXPECT_EQ(unknown["has_updates"], false);
  EXPECT_NE(unknown["message"], "");
}

TEST(Answers, NewsFromTheFile) {
  TempDir dir;
  EXPECT_EQ(Answer(portal::NewsAnswer(dir / "news.json")), json::parse(R"({"news":[]})"));
  std::ofstream(dir / "news.json") << R"({"news":[
      {"id":7,"icon":"i.png","title":"Patch 1.2","display_date":"12.12.2026","text":"<p>Hi</p>",
       "description":"d","author":"Studio","author_link":"https://example.invalid/a",
       "comment_link":"https://example.invalid/c","comment_count":3,"secret":"dropped"},
      "not an item"]})";
  const json news = Answer(portal::NewsAnswer(dir / "news.json"))["news"];
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0]["id"], 7);
  EXPECT_EQ(news[0]["comment_count"], 3);
  EXPECT_EQ(news[0]["text"], "<p>Hi</p>");
  EXPECT_FALSE(news[0].contains("secret"));
  std::ofstream(dir / "news.json") << "{broken";
  EXPECT_EQ(Answer(portal::NewsAnswer(dir / "news.json")), json::parse(R"({"news":[]})"));
}

TEST(Answers, CallbackNames) {
  for (const char* good : {"cb", "jQuery311012345678_1702400000000", "$x", "_"})
    EXPECT_TRUE(portal::ValidCallback(good)) << good;
  for (const char* bad : {"", "alert(1)//", "a.b", "1cb", "cb;", "cb\n", "a b", "<script>", "cb()"})
    EXPECT_FALSE(portal::ValidCallback(bad)) << bad;
  EXPECT_FALSE(portal::ValidCallback(std::string(129, 'a')));
}

TEST(Answers, QueryParsing) {
  const portal::Params p = portal::ParseQuery("a=1&b=x%20y+z&a=2&&c&bad=%zz&d=%e2%82%ac");
  EXPECT_EQ(p.at("a"), "1");
  EXPECT_EQ(p.at("b"), "x y z");
  EXPECT_EQ(p.at("c"), "");
  EXPECT_FALSE(p.contains("bad"));
  EXPECT_EQ(p.at("d"), "\xe2\x82\xac");
}

TEST(Reports, StoredUnderUniqueTrackingNumbers) {
  TempDir dir;
  const std::string db = (dir / "reports.sqlite").string();
  std::set<std::string> numbers;
  {
    portal::ReportStore store(db);
    for (int i = 0; i < 200; ++i)
      numbers.insert(store.Add(
          "3", "1.2.0", "log line " + std::to_string(i) + "\n'quoted' \"text\"", "127.0.0.1"));
  }
  EXPECT_EQ(numbers.size(), 200u);
  portal::ReportStore reopened(db);
  const auto report = reopened.Find(*numbers.begin());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->launcher, "3");
  EXPECT_EQ(report->client, "1.2.0");
  EXPECT_NE(report->text.find("'quoted' \"text\""), std::string::npos);
  EXPECT_FALSE(reopened.Find("KR-0000-0000-0000' OR '1'='1").has_value());
  EXPECT_THROW(portal::ReportStore((dir / "missing/dir/x.sqlite").string()), std::runtime_error);
}

}  // namespace
