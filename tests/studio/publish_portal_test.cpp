// The studio's tools end to end on loopback: demo versions made by the generator, published by
// kelm-publish, served by a running kelm-portal, fetched by aria2c and by the launcher's torrent
// client, patched by the launcher's patcher, and run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "mkpatch/patch_builder.h"
#include "patch/patcher_impl.h"
#include "publish/manifest.h"
#include "swarm.h"
#include "torrent/client_impl.h"

namespace {

namespace fs = std::filesystem;
using namespace torrent_test;
using nlohmann::json;

const std::vector<std::string> kVersions = {"1.0.0", "1.1.0", "1.2.0"};
constexpr int kAssetSize = 300 * 1024;

// Runs a command through the shell; returns its exit status and, in `output`, what it printed.
int Shell(const std::string& command, std::string* output = nullptr) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    text.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below `root`: content and whether its owner may execute it.
std::map<std::string, std::pair<std::string, bool>> Files(const fs::path& root) {
  std::map<std::string, std::pair<std::string, bool>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const bool x = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    files[fs::relative(e.path(), root).generic_string()] = {ReadAll(e.path()), x};
  }
  return files;
}

// One HTTP exchange on a fresh connection; everything the server sent until it closed.
std::string Http(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before the whole request is in
      sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

std::string Get(int port, const std::string& target, const std::string& headers = {}) {
  return Http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                        "Connection: close\r\n\r\n");
}

int Status(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}
std::string Body(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string InfoHash(const fs::path& torrent) {
  const lt::torrent_info info(torrent.string());
  std::ostringstream hex;
  hex << info.info_hashes().v1;
  return hex.str();
}

class StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releases_ = dir_ / "releases";
    publish_ = dir_ / "publish";
    MakeVersions(kVersions);
    std::ofstream(releases_ / "kelm/1.2.0.ini.json")
        << R"([{"filename": "Ember Hollow/game.ini", "default": "http://127.0.0.1:1/game.ini"}])";
    portal_port_ = FreePort();
    tracker_port_ = FreePort();
    ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
    portal_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KELM_PORTAL, "--port", std::to_string(portal_port_), "--database",
                                 dir_ / "reports.sqlite", publish_.string()},
        dir_ / "portal.log");
    ASSERT_TRUE(WaitFor([&] { return Status(Get(portal_port_, "/")) == 200; }, 10s))
        << "the portal never answered";
  }

  void MakeVersions(const std::vector<std::string>& versions) {
    std::string command = std::string(KELM_DEMO_VERSIONS) + " --game " + KELM_DEMO_GAME +
                          " --out " + Quote(releases_) + " --asset-size " +
                          std::to_string(kAssetSize);
    for (const std::string& v : versions) command += " " + v;
    std::string output;
    ASSERT_EQ(Shell(command, &output), 0) << output;
  }

  int Publish(const fs::path& out, bool web_seed) {
    std::string command = std::string(KELM_PUBLISH) + " --tracker " +
                          Tracker::AnnounceUrl(tracker_port_) + " --piece-size 32768";
    if (web_seed) command += " --web-seed " + FilesUrl();
    return Shell(command + " " + Quote(releases_) + " " + Quote(out), &publish_output_);
  }

  std::string FilesUrl() const {
    return "http://127.0.0.1:" + std::to_string(portal_port_) + "/files/";
  }
  fs::path Release(const std::string& version) const { return releases_ / "kelm" / version; }

  json Updates(const std::string& version) {
    return json::parse(
        Body(Get(portal_port_, "/launch/updates/?shortname=kelm&version=" + version)));
  }

  // The launcher's torrent client fetches `url` into `root`, web seed and tracker as the torrent
  // says.
  static bool Download(const fs::path& root, const std::string& url) {
    torrent::ClientImpl client(root.string(), 1, 1 | 64, "127.0.0.1");
    client.listen_on(0, 0);
    client.add_url(url, "");
    bool finished = false, failed = false;
    WaitFor(
        [&] {
          client.process_alerts(
              [&](int, const std::string& type, const std::string&, const std::string&) {
                finished = finished || type == "torrent_finished_alert";
                failed = failed || type == "torrent_error_alert" || type == "file_error_alert";
              });
          return finished || failed;
        },
        60s);
    return finished && !failed;
  }

  TempDir dir_;
  fs::path releases_, publish_;
  int portal_port_ = 0, tracker_port_ = 0;
  std::string publish_output_;
  std::unique_ptr<ChildProcess> portal_;
};

TEST_F(StudioTest, PublishingAgainChangesNothingAndANewVersionLeavesTheOldOnes) {
  const auto before = Files(publish_);
  ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
  EXPECT_NE(publish_output_.find("nothing new to publish"), std::string::npos) << publish_output_;
  EXPECT_EQ(Files(publish_), before);

  MakeVersions({"1.0.0", "1.1.0", "1.2.0", "1.10.0"});
  ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
  const auto after = Files(publish_);
  for (const auto& [path, content] : before)
    if (path != "manifest.json") {
      EXPECT_EQ(after.at(path), content) << path << " was rebuilt";
    }
  EXPECT_TRUE(after.contains("kelm/kelm-1.2.0-1.10.0.torrent"));
  const json updates = Updates("1.2.0");
  ASSERT_EQ(updates["data"]["updates"].size(), 1u) << updates;
  EXPECT_EQ(updates["data"]["updates"][0]["version"], "1.10.0") << "1.10 sorts after 1.2";

  // A version that would go in the middle of the chain, and a published one changed afterwards,
  // are refused and the manifest stays as it was.
  const std::string manifest = ReadAll(publish_ / "manifest.json");
  fs::copy(Release("1.0.0"), Release("1.0.5"), fs::copy_options::recursive);
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("sorts before the published 1.10.0"), std::string::npos)
      << publish_output_;
  fs::remove_all(Release("1.0.5"));
  std::ofstream(Release("1.1.0") / "Ember Hollow/data/settings.ini", std::ios::app)
      << "changed=1\n";
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("differs from what was published"), std::string::npos)
      << publish_output_;
  EXPECT_EQ(ReadAll(publish_ / "manifest.json"), manifest);
  fs::copy(publish_ / "kelm/1.1.0/Ember Hollow/data/settings.ini",
           Release("1.1.0") / "Ember Hollow/data/settings.ini",
           fs::copy_options::overwrite_existing);

  // Configuration files named outside the installation root are refused.
  fs::copy(Release("1.10.0"), Release("2.0.0"), fs::copy_options::recursive);
  std::ofstream(releases_ / "kelm/2.0.0.ini.json")
      << R"([{"filename": "../../.bashrc", "default": "http://x/"}])";
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("is not below the installation root"), std::string::npos)
      << publish_output_;
  EXPECT_EQ(ReadAll(publish_ / "manifest.json"), manifest);
}

TEST_F(StudioTest, Aria2DownloadsTheLatestFromThePortalsWebSeedAlone) {
  // No tracker runs: the web seed is the only source.
  const json full = Updates("0")["data"]["updates"];
  ASSERT_EQ(full.size(), 1u);
  const std::string torrent_url = full[0]["torrent"];
  EXPECT_EQ(
      full[0]["ini"],
      json::parse(
          R"([{"filename": "Ember Hollow/game.ini", "default": "http://127.0.0.1:1/game.ini"}])"));
  std::string output;
  ASSERT_EQ(
      Shell("timeout 90 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
            "--enable-peer-exchange=false --disable-ipv6=true --seed-time=0 --summary-interval=0 "
            "--console-log-level=warn --file-allocation=none --bt-tracker-connect-timeout=2 "
            "--bt-tracker-timeout=2 -d " +
                Quote(dir_ / "aria2") + " '" + torrent_url + "'",
            &output),
      0)
      << output;
  auto got = Files(dir_ / "aria2/Ember Hollow");
  auto want = Files(Release("1.2.0") / "Ember Hollow");
  // aria2c does not apply the execute attribute; the content must match byte for byte.
  for (auto& [path, file] : got) file.second = false;
  for (auto& [path, file] : want) file.second = false;
  EXPECT_TRUE(got == want) << "the download differs from the release";
  // transmission reads the same torrent.
  ASSERT_EQ(Shell("transmission-show " + Quote(publish_ / "kelm/kelm-1.2.0.torrent"), &output), 0)
      << output;
  EXPECT_NE(output.find("Ember Hollow/system/kelm.exe"), std::string::npos) << output;
}

TEST_F(StudioTest, Aria2DownloadsFromASeederThroughOpentracker) {
  const fs::path swarm = dir_ / "publish-swarm";  // torrents without a web seed
  ASSERT_EQ(Publish(swarm, false), 0) << publish_output_;
  const fs::path torrent = swarm / "kelm/kelm-1.2.0.torrent";
  const std::string hash = InfoHash(torrent);
  Tracker tracker(dir_, tracker_port_, {hash});
  ASSERT_TRUE(tracker.WaitUntilServing(hash, 10s));
  Aria2Seeder seeder(dir_, torrent.string(), (swarm / "kelm/1.2.0").string());
  ASSERT_TRUE(tracker.WaitForSeeds(hash, 1, 30s)) << "the seeder never announced";
  std::string output;
  ASSERT_EQ(
      Shell("timeout 90 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
            "--enable-peer-exchange=false --disable-ipv6=true --interface=127.0.0.1 --seed-time=0 "
            "--summary-interval=0 --console-log-level=warn --file-allocation=none -d " +
                Quote(dir_ / "leech") + " " + Quote(torrent),
            &output),
      0)
      << output;
  auto got = Files(dir_ / "leech/Ember Hollow");
  auto want = Files(Release("1.2.0") / "Ember Hollow");
  for (auto& [path, file] : got) file.second = false;
  for (auto& [path, file] : want) file.second = false;
  EXPECT_TRUE(got == want) << "the download differs from the release";
}

TEST_F(StudioTest, ThePatchChainGivesTheLatestRelease) {
  const publish::Manifest manifest = publish::LoadManifest(publish_);
  const auto& versions = manifest.apps.at("kelm").versions;
  ASSERT_EQ(versions.size(), kVersions.size());
  const fs::path installed = dir_ / "installed";
  fs::copy(Release("1.0.0"), installed, fs::copy_options::recursive);
  for (std::size_t i = 1; i < versions.size(); ++i) {
    const fs::path archive = publish_ / "kelm/patches" /
                             (versions[i - 1].version + "-" + versions[i].version) /
                             versions[i].patch_name;
    EXPECT_EQ(mkpatch::VerifyPatch(archive, Release(versions[i - 1].version),
                                   Release(versions[i].version)),
              "");
    patch::PatcherImpl patcher(installed.string());
    patch::ErrorCode ec;
    ASSERT_EQ(patcher.TryOpen(archive.string(), ec), nullptr) << ec.message();
    for (int item = 0; item < patcher.count(); ++item)
      EXPECT_EQ(patcher.TryProcess(item, ec), nullptr) << patcher.name(item) << ": " << ec.message();
  }
  EXPECT_TRUE(Files(installed) == Files(Release("1.2.0"))) << "the patched tree differs from 1.2.0";
}

// 1.1.0 adds system/bin/tool_1.sh and changes system/bin/start.sh.
void ExpectRuns(const fs::path& root) {
  const fs::path game = root / "Ember Hollow";
  std::string output;
  EXPECT_EQ(Shell(Quote(game / "system/bin/start.sh"), &output), 0) << output;
  EXPECT_NE(output.find("start script 1.1.0"), std::string::npos) << output;
  EXPECT_EQ(Shell(Quote(game / "system/bin/tool_1.sh"), &output), 0) << output;
  EXPECT_NE(output.find("tool 1"), std::string::npos) << output;
  EXPECT_EQ(Shell("QT_QPA_PLATFORM=offscreen KELM_DEMO_EXIT_AFTER_MS=50 " +
                      Quote(game / "system/kelm.exe") + " /launcher / en",
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("Ember Hollow 1.1.0 started with [/launcher / en]"), std::string::npos)
      << output;
}

TEST_F(StudioTest, NewAndChangedExecutablesRunAfterAPatchAndAfterFullData) {
  const json step = Updates("1.0.0")["data"]["updates"][0];
  ASSERT_EQ(step["version"], "1.1.0");

  // As a patch: the patch torrent lands below the game root where "patch_name" says.
  const fs::path patched = dir_ / "patched";
  fs::copy(Release("1.0.0"), patched, fs::copy_options::recursive);
  ASSERT_TRUE(Download(patched, step["patch"]));
  const fs::path archive = patched / step["patch_name"].get<std::string>();
  ASSERT_TRUE(fs::exists(archive));
  patch::PatcherImpl patcher(patched.string());
  ASSERT_NO_THROW(patcher.open(archive.string()));
  for (int i = 0; i < patcher.count(); ++i) EXPECT_NO_THROW(patcher.process(i)) << patcher.name(i);
  ExpectRuns(patched);

  // As full data, over an installation whose start script lost its execute bit.
  const fs::path full = dir_ / "full";
  fs::create_directories(full / "Ember Hollow/system/bin");
  std::ofstream(full / "Ember Hollow/system/bin/start.sh") << "#!/bin/sh\necho broken\n";
  fs::permissions(full / "Ember Hollow/system/bin/start.sh", fs::perms(0644));
  ASSERT_TRUE(Download(full, step["torrent"]));
  ExpectRuns(full);
}

TEST_F(StudioTest, ThePortalRefusesBadInputAndKeepsServing) {
  std::string reply =
      Get(portal_port_, "/launch/updates/?shortname=kelm&version=0&callback=alert(1)//");
  EXPECT_EQ(Status(reply), 400);
  EXPECT_NE(Body(reply).find("plain script identifier"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply).find("alert"), std::string::npos) << "the callback must not be echoed";

  reply = Get(portal_port_, "/launch/updates/?shortname=kelm&version=1.0.0&callback=jQuery1_2&_=3");
  EXPECT_EQ(Status(reply), 200);
  EXPECT_TRUE(Body(reply).starts_with("/**/jQuery1_2({")) << reply;
  EXPECT_NE(reply.find("application/javascript"), std::string::npos);
  EXPECT_NE(
      Body(Get(portal_port_, "/launch/updates/?shortname=unknown&version=0")).find("\"err\":1"),
      std::string::npos);

  // Paths that would leave the publish folder.
  fs::create_symlink("/etc", publish_ / "escape");
  std::ofstream(dir_ / "outside.txt") << "secret";
  fs::create_symlink(dir_ / "outside.txt", publish_ / "kelm/link.txt");
  for (const char* target :
       {"/files/../reports.sqlite", "/files/kelm/../../outside.txt", "/files/%2e%2e/outside.txt",
        "/files/kelm/%2E%2E/%2E%2E/outside.txt", "/files/escape/hostname", "/files/kelm/link.txt",
        "/files//etc/hostname", "/files/kelm", "/files/kelm/./kelm-1.0.0.torrent"}) {
    reply = Get(portal_port_, target);
    EXPECT_EQ(Status(reply), 404) << target;
    EXPECT_EQ(reply.find("secret"), std::string::npos) << target;
  }

  // Ranges.
  const std::string file = "/files/kelm/1.2.0/Ember%20Hollow/data/release.txt";
  reply = Get(portal_port_, file, "Range: bytes=2-3\r\n");
  EXPECT_EQ(Status(reply), 206);
  EXPECT_NE(reply.find("Content-Range: bytes 2-3/6"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "2.");
  reply = Get(portal_port_, file, "Range: bytes=6-\r\n");
  EXPECT_EQ(Status(reply), 416);
  EXPECT_NE(reply.find("Content-Range: bytes */6"), std::string::npos) << reply;
  EXPECT_EQ(Body(Get(portal_port_, file, "Range: bytes=-2\r\n")), "0\n");
  reply = Http(portal_port_, "HEAD " + file + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(reply), 200);
  EXPECT_NE(reply.find("Content-Length: 6"), std::string::npos);
  EXPECT_EQ(Body(reply), "");

  // Oversized, malformed and other-method requests.
  EXPECT_EQ(Status(Get(portal_port_, "/launch/report/?text=" + std::string(2 << 20, 'a'))), 431);
  reply =
      Get(portal_port_, "/launch/report/?launcher=1&client=0&text=" + std::string(300 * 1024, 'a'));
  EXPECT_NE(Body(reply).find("\"status\":\"error\""), std::string::npos)
      << Body(reply).substr(0, 200);
  EXPECT_EQ(Status(Http(portal_port_,
                        "POST /launch/report/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                        "Connection: close\r\n\r\nabc")),
            405);
  EXPECT_EQ(Status(Http(portal_port_, "NONSENSE\r\n\r\n")), 400);

  // Two requests on one connection, then the portal still answers.
  reply = Http(
      portal_port_,
      "GET /launch/permission/?shortname=kelm&version=1.0.0 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /launch/json/news/kelm/?callback=cb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("\"has_updates\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("/**/cb({\"news\":[]});"), std::string::npos) << reply;
  reply = Get(portal_port_,
              "/launch/report/?launcher=1&client=1.1.0&text=first%20line%0Asecond&callback=cb");
  EXPECT_NE(Body(reply).find("\"tracking_number\":\"KR-"), std::string::npos) << reply;

  // One log line per request.
  EXPECT_EQ(ReadAll(dir_ / "portal.log").find("first%20line"), std::string::npos)
      << "the request log holds no report text";
  const std::string log = ReadAll(dir_ / "portal.log");
  EXPECT_NE(log.find("\"GET /launch/updates/?shortname=kelm&version=0&callback=alert(1)//\" 400"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"HEAD /files/kelm/1.2.0/Ember%20Hollow/data/release.txt\" 200 0"),
            std::string::npos)
      << log;
}

}  // namespace

namespace {

// With its descriptors used up the portal refuses connections for a moment and serves again
// once they are free.
TEST_F(StudioTest, ThePortalSurvivesRunningOutOfDescriptors) {
  const int port = FreePort();
  ChildProcess limited({"prlimit", "--nofile=32:32", KELM_PORTAL, "--port", std::to_string(port),
                        "--database", dir_ / "limited.sqlite", publish_.string()},
                       dir_ / "limited.log");
  ASSERT_TRUE(WaitFor([&] { return Status(Get(port, "/")) == 200; }, 10s));
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    held.push_back(fd);
  }
  EXPECT_TRUE(WaitFor(
      [&] { return ReadAll(dir_ / "limited.log").find("accept: ") != std::string::npos; }, 10s));
  for (const int fd : held) close(fd);
  EXPECT_TRUE(WaitFor(
      [&] { return Status(Get(port, "/launch/permission/?shortname=kelm&version=0")) == 200; },
      40s));
}

}  // namespace
