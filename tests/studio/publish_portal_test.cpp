// The studio's tools end to end on loopback: demo versions made by the generator, published by
// kelm-publish, served by a running kelm-portal, fetched by aria2c and by the launcher's torrent
// client, patched by the launcher's patcher, and run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/encrypted_file.h"
#include "mkpatch/patch_builder.h"
#include "patch/patcher_impl.h"
#include "publish/manifest.h"
#include "publish/publisher.h"
#include "support/postgres_server.h"
#include "swarm.h"
#include "torrent/client_impl.h"
#include "torrent/release_signature.h"

namespace {

namespace fs = std::filesystem;
using namespace torrent_test;
using nlohmann::json;

const std::vector<std::string> kVersions = {"1.0.0", "1.1.0", "1.2.0"};
constexpr int kAssetSize = 300 * 1024;

// Runs a command through the shell; returns its exit status and, in `output`, what it printed.
int Shell(const std::string& command, std::string* output = nullptr) {
  // Appending " 2>&1" folds the command's error stream into the captured text, so tests can search
  // one string for the tools' error messages whichever stream carried them.
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buffer{};
  // Reading until fread returns 0 means Shell blocks until the command closes its output, which
  // normally happens when it exits; output from a long run is only seen once it is complete.
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    text.append(buffer.data(), n);
  // pclose returns the wait status; a command ended by a signal (for example by `timeout`) is not
  // WIFEXITED and yields -1, which never equals the 0 or 1 that tests expect.
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep paths with spaces, such as the "Ember Hollow" folder, as one shell argument.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string, which lets
  // polling loops read logs that do not exist yet.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below `root`: content and whether its owner may execute it.
std::map<std::string, std::pair<std::string, bool>> Files(const fs::path& root) {
  std::map<std::string, std::pair<std::string, bool>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Only the owner's execute bit is recorded, so group and other bits never make two trees
    // differ.
    const bool x = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    files[fs::relative(e.path(), root).generic_string()] = {ReadAll(e.path()), x};
  }
  return files;
}

// One HTTP exchange on a fresh connection, from the loopback address `source` when given;
// everything the server sent until it closed.
std::string Http(int port, const std::string& request, const char* source = nullptr) {
  // Binding before connect fixes the connection's source address; the whole loopback range reaches
  // the portal, which then sees each address given here as a different client, as the per-address
  // report tests need.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten-second send and receive limits make a stuck portal end a read with an error instead of
  // hanging the test.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a connection the portal already closed into an error return
      // rather than a SIGPIPE that would end the test program.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before the whole request is in
      sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    ssize_t n;
    // The reply is only complete when the portal closes the connection, which is why every request
    // built here asks for Connection: close.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// Each entry in `headers` must end in CRLF; the fixed Connection: close makes Http's
// read-until-close return after one answer.
std::string Get(int port, const std::string& target, const std::string& headers = {},
                const char* source = nullptr) {
  return Http(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n",
      source);
}

int Status(const std::string& reply) {
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and atoi stops at the following space; a
  // reply of 12 bytes or fewer, including the empty one from a failed connect, gives 0, which
  // polling loops read as not yet serving.
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}
std::string Body(const std::string& reply) {
  // Everything after the first blank line; with two pipelined answers this holds the first body
  // plus the whole second answer, and a reply without a head gives an empty string.
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Streams libtorrent's SHA-1 info hash as hex; the hash covers only the torrent's info dictionary,
// so announce URLs and web seeds outside it do not change it.
std::string InfoHash(const fs::path& torrent) {
  const lt::torrent_info info(torrent.string());
  std::ostringstream hex;
  hex << info.info_hashes().v1;
  return hex.str();
}

// Each test gets a fresh temporary folder with the three demo versions, a publish made with a web
// seed and a portal serving it; the portal starts after publishing because it serves the publish
// folder.
class StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    releases_ = dir_ / "releases";
    publish_ = dir_ / "publish";
    MakeVersions(kVersions);
    // The configuration-file list for 1.2.0; the Aria2 test expects the portal's "ini" entry to
    // equal exactly this JSON, and the URL is only carried through, never fetched.
    std::ofstream(releases_ / "kelm/1.2.0.ini.json")
        << R"([{"filename": "Ember Hollow/game.ini", "default": "http://127.0.0.1:1/game.ini"}])";
    // Both ports are picked before publishing because the torrents embed the tracker's announce
    // URL and the portal's /files/ URL as web seed; the portal must then listen on that same port.
    portal_port_ = FreePort();
    tracker_port_ = FreePort();
    // A fatal failure here stops the test before the portal starts, printing the tool's output.
    ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
    // The portal's log goes to portal.log, which ThePortalRefusesBadInputAndKeepsServing reads to
    // check its request log.
    portal_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KELM_PORTAL, "--port", std::to_string(portal_port_), "--database",
                                 dir_ / "reports.sqlite", publish_.string()},
        dir_ / "portal.log");
    // Polls "/" until it returns 200, up to 10 s; a refused connection gives status 0 and the loop
    // goes on.
    ASSERT_TRUE(WaitFor([&] { return Status(Get(portal_port_, "/")) == 200; }, 10s))
        << "the portal never answered";
  }

  // One generator run creates every version listed; tests add a version by calling this again with
  // the earlier ones listed too, and the publish after that must not find them changed.
  void MakeVersions(const std::vector<std::string>& versions) {
    std::string command = std::string(KELM_DEMO_VERSIONS) + " --game " + KELM_DEMO_GAME +
                          " --out " + Quote(releases_) + " --asset-size " +
                          std::to_string(kAssetSize);
    for (const std::string& v : versions) command += " " + v;
    std::string output;
    // ASSERT in a void helper records a fatal failure and returns from this helper only; the
    // caller goes on.
    ASSERT_EQ(Shell(command, &output), 0) << output;
  }

  // Every publish names the tracker on tracker_port_; the web seed is optional so the swarm test
  // can make torrents whose only source is a peer. Each call overwrites publish_output_.
  int Publish(const fs::path& out, bool web_seed) {
    std::string command = std::string(KELM_PUBLISH) + " --tracker " +
                          Tracker::AnnounceUrl(tracker_port_) + " --piece-size 32768";
    // With 32768-byte pieces a 300 KiB asset (307200 bytes) spans 9.375 pieces, so at least ten
    // pieces.
    if (web_seed) command += " --web-seed " + FilesUrl();
    return Shell(command + " " + Quote(releases_) + " " + Quote(out), &publish_output_);
  }

  // The portal serves the publish folder below /files/, so this is the web seed root the torrents
  // point at.
  std::string FilesUrl() const {
    return "http://127.0.0.1:" + std::to_string(portal_port_) + "/files/";
  }
  // The generator writes each version under the "kelm" shortname folder of the releases directory.
  fs::path Release(const std::string& version) const { return releases_ / "kelm" / version; }

  // Version "0" asks as a player with nothing installed; json::parse throws on a body that is not
  // JSON, which fails the test as an uncaught exception.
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
    // The alert callback is polled until the torrent finishes or reports an error, for at most 60
    // s; on timeout both flags stay false and the download counts as failed.
    WaitFor(
        [&] {
          client.process_alerts(
              [&](int, const std::string& type, const std::string&, const std::string&) {
                // The flags only ever turn true, so an error alert seen after the finished alert
                // still makes the result false.
                finished = finished || type == "torrent_finished_alert";
                failed = failed || type == "torrent_error_alert" || type == "file_error_alert";
              });
          return finished || failed;
        },
        60s);
    return finished && !failed;
  }

  // Every path a test writes lives below dir_, including the portal's database and log.
  TempDir dir_;
  fs::path releases_, publish_;
  int portal_port_ = 0, tracker_port_ = 0;
  std::string publish_output_;
  // The portal child started in SetUp; tests that need other options start their own ChildProcess
  // beside it.
  std::unique_ptr<ChildProcess> portal_;
};

TEST_F(StudioTest, PublishingAgainChangesNothingAndANewVersionLeavesTheOldOnes) {
  // Snapshot of every published file, its bytes and execute bit, before publishing the same
  // releases again.
  const auto before = Files(publish_);
  ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
  // A second run over unchanged releases must report that nothing is new and leave every file, the
  // manifest included, identical.
  EXPECT_NE(publish_output_.find("nothing new to publish"), std::string::npos) << publish_output_;
  EXPECT_EQ(Files(publish_), before);

  // Adds 1.10.0 after the three published versions; the earlier ones are listed again so the
  // generator run covers them too.
  MakeVersions({"1.0.0", "1.1.0", "1.2.0", "1.10.0"});
  ASSERT_EQ(Publish(publish_, true), 0) << publish_output_;
  const auto after = Files(publish_);
  // Every file that existed before keeps its bytes and execute bit; only manifest.json may be
  // rewritten by the new version.
  for (const auto& [path, content] : before)
    if (path != "manifest.json") {
      EXPECT_EQ(after.at(path), content) << path << " was rebuilt";
    }
  // The patch torrent from 1.2.0 to 1.10.0 is named kelm-<from>-<to>.torrent below the app's
  // folder.
  EXPECT_TRUE(after.contains("kelm/kelm-1.2.0-1.10.0.torrent"));
  const json updates = Updates("1.2.0");
  ASSERT_EQ(updates["data"]["updates"].size(), 1u) << updates;
  // Versions are ordered by number: as strings "1.10.0" would sort before "1.2.0", but a player on
  // 1.2.0 must be offered 1.10.0.
  EXPECT_EQ(updates["data"]["updates"][0]["version"], "1.10.0") << "1.10 sorts after 1.2";

  // A version that would go in the middle of the chain, and a published one changed afterwards,
  // are refused and the manifest stays as it was.
  const std::string manifest = ReadAll(publish_ / "manifest.json");
  // 1.0.5 sorts between published versions, so the chain cannot take it and publishing exits with
  // status 1.
  fs::copy(Release("1.0.0"), Release("1.0.5"), fs::copy_options::recursive);
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("sorts before the published 1.10.0"), std::string::npos)
      << publish_output_;
  // Removing it leaves the changed settings file as the only reason the next publish is refused.
  fs::remove_all(Release("1.0.5"));
  // Appending a line changes a release that is already published; the publish must refuse it and
  // keep the manifest byte for byte.
  std::ofstream(Release("1.1.0") / "Ember Hollow/data/settings.ini", std::ios::app)
      << "changed=1\n";
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("differs from what was published"), std::string::npos)
      << publish_output_;
  EXPECT_EQ(ReadAll(publish_ / "manifest.json"), manifest);
  // The publish folder keeps its own copy of each release under kelm/<version>, so restoring from
  // it makes 1.1.0 match what was published again.
  fs::copy(publish_ / "kelm/1.1.0/Ember Hollow/data/settings.ini",
           Release("1.1.0") / "Ember Hollow/data/settings.ini",
           fs::copy_options::overwrite_existing);
  // So is one whose file became executable.
  const fs::path settings = Release("1.1.0") / "Ember Hollow/data/settings.ini";
  // The file must start without the owner execute bit, or adding it below would not be a change
  // the publish could detect.
  const fs::perms mode = fs::status(settings).permissions();
  ASSERT_EQ(mode & fs::perms::owner_exec, fs::perms::none);
  fs::permissions(settings, mode | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);  // chmod +x
  EXPECT_EQ(Publish(publish_, true), 1);
  EXPECT_NE(publish_output_.find("differs from what was published"), std::string::npos)
      << publish_output_;
  EXPECT_EQ(ReadAll(publish_ / "manifest.json"), manifest);
  // Restores the mode so the following publish fails only for the reason it checks.
  fs::permissions(settings, mode);

  // Configuration files named outside the installation root are refused.
  fs::copy(Release("1.10.0"), Release("2.0.0"), fs::copy_options::recursive);
  // 2.0.0 is a valid new version whose configuration entry climbs two folders above the
  // installation root; the whole publish is refused and the manifest stays as it was.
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
  // DHT, local peer discovery, peer exchange and IPv6 are off and the tracker timeouts are two
  // seconds, so with no tracker running the web seed is the only source; seed-time=0 makes aria2c
  // exit once done, and `timeout 90` bounds the run.
  ASSERT_EQ(
      Shell("timeout 90 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
            "--enable-peer-exchange=false --disable-ipv6=true --seed-time=0 --summary-interval=0 "
            "--console-log-level=warn --file-allocation=none --bt-tracker-connect-timeout=2 "
            "--bt-tracker-timeout=2 -d " +
                Quote(dir_ / "aria2") + " '" + torrent_url + "'",
            &output),
      0)
      << output;
  // The torrent's top folder is the game folder, so the download lands in aria2/Ember Hollow.
  auto got = Files(dir_ / "aria2/Ember Hollow");
  auto want = Files(Release("1.2.0") / "Ember Hollow");
  // aria2c does not apply the execute attribute; the content must match byte for byte.
  for (auto& [path, file] : got) file.second = false;
  // Clearing the execute flag on both sides makes the comparison about bytes only.
  for (auto& [path, file] : want) file.second = false;
  EXPECT_TRUE(got == want) << "the download differs from the release";
  // transmission reads the same torrent.
  ASSERT_EQ(Shell("transmission-show " + Quote(publish_ / "kelm/kelm-1.2.0.torrent"), &output), 0)
      << output;
  // transmission-show lists the torrent's files; finding the game's executable shows it parsed the
  // file list.
  EXPECT_NE(output.find("Ember Hollow/system/kelm.exe"), std::string::npos) << output;
}

// Keys as the studio makes them, and a publish signed with one: every torrent carries the
// signature of its own release that the launcher checks, other clients still read it, and an
// "ini" entry with the studio's file carries its digest.
TEST_F(StudioTest, SignedPublishingIsCheckedByTheLauncherAndReadByOtherClients) {
  // keygen writes the private key and, beside it, a ".pub" file holding the public key as base64
  // text.
  const fs::path key = dir_ / "keys/studio.key";
  fs::create_directories(key.parent_path());
  std::string output;
  ASSERT_EQ(Shell(std::string(KELM_PUBLISH) + " keygen " + Quote(key), &output), 0) << output;
  // The private key must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Running keygen again on an existing key must fail rather than replace it.
  EXPECT_NE(Shell(std::string(KELM_PUBLISH) + " keygen " + Quote(key), &output), 0)
      << "a second keygen must not replace the key";
  std::string public_key;
  {
    // The first whitespace-separated token of the .pub file is decoded from base64 into the raw
    // public key.
    std::ifstream in(key.string() + ".pub");
    std::string text;
    in >> text;
    ASSERT_TRUE(core::FromBase64(text, public_key));
  }

  // The studio's own game.ini, named by the "file" field of 1.2.0's entry; its SHA-256 is what the
  // manifest must carry.
  std::ofstream(releases_ / "kelm/game.ini") << "[game]\nquality=high\n";
  std::ofstream(releases_ / "kelm/1.2.0.ini.json")
      << R"([{"filename": "Ember Hollow/game.ini", "default": "http://127.0.0.1:1/game.ini",
              "file": "game.ini"}])";
  // A separate folder, so the signed torrents can be compared with the unsigned ones SetUp made;
  // this command passes no tracker, which leaves the info hash unchanged because announce URLs sit
  // outside the info dictionary.
  const fs::path signed_dir = dir_ / "publish-signed";
  const std::string publish = std::string(KELM_PUBLISH) + " --web-seed " + FilesUrl() +
                              " --piece-size 32768 --sign " + Quote(key) + " " + Quote(releases_) +
                              " " + Quote(signed_dir);
  // With the group read bit added the publish must refuse to sign and say why; the bit is removed
  // again before the run that must succeed.
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  EXPECT_NE(Shell(publish, &output), 0);
  EXPECT_NE(output.find("may be read by others"), std::string::npos) << output;
  fs::permissions(key, fs::perms::group_read, fs::perm_options::remove);
  ASSERT_EQ(Shell(publish, &output), 0) << output;

  const publish::Manifest manifest = publish::LoadManifest(signed_dir);
  // The manifest records the id of the key that signed it, derived from the public key.
  EXPECT_EQ(manifest.key_id, core::KeyId(public_key));
  const auto& versions = manifest.apps.at("kelm").versions;
  ASSERT_EQ(versions.size(), 3u);
  // Only 1.2.0, the third version, has a configuration entry, and its digest is taken over the
  // file's exact bytes.
  ASSERT_EQ(versions[2].ini.size(), 1u);
  EXPECT_EQ(versions[2].ini[0].sha256, core::Sha256Hex("[game]\nquality=high\n"));
  for (const publish::UpdateRecord& r : versions) {
    // Each version has a full torrent and, from the second on, a patch torrent; an empty name
    // means none and is skipped.
    const std::vector<std::pair<std::string, std::string>> torrents = {{r.torrent, "full"},
                                                                       {r.patch, "patch"}};
    for (const auto& [name, kind] : torrents) {
      if (name.empty()) continue;
      const std::vector<char> bytes = torrent::ClientImpl::read_entire_file(signed_dir / name);
      // The check binds the signature to the app, the version and whether the torrent is full data
      // or a patch; CheckTorrentSignature yields a falsy value when all of them match.
      const torrent::ReleaseCheck check{{public_key}, {"kelm", r.version, kind}};
      // The same info hash as the unsigned publish shows the signature was added outside the data
      // that clients hash.
      EXPECT_FALSE(torrent::CheckTorrentSignature(bytes, check)) << name;
      // The same data as the unsigned publish: only the signature was added.
      EXPECT_EQ(InfoHash(signed_dir / name), InfoHash(publish_ / name)) << name;
    }
  }

  // Other clients must still read the signed torrent and fetch its data from the web seed.
  ASSERT_EQ(Shell("transmission-show " + Quote(signed_dir / "kelm/kelm-1.2.0.torrent"), &output), 0)
      << output;
  EXPECT_NE(output.find("Ember Hollow/system/kelm.exe"), std::string::npos) << output;
  ASSERT_EQ(
      Shell("timeout 90 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
            "--enable-peer-exchange=false --disable-ipv6=true --seed-time=0 --summary-interval=0 "
            "--console-log-level=warn --file-allocation=none --bt-tracker-connect-timeout=2 "
            "--bt-tracker-timeout=2 -d " +
                Quote(dir_ / "aria2") + " " + Quote(signed_dir / "kelm/kelm-1.2.0.torrent"),
            &output),
      0)
      << output;
  EXPECT_TRUE(fs::exists(dir_ / "aria2/Ember Hollow/system/kelm.exe"));
}

TEST_F(StudioTest, Aria2DownloadsFromASeederThroughOpentracker) {
  // Publishing without a web seed leaves the tracker and the seeder as the only way to the data.
  const fs::path swarm = dir_ / "publish-swarm";  // torrents without a web seed
  ASSERT_EQ(Publish(swarm, false), 0) << publish_output_;
  const fs::path torrent = swarm / "kelm/kelm-1.2.0.torrent";
  // The tracker is told the hash it tracks, and the test then waits until it serves it.
  const std::string hash = InfoHash(torrent);
  Tracker tracker(dir_, tracker_port_, {hash});
  ASSERT_TRUE(tracker.WaitUntilServing(hash, 10s));
  // The seeder shares the publish folder's copy of 1.2.0.
  Aria2Seeder seeder(dir_, torrent.string(), (swarm / "kelm/1.2.0").string());
  // The leech starts only after the tracker counts one seed, so its first announce already finds a
  // peer.
  ASSERT_TRUE(tracker.WaitForSeeds(hash, 1, 30s)) << "the seeder never announced";
  std::string output;
  // The tracker is running here, so the short tracker timeouts of the web-seed test are left out;
  // --interface keeps the leech on loopback.
  ASSERT_EQ(
      Shell("timeout 90 aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false "
            "--enable-peer-exchange=false --disable-ipv6=true --interface=127.0.0.1 --seed-time=0 "
            "--summary-interval=0 --console-log-level=warn --file-allocation=none -d " +
                Quote(dir_ / "leech") + " " + Quote(torrent),
            &output),
      0)
      << output;
  // Execute flags are cleared on both sides as in the web-seed test, comparing bytes only.
  auto got = Files(dir_ / "leech/Ember Hollow");
  auto want = Files(Release("1.2.0") / "Ember Hollow");
  for (auto& [path, file] : got) file.second = false;
  for (auto& [path, file] : want) file.second = false;
  EXPECT_TRUE(got == want) << "the download differs from the release";
}

TEST_F(StudioTest, ThePatchChainGivesTheLatestRelease) {
  const publish::Manifest manifest = publish::LoadManifest(publish_);
  const auto& versions = manifest.apps.at("kelm").versions;
  // The manifest holds one record per version, in chain order.
  ASSERT_EQ(versions.size(), kVersions.size());
  const fs::path installed = dir_ / "installed";
  // The installation starts as a copy of 1.0.0 and is patched in place, one step per later
  // version.
  fs::copy(Release("1.0.0"), installed, fs::copy_options::recursive);
  for (std::size_t i = 1; i < versions.size(); ++i) {
    // Patch archives are kept below kelm/patches/<from>-<to>/ under the name the manifest records.
    const fs::path archive = publish_ / "kelm/patches" /
                             (versions[i - 1].version + "-" + versions[i].version) /
                             versions[i].patch_name;
    // VerifyPatch returns an empty string when the archive turns the older release into the newer
    // one.
    EXPECT_EQ(mkpatch::VerifyPatch(archive, Release(versions[i - 1].version),
                                   Release(versions[i].version)),
              "");
    patch::PatcherImpl patcher(installed.string());
    patch::ErrorCode ec;
    // TryOpen returns null on success and fills `ec` otherwise; items are then applied in their
    // listed order.
    ASSERT_EQ(patcher.TryOpen(archive.string(), ec), nullptr) << ec.message();
    for (int item = 0; item < patcher.count(); ++item)
      EXPECT_EQ(patcher.TryProcess(item, ec), nullptr)
          << patcher.name(item) << ": " << ec.message();
  }
  // After both steps the tree, execute bits included, must equal 1.2.0.
  EXPECT_TRUE(Files(installed) == Files(Release("1.2.0"))) << "the patched tree differs from 1.2.0";
}

// A version published ahead of its release: nothing the web seed or a torrent gives shows its
// contents or its key before the release time; a player on the latest version is offered it to
// pre-load and downloads the encrypted patch; from the release time on the portal hands out the
// key (and counts it), the downloaded patch opens and brings 1.2.0 to 1.3.0, and a run of
// kelm-publish after the release puts the plain full data out for new players.
TEST_F(StudioTest, AVersionAheadOfItsReleaseStaysEncryptedUntilThePortalHandsOutItsKey) {
  // Adds 1.3.0, the version published ahead of its release.
  MakeVersions({"1.0.0", "1.1.0", "1.2.0", "1.3.0"});
  const fs::path keys = dir_ / "keys";
  // Twenty seconds of lead time: enough for publishing to finish before it, checked below, and
  // short enough to wait out within the test.
  const std::int64_t release_at = std::time(nullptr) + 20;
  std::string output;
  // A key store inside the publish folder would be served by the portal, so the tool refuses it
  // with status 1.
  ASSERT_EQ(
      Shell(std::string(KELM_PUBLISH) + " --keys " + Quote(publish_ / "keys") + " --release-at " +
                std::to_string(release_at) + " " + Quote(releases_) + " " + Quote(publish_),
            &output),
      1)
      << "a key store inside the publish folder is refused: " << output;
  ASSERT_EQ(Shell(std::string(KELM_PUBLISH) + " --tracker " + Tracker::AnnounceUrl(tracker_port_) +
                      " --web-seed " + FilesUrl() + " --piece-size 32768 --keys " + Quote(keys) +
                      " --release-at " + std::to_string(release_at) + " " + Quote(releases_) + " " +
                      Quote(publish_),
                  &output),
            0)
      << output;
  ASSERT_LT(std::time(nullptr), release_at) << "publishing took too long for the test";
  // The key folder must be mode 0700 and each key file 0600.
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(keys / "kelm-1.3.0.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string key;
  // The key file's text is parsed into the raw key bytes used for the checks and the decryption
  // below.
  ASSERT_TRUE(core::ParseEncryptionKey(ReadAll(keys / "kelm-1.3.0.key"), key));

  // Nothing served holds a file of 1.3.0 that 1.2.0 does not have, nor the key.
  const auto published = Files(publish_);
  // The released 1.3.0 tree and 1.2.0 before it; the served files must not reveal what lies
  // between them.
  const auto released = Files(Release("1.3.0") / "Ember Hollow");
  const auto before = Files(Release("1.2.0") / "Ember Hollow");
  int secret_files = 0;
  for (const auto& [path, file] : released) {
    // The bytes from the first one that differs from 1.2.0 on are what only 1.3.0 holds.
    std::size_t from = 0;
    if (before.contains(path)) {
      const std::string& old = before.at(path).first;
      while (from < old.size() && from < file.first.size() && old[from] == file.first[from]) ++from;
    }
    const std::string secret = file.first.substr(from, 256);
    // Fewer than 32 secret bytes could match by chance, for example a changed version string, and
    // are not checked.
    if (secret.size() < 32) continue;  // too short to tell apart from a version number
    ++secret_files;
    for (const auto& [served, content] : published)
      EXPECT_EQ(content.first.find(secret), std::string::npos) << path << " shows in " << served;
  }
  // At least one file must have been checked, or the search above would pass with nothing tested.
  EXPECT_GT(secret_files, 0);
  for (const auto& [served, content] : published) {
    // Neither the raw key nor its hex form may appear in any served file.
    EXPECT_EQ(content.first.find(key), std::string::npos) << served;
    EXPECT_EQ(content.first.find(core::HexKey(key)), std::string::npos) << served;
  }
  // Only the encrypted pre-load copy of the executable is published; the plain file must be
  // absent.
  EXPECT_TRUE(published.contains("kelm/1.3.0/Ember Hollow/preload/1.3.0/system/kelm.exe" +
                                 std::string(core::kEncryptedSuffix)));
  EXPECT_FALSE(published.contains("kelm/1.3.0/Ember Hollow/system/kelm.exe"));

  // A second portal with the key store and a metrics address; the fixture's portal has neither.
  const int port = FreePort(), metrics = FreePort();
  ChildProcess portal(
      {KELM_PORTAL, "--port", std::to_string(port), "--database", dir_ / "keyed.sqlite", "--keys",
       keys.string(), "--metrics", "127.0.0.1:" + std::to_string(metrics), publish_.string()},
      dir_ / "keyed-portal.log");
  ASSERT_TRUE(WaitFor([&] { return Status(Get(port, "/")) == 200; }, 10s));
  const auto updates = [&](const std::string& version) {
    return json::parse(
        Body(Get(port, "/launch/updates/?shortname=kelm&version=" + version)))["data"];
  };
  const std::string key_request = "/launch/key/?shortname=kelm&version=1.3.0&callback=cb";

  // Before the release: no update for anyone, a pre-load for players on 1.2.0, no key.
  const json ahead = updates("1.2.0");
  // Before the release a player on 1.2.0 gets no update, the config still names 1.2.0, and the
  // pre-load entry names 1.3.0 with its release time.
  EXPECT_EQ(ahead["updates"].size(), 0u) << ahead;
  EXPECT_EQ(ahead["config"]["version"], "1.2.0");
  ASSERT_TRUE(ahead.contains("preload")) << ahead;
  EXPECT_EQ(ahead["preload"]["version"], "1.3.0");
  EXPECT_EQ(ahead["preload"]["preload"], true);
  EXPECT_EQ(ahead["preload"]["encrypted"], true);
  EXPECT_EQ(ahead["preload"]["release_at"], release_at);
  // Only players on the latest released version are offered the pre-load; 1.1.0 must first get
  // 1.2.0, which is also all a new player is offered.
  EXPECT_FALSE(updates("1.1.0").contains("preload"));
  EXPECT_EQ(updates("0")["updates"][0]["version"], "1.2.0");
  // The key is refused with 403 before the release time.
  EXPECT_EQ(Status(Get(port, key_request)), 403);

  const fs::path game = dir_ / "game";
  fs::copy(Release("1.2.0"), game, fs::copy_options::recursive);
  const auto installed = Files(game);
  // The pre-load patch torrent is downloaded into the installed game folder.
  ASSERT_TRUE(Download(game, ahead["preload"]["patch"]));
  // patch_name is relative to the game root; only the encrypted form of the archive may land
  // there.
  const fs::path archive = game / ahead["preload"]["patch_name"].get<std::string>();
  const fs::path encrypted = archive.string() + std::string(core::kEncryptedSuffix);
  ASSERT_TRUE(fs::exists(encrypted));
  EXPECT_FALSE(fs::exists(archive));
  auto now_installed = Files(game);
  // Besides the encrypted archive the download leaves a .txt file of the same name; with both
  // removed, the tree must be exactly what was installed.
  now_installed.erase(fs::relative(encrypted, game).generic_string());
  now_installed.erase(fs::relative(archive, game).replace_extension(".txt").generic_string());
  EXPECT_TRUE(now_installed == installed) << "the pre-load touched the installed game";

  // From the release time on.
  ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= release_at; }, 40s));
  // The release time has passed; the 40 s limit exceeds the 20 s lead time.
  const std::string answer = Body(Get(port, key_request));
  ASSERT_TRUE(answer.starts_with("/**/cb(")) << answer;
  const json handed = json::parse(answer.substr(7, answer.size() - 9));
  EXPECT_EQ(handed["err"], 0);
  EXPECT_EQ(handed["data"]["key"], core::HexKey(key));
  // A version with no key in the store gets 404.
  EXPECT_EQ(Status(Get(port, "/launch/key/?shortname=kelm&version=1.2.0")), 404);
  // One key was handed out, so the counter reads exactly 1.
  EXPECT_NE(Body(Get(metrics, "/metrics")).find("kelm_portal_keys_handed_out_total 1\n"),
            std::string::npos);
  const json after = updates("1.2.0");
  ASSERT_EQ(after["updates"].size(), 1u) << after;
  // After the release the update is offered as encrypted and the pre-load entry is gone.
  EXPECT_EQ(after["updates"][0]["encrypted"], true);
  EXPECT_FALSE(after.contains("preload"));

  // The downloaded archive is decrypted with the handed-out key into its plain name, then applied
  // like any patch.
  ASSERT_TRUE(core::DecryptFile(encrypted, archive, key));
  patch::PatcherImpl patcher(game.string());
  patch::ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(archive.string(), ec), nullptr) << ec.message();
  for (int item = 0; item < patcher.count(); ++item)
    EXPECT_EQ(patcher.TryProcess(item, ec), nullptr) << patcher.name(item) << ": " << ec.message();
  const auto patched = Files(game / "Ember Hollow");
  // Every file of 1.3.0 must be present with the same bytes and execute bit; files left from the
  // download are allowed.
  for (const auto& [path, file] : released)
    EXPECT_TRUE(patched.contains(path) && patched.at(path) == file) << path;

  // New players: the plain full data once kelm-publish ran after the release.
  EXPECT_EQ(updates("0")["updates"].size(), 2u) << "the plain 1.2.0, then the patch";
  // Until this publish a new player gets two updates, the plain 1.2.0 and then the encrypted
  // patch; running kelm-publish without --release-at after the release prints "unsealed" and
  // publishes 1.3.0's plain full data.
  ASSERT_EQ(Shell(std::string(KELM_PUBLISH) + " --tracker " + Tracker::AnnounceUrl(tracker_port_) +
                      " --web-seed " + FilesUrl() + " --piece-size 32768 --keys " + Quote(keys) +
                      " " + Quote(releases_) + " " + Quote(publish_),
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("unsealed"), std::string::npos) << output;
  // The portal picks up the rewritten manifest within 10 s, after which a new player gets the
  // single full torrent.
  ASSERT_TRUE(WaitFor([&] { return updates("0")["updates"].size() == 1u; }, 10s));
  const fs::path fresh = dir_ / "fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(Download(fresh, updates("0")["updates"][0]["torrent"]));
  // The full download must equal the 1.3.0 tree, execute bits included.
  EXPECT_TRUE(Files(fresh / "Ember Hollow") == released);
}

// 1.1.0 adds system/bin/tool_1.sh and changes system/bin/start.sh.
void ExpectRuns(const fs::path& root) {
  // The scripts are run by path, so they only start if the owner's execute bit is set.
  const fs::path game = root / "Ember Hollow";
  std::string output;
  EXPECT_EQ(Shell(Quote(game / "system/bin/start.sh"), &output), 0) << output;
  EXPECT_NE(output.find("start script 1.1.0"), std::string::npos) << output;
  EXPECT_EQ(Shell(Quote(game / "system/bin/tool_1.sh"), &output), 0) << output;
  EXPECT_NE(output.find("tool 1"), std::string::npos) << output;
  // The offscreen platform and the exit timer let the demo executable run without a display and
  // end after 50 ms; its output echoes the version and its arguments.
  EXPECT_EQ(Shell("QT_QPA_PLATFORM=offscreen KELM_DEMO_EXIT_AFTER_MS=50 " +
                      Quote(game / "system/kelm.exe") + " /launcher / en",
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("Ember Hollow 1.1.0 started with [/launcher / en]"), std::string::npos)
      << output;
}

TEST_F(StudioTest, NewAndChangedExecutablesRunAfterAPatchAndAfterFullData) {
  // From 1.0.0 the first step offered is 1.1.0, with both a patch torrent and a full torrent.
  const json step = Updates("1.0.0")["data"]["updates"][0];
  ASSERT_EQ(step["version"], "1.1.0");

  // As a patch: the patch torrent lands below the game root where "patch_name" says.
  const fs::path patched = dir_ / "patched";
  // The patch torrent is fetched into a copy of 1.0.0 and lands where patch_name says below the
  // game root.
  fs::copy(Release("1.0.0"), patched, fs::copy_options::recursive);
  ASSERT_TRUE(Download(patched, step["patch"]));
  const fs::path archive = patched / step["patch_name"].get<std::string>();
  ASSERT_TRUE(fs::exists(archive));
  patch::PatcherImpl patcher(patched.string());
  // These are the throwing forms of TryOpen and TryProcess; any exception fails the step.
  ASSERT_NO_THROW(patcher.open(archive.string()));
  for (int i = 0; i < patcher.count(); ++i) EXPECT_NO_THROW(patcher.process(i)) << patcher.name(i);
  ExpectRuns(patched);

  // As full data, over an installation whose start script lost its execute bit.
  const fs::path full = dir_ / "full";
  // A stale start.sh with other content and mode 0644; the full download must replace its bytes
  // and restore the execute bit, or ExpectRuns fails.
  fs::create_directories(full / "Ember Hollow/system/bin");
  std::ofstream(full / "Ember Hollow/system/bin/start.sh") << "#!/bin/sh\necho broken\n";
  fs::permissions(full / "Ember Hollow/system/bin/start.sh", fs::perms(0644));
  ASSERT_TRUE(Download(full, step["torrent"]));
  ExpectRuns(full);
}

TEST_F(StudioTest, ThePortalRefusesBadInputAndKeepsServing) {
  // A callback holding parentheses and slashes is refused with 400, and the body must not contain
  // it.
  std::string reply =
      Get(portal_port_, "/launch/updates/?shortname=kelm&version=0&callback=alert(1)//");
  EXPECT_EQ(Status(reply), 400);
  EXPECT_NE(Body(reply).find("plain script identifier"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply).find("alert"), std::string::npos) << "the callback must not be echoed";

  reply = Get(portal_port_, "/launch/updates/?shortname=kelm&version=1.0.0&callback=jQuery1_2&_=3");
  EXPECT_EQ(Status(reply), 200);
  EXPECT_TRUE(Body(reply).starts_with("/**/jQuery1_2({")) << reply;
  EXPECT_NE(reply.find("application/javascript"), std::string::npos);
  // An unknown shortname still gets an answer, with "err" set to 1.
  EXPECT_NE(
      Body(Get(portal_port_, "/launch/updates/?shortname=unknown&version=0")).find("\"err\":1"),
      std::string::npos);

  // Paths that would leave the publish folder.
  fs::create_symlink("/etc", publish_ / "escape");
  // One symlink in the publish folder points at a system folder and another at a file outside it;
  // neither may be followed.
  std::ofstream(dir_ / "outside.txt") << "secret";
  fs::create_symlink(dir_ / "outside.txt", publish_ / "kelm/link.txt");
  // Raw and percent-encoded parent segments in either case, both symlinks, a double slash, a
  // directory and a "." segment must each give 404 without leaking the outside file's text.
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
  // release.txt holds "1.2.0\n", six bytes, so bytes 2 to 3 are "2.".
  reply = Get(portal_port_, file, "Range: bytes=2-3\r\n");
  EXPECT_EQ(Status(reply), 206);
  EXPECT_NE(reply.find("Content-Range: bytes 2-3/6"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "2.");
  reply = Get(portal_port_, file, "Range: bytes=6-\r\n");
  EXPECT_EQ(Status(reply), 416);
  EXPECT_NE(reply.find("Content-Range: bytes */6"), std::string::npos) << reply;
  // A suffix range of 2 gives the last two bytes, "0\n".
  EXPECT_EQ(Body(Get(portal_port_, file, "Range: bytes=-2\r\n")), "0\n");
  struct RangeRow {
    const char* range;
    int status;
    const char* content_range;  // empty: none
    const char* body;
  };
  // An end past the file is cut to byte 5: 0-6 gives all six bytes and 2-100 gives "2.0\n"; a
  // start after the end is ignored and the whole file is sent with 200 and no Content-Range.
  const RangeRow range_rows[] = {
      {"bytes=0-6", 206, "bytes 0-5/6", "1.2.0\n"},
      {"bytes=2-100", 206, "bytes 2-5/6", "2.0\n"},
      {"bytes=1-0", 200, "", "1.2.0\n"},  // cannot be satisfied: the whole file
      {"bytes=5-1", 200, "", "1.2.0\n"},
  };
  for (const RangeRow& r : range_rows) {
    reply = Get(portal_port_, file, std::string("Range: ") + r.range + "\r\n");
    EXPECT_EQ(Status(reply), r.status) << r.range << ": " << reply;
    const std::string body = r.body;
    // Content-Length must equal the body's size in every row.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << r.range << ": " << reply;
    EXPECT_EQ(reply.find("Content-Range: ") != std::string::npos, *r.content_range != '\0')
        << r.range << ": " << reply;
    if (*r.content_range != '\0') {
      EXPECT_NE(reply.find(std::string("Content-Range: ") + r.content_range + "\r\n"),
                std::string::npos)
          << r.range << ": " << reply;
    }
    EXPECT_EQ(Body(reply), body) << r.range;
  }
  // HEAD reports the file's length but sends no body.
  reply = Http(portal_port_, "HEAD " + file + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(reply), 200);
  EXPECT_NE(reply.find("Content-Length: 6"), std::string::npos);
  EXPECT_EQ(Body(reply), "");

  // Oversized, malformed and other-method requests.
  EXPECT_EQ(Status(Get(portal_port_, "/launch/report/?text=" + std::string(2 << 20, 'a'))), 431);
  // A 2 MiB query (2 << 20 bytes) is refused as a head too large; a 300 KiB text gets past the
  // head limit but the report is refused with an error status.
  reply =
      Get(portal_port_, "/launch/report/?launcher=1&client=0&text=" + std::string(300 * 1024, 'a'));
  EXPECT_NE(Body(reply).find("\"status\":\"error\""), std::string::npos)
      << Body(reply).substr(0, 200);
  // Other methods get 405 and a request line that cannot be parsed gets 400.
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
  // The first pipelined request keeps the connection open, so both answers, the permission and the
  // JSONP news, arrive on one connection.
  EXPECT_NE(reply.find("\"has_updates\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("/**/cb({\"news\":[]});"), std::string::npos) << reply;
  reply = Get(portal_port_,
              "/launch/report/?launcher=1&client=1.1.0&text=first%20line%0Asecond&callback=cb");
  // The report text holds an encoded newline; a stored report gets a tracking number starting
  // "KR-".
  EXPECT_NE(Body(reply).find("\"tracking_number\":\"KR-"), std::string::npos) << reply;

  // One log line per request.
  EXPECT_EQ(ReadAll(dir_ / "portal.log").find("first%20line"), std::string::npos)
      << "the request log holds no report text";
  // The request log holds the request line and status of each request, a HEAD logging 0 bytes
  // sent, but never the text of a report.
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
  // prlimit caps the portal at 32 descriptors; the 64 connections below are more than it can hold.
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
    // The kernel can complete connects from its backlog before the portal accepts them, so every
    // socket is kept open to hold the portal's descriptors up.
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    held.push_back(fd);
  }
  // The portal logs "accept: " when accepting fails for lack of descriptors.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadAll(dir_ / "limited.log").find("accept: ") != std::string::npos; }, 10s));
  for (const int fd : held) close(fd);
  // Once the held connections close, the portal must serve again within 40 s.
  EXPECT_TRUE(WaitFor(
      [&] { return Status(Get(port, "/launch/permission/?shortname=kelm&version=0")) == 200; },
      40s));
}

}  // namespace

namespace {

// A connection to the portal with bounded waits; closed with the object.
class Connection {
 public:
  // The same ten-second limits as Http, so reads and writes on a stuck portal end with an error.
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A failed connect is remembered, and Send then returns false without writing.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Send(const std::string& text) {
    // One send call must write the whole text; a short write counts as failure.
    return connected_ &&
           send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the portal closes (or 10 s pass without a byte).
  std::string ReadToEnd() {
    // Ends on the portal's close, an error or 10 s without a byte, whichever comes first.
    std::string reply;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
  }
  // One answer on a connection kept alive: its head and as many bytes as it says it has.
  std::string ReadAnswer() {
    // Reads until the head is complete, then, if the head has a Content-Length, until that many
    // body bytes follow the blank line: with the head ending at byte 100 and Content-Length 6 it
    // returns once 110 bytes are in.
    std::string reply;
    char buffer[65536];
    for (;;) {
      const std::size_t head = reply.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t length = reply.find("Content-Length: ");
        // A Content-Length found only after the head belongs to the body, not this answer, so the
        // head alone is returned.
        if (length == std::string::npos || length > head) return reply;
        // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
        const std::size_t body = std::stoul(reply.substr(length + 16));
        if (reply.size() >= head + 4 + body) return reply;
      }
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // On close, error or timeout whatever arrived so far is returned.
      if (n <= 0) return reply;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the portal has closed it, without waiting.
  bool ClosedByPeer() {
    // With MSG_DONTWAIT, recv returns 0 only when the peer closed the connection; no data gives -1
    // and a waiting byte gives 1, both read as still open.
    char byte;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A small publish folder written by hand and a portal serving it, started by each test with
// the options it needs.
class PortalTest : public ::testing::Test {
 protected:
  // A hand-made manifest with two versions, the second reached by a patch, written with the
  // publish library itself so the portal reads it as it would a real publish.
  void SetUp() override {
    publish_ = dir_ / "publish";
    publish::Manifest manifest;
    manifest.apps["kelm"].folder = "Ember Hollow";
    manifest.apps["kelm"].versions = {{"1.0.0", "", "", "kelm/kelm-1.0.0.torrent", {}},
                                      {"1.1.0",
                                       "kelm/kelm-1.0.0-1.1.0.torrent",
                                       "Ember Hollow/patches/1.0.0-1.1.0.zip",
                                       "kelm/kelm-1.1.0.torrent",
                                       {}}};
    fs::create_directories(publish_ / "kelm");
    publish::SaveManifest(publish_, manifest);
    // Six bytes, "012345", that the files route and the metrics byte counter are checked against.
    std::ofstream(publish_ / "kelm/data.bin") << "012345";
    database_ = dir_ / "reports.sqlite";
  }

  // A wrapper such as prlimit goes before the portal's program, options before the publish folder,
  // which is always last; each call picks a new port and replaces any previous portal.
  void Start(std::vector<std::string> options = {}, std::vector<std::string> wrapper = {}) {
    port_ = FreePort();
    std::vector<std::string> argv = std::move(wrapper);
    for (const std::string& a : {std::string(KELM_PORTAL), std::string("--port"),
                                 std::to_string(port_), std::string("--database"), database_})
      argv.push_back(a);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(publish_.string());
    portal_ = std::make_unique<ChildProcess>(argv, dir_ / "portal.log");
    ASSERT_TRUE(WaitFor([&] { return Status(Get(port_, "/")) == 200; }, 10s))
        << "the portal never answered: " << ReadAll(dir_ / "portal.log");
  }

  // The callback is on by default so refusals arrive as JSONP errors the tests can match.
  std::string Report(const std::string& text, const std::string& extra = "&callback=cb") {
    return Get(port_, "/launch/report/?launcher=3&client=1.1.0&text=" + text + extra);
  }

  TempDir dir_;
  fs::path publish_;
  std::string database_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> portal_;
};

TEST_F(PortalTest, QueryTextsThatAreNotUtf8AreRefusedAndItGoesOn) {
  Start();
  // A lone high byte, an overlong encoding, an encoded surrogate and a byte never valid in UTF-8,
  // in each route's parameters; each gets 400 with a JSON body, and the portal must still answer
  // afterwards.
  for (const char* target :
       {"/launch/updates/?shortname=%FF&version=0", "/launch/permission/?shortname=%FF&version=0",
        "/launch/updates/?shortname=kelm&version=%C0%80",
        "/launch/permission/?shortname=kelm&version=%ED%A0%80&callback=cb",
        "/launch/report/?launcher=1&client=0&text=%FE", "/launch/json/news/kelm/?x=%FF"}) {
    const std::string reply = Get(port_, target);
    EXPECT_EQ(Status(reply), 400) << target << ": " << reply;
    EXPECT_TRUE(json::accept(Body(reply))) << target;
    ASSERT_EQ(Status(Get(port_, "/launch/updates/?shortname=kelm&version=1.0.0")), 200)
        << "the portal stopped after " << target;
  }
  // A valid three-byte UTF-8 character is accepted even though no app has that name.
  EXPECT_EQ(Status(Get(port_, "/launch/updates/?shortname=%E2%82%AC&version=0")), 200)
      << "UTF-8 is fine, though unknown";
}

// Nothing after a head whose body's end is unknown can be read as a request.
TEST_F(PortalTest, TransferEncodingsItDoesNotDecodeAreRefusedAndTheConnectionCloses) {
  Start();
  // Only plain chunked is decodable, so each of these makes the end of the body unknown and the
  // pipelined second request must not be answered.
  for (const char* encoding : {"gzip", "identity", "chunked, gzip", "gzip, chunked", "compress"}) {
    Connection c(port_);
    ASSERT_TRUE(c.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + encoding +
                       "\r\n\r\nGET /launch/permission/?shortname=kelm&version=0 HTTP/1.1\r\n"
                       "Host: x\r\nConnection: close\r\n\r\n"));
    const std::string reply = c.ReadToEnd();
    EXPECT_EQ(Status(reply), 400) << encoding << ": " << reply;
    // Searching from offset 1 skips the first status line; any later "HTTP/1.1" would be a second
    // answer.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << encoding << ": a second answer";
    EXPECT_EQ(reply.find("has_updates"), std::string::npos) << encoding;
  }
  EXPECT_EQ(Status(Get(port_, "/launch/permission/?shortname=kelm&version=0")), 200);
}

TEST_F(PortalTest, ReportsAreLimitedPerAddress) {
  // Three reports per address per hour.
  Start({"--reports-per-address", "3", "--report-interval", "3600"});
  for (int i = 0; i < 3; ++i) {
    const std::string reply = Report("line%20" + std::to_string(i));
    EXPECT_EQ(Status(reply), 200) << reply;
    EXPECT_NE(Body(reply).find("\"tracking_number\":\"KR-"), std::string::npos) << reply;
  }
  std::string reply = Report("one%20too%20many");
  // The fourth report is refused with 429, a Retry-After header and a JSONP error body.
  EXPECT_EQ(Status(reply), 429) << reply;
  EXPECT_NE(reply.find("Retry-After: "), std::string::npos) << reply;
  EXPECT_TRUE(Body(reply).starts_with("/**/cb({\"error\":\"too many reports")) << reply;
  EXPECT_NE(Body(reply).find("\"status\":\"error\""), std::string::npos) << reply;
  EXPECT_EQ(Status(Get(port_, "/launch/updates/?shortname=kelm&version=0")), 200)
      << "other requests are not limited";
}

// Past the cap reports are refused with 503 and the database stops growing.
TEST_F(PortalTest, ReportsStopAtTheStoresSize) {
  // A 512 KiB cap against eight reports of 200 KiB, 1600 KiB in all; every refusal here must be
  // 503, so the per-address value 0 may not refuse any of them.
  constexpr int kCap = 512 * 1024;
  Start({"--reports-max-bytes", std::to_string(kCap), "--reports-per-address", "0"});
  const std::string text(200 * 1024, 'a');
  int stored = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string reply = Report(text);
    if (Status(reply) == 200 && reply.find("tracking_number") != std::string::npos) {
      ++stored;
    } else {
      EXPECT_EQ(Status(reply), 503) << reply.substr(0, 300);
      EXPECT_TRUE(Body(reply).starts_with("/**/cb({\"error\":\"the report store is full"))
          << reply.substr(0, 300);
      ++refused;
    }
  }
  EXPECT_GE(stored, 1);
  EXPECT_GE(refused, 1);
  // The database file may exceed the cap by at most 64 KiB of slack.
  EXPECT_LE(fs::file_size(database_), static_cast<std::uintmax_t>(kCap) + 64 * 1024);
}

// While another program holds the report database's lock, reports wait for it on a thread of
// their own and every other request is answered as usual.
TEST_F(PortalTest, ALockedReportDatabaseHoldsUpNoOtherRequest) {
  // The first report creates the report table before another program takes the lock.
  Start();
  ASSERT_NE(Report("first").find("tracking_number"), std::string::npos);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database_.c_str(), &other), SQLITE_OK);
  // An exclusive transaction holds the database's write lock until COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::unique_ptr<Connection>> reports;
  // Eight reports wait on the lock; had they held the server, each request below would wait past
  // its 10 s read limit.
  for (int i = 0; i < 8; ++i) {
    reports.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(reports.back()->Send(
        "GET /launch/report/?launcher=1&client=0&text=locked HTTP/1.1\r\nHost: x\r\n"
        "Connection: close\r\n\r\n"));
  }
  // Each reply read waits at most 10 s; the reports ahead would hold a blocked server longer.
  for (const char* target : {"/launch/updates/?shortname=kelm&version=0",
                             "/launch/permission/?shortname=kelm&version=1.0.0",
                             "/launch/json/news/kelm/", "/files/kelm/data.bin"})
    EXPECT_EQ(Status(Get(port_, target)), 200) << target;
  // Releasing the lock lets the waiting reports finish; each ends stored or refused with 503,
  // always with a "status" field.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (auto& c : reports) {
    const std::string reply = c->ReadToEnd();
    EXPECT_TRUE(Status(reply) == 200 || Status(reply) == 503) << reply;
    EXPECT_NE(Body(reply).find("\"status\":"), std::string::npos) << reply;
  }
  EXPECT_NE(Report("after").find("tracking_number"), std::string::npos);
}

// What /metrics says after a known set of requests, in a form promtool accepts; it is served on
// its own address only.
TEST_F(PortalTest, MetricsCountWhatWasServedAndPassPromtool) {
  // Metrics are served on their own port; the portal's own port answers /metrics with 404.
  const int metrics_port = FreePort();
  Start({"--metrics", "127.0.0.1:" + std::to_string(metrics_port), "--reports-per-address", "2",
         "--report-interval", "3600"});
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Status(Get(port_, "/launch/updates/?shortname=kelm&version=1.0.0")), 200);
  EXPECT_EQ(Status(Get(port_, "/no/such/thing")), 404);
  EXPECT_EQ(Status(Get(port_, "/metrics")), 404) << "not on the portal's own address";
  // The full file is 6 bytes and the range 1-2 is 2 more, so 8 bytes sent in all.
  EXPECT_EQ(Body(Get(port_, "/files/kelm/data.bin")), "012345");
  EXPECT_EQ(Body(Get(port_, "/files/kelm/data.bin", "Range: bytes=1-2\r\n")), "12");
  EXPECT_EQ(Status(Report("one")), 200);
  EXPECT_EQ(Status(Report("two")), 200);
  EXPECT_EQ(Status(Report("three")), 429);
  // A report without text is refused as invalid and gets no tracking number.
  EXPECT_EQ(Body(Get(port_, "/launch/report/?launcher=3&client=1")).find("tracking"),
            std::string::npos);
  EXPECT_EQ(Status(Get(metrics_port, "/launch/updates/?shortname=kelm&version=0")), 404)
      << "the metrics' address serves nothing else";
  // An idle connection held open so at least two connections are counted: this one and the metrics
  // request itself.
  Connection idle(port_);

  // A request is counted once its answer is out, which the client may see first.
  const std::vector<std::string> expected = {
      "kelm_portal_requests_total{route=\"updates\",status=\"200\"} 3\n",
      "kelm_portal_requests_total{route=\"other\",status=\"404\"} 3\n",
      "kelm_portal_requests_total{route=\"files\",status=\"206\"} 1\n",
      "kelm_portal_requests_total{route=\"report\",status=\"429\"} 1\n",
      "kelm_portal_request_duration_seconds_count{route=\"updates\"} 3\n",
      "kelm_portal_request_duration_seconds_bucket{route=\"updates\",le=\"+Inf\"} 3\n",
      "kelm_portal_file_sent_bytes_total 8\n",
      "kelm_portal_reports_stored_total 2\n",
      "kelm_portal_reports_refused_total{reason=\"rate_limited\"} 1\n",
      "kelm_portal_reports_refused_total{reason=\"invalid\"} 1\n",
  };
  std::string reply, missing;
  // Counters move once an answer is out, so the test polls up to 10 s until every expected line
  // appears.
  WaitFor(
      [&] {
        reply = Get(metrics_port, "/metrics");
        missing.clear();
        for (const std::string& line : expected)
          if (Body(reply).find(line) == std::string::npos) missing += line;
        return missing.empty();
      },
      10s);
  EXPECT_EQ(Status(reply), 200) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply;
  EXPECT_EQ(missing, "") << Body(reply);
  const std::string body = Body(reply);
  // The offset 30 skips the newline, the 28-character metric name and the space, landing on the
  // value.
  const std::size_t open = body.find("\nkelm_portal_open_connections ");
  ASSERT_NE(open, std::string::npos);
  EXPECT_GE(std::atoi(body.c_str() + open + 30), 2) << "the idle one and the metrics' own";

  std::ofstream(dir_ / "metrics.txt") << body;
  std::string lint;
  // promtool reads the exposition from stdin and must exit 0 with no output at all.
  EXPECT_EQ(Shell("promtool check metrics < " + Quote(dir_ / "metrics.txt"), &lint), 0) << lint;
  EXPECT_EQ(lint, "");
}

// The per-address report limit counts the client a trusted proxy names, the last address of
// X-Forwarded-For being the one it added; headers from any other peer are ignored.
TEST_F(PortalTest, ATrustedProxyNamesTheClientOfEachReport) {
  // One report per address per hour, taking the client's address from proxy headers only when the
  // peer is 127.0.0.1.
  Start(
      {"--reports-per-address", "1", "--report-interval", "3600", "--trusted-proxy", "127.0.0.1"});
  struct Row {
    const char* source;  // the peer's loopback address
    std::string headers;
    int status;
    const char* stored_as;  // the report's remote, when stored
  };
  const Row rows[] = {
      {"127.0.0.1", "X-Real-IP: 198.51.100.1\r\n", 200, "198.51.100.1"},
      {"127.0.0.1", "X-Real-IP: 198.51.100.1\r\n", 429, nullptr},
      {"127.0.0.1", "X-Real-IP: 198.51.100.2\r\nX-Forwarded-For: 198.51.100.1\r\n", 200,
       "198.51.100.2"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.1, 2001:db8::7\r\n", 200, "2001:db8::7"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.9, 2001:db8::7\r\n", 429, nullptr},
      {"127.0.0.1", "X-Real-IP: 198.51.100.1 ; drop\r\nX-Forwarded-For: nonsense\r\n", 200,
       "127.0.0.1"},
      {"127.0.0.2", "X-Real-IP: 198.51.100.3\r\n", 200, "127.0.0.2"},
      {"127.0.0.2", "X-Real-IP: 198.51.100.4\r\n", 429, nullptr},
  };
  sqlite3* db = nullptr;
  for (const Row& r : rows) {
    const std::string reply =
        Get(port_, "/launch/report/?launcher=3&client=1&text=t", r.headers, r.source);
    ASSERT_EQ(Status(reply), r.status) << r.source << " " << r.headers << reply;
    if (r.stored_as == nullptr) continue;
    const json answer = json::parse(Body(reply));
    // The database is opened lazily, once the portal has stored a report and so created the file.
    if (db == nullptr) {
      ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
    }
    sqlite3_stmt* select = nullptr;
    // The stored report's remote column shows which address the portal credited.
    sqlite3_prepare_v2(db, "SELECT remote FROM reports WHERE tracking_number = ?", -1, &select,
                       nullptr);
    const std::string number = answer.at("tracking_number");
    sqlite3_bind_text(select, 1, number.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW) << number;
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), r.stored_as)
        << r.headers;
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
}

// Two portals on one PostgreSQL database behind nginx: reports sent through either are stored
// under numbers that never collide, with the client's own address, and when one portal is killed
// in the middle of the load, nginx's retries on the other lose no request.
TEST_F(PortalTest, TwoPortalsBehindNginxShareTheReportsAndSurviveOneKilled) {
  test_support::PostgresServer postgres;
  const int ports[] = {FreePort(), FreePort()};
  std::vector<std::unique_ptr<ChildProcess>> portals;
  for (int i = 0; i < 2; ++i) {
    portals.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{KELM_PORTAL, "--port", std::to_string(ports[i]), "--database",
                                 postgres.Url(), "--trusted-proxy", "127.0.0.1",
                                 "--reports-per-address", "0", publish_.string()},
        dir_ / ("portal" + std::to_string(i) + ".log")));
  }
  // Each portal must answer within 20 s; on failure both logs are printed.
  for (const int port : ports)
    ASSERT_TRUE(WaitFor([&] { return Status(Get(port, "/")) == 200; }, 20s))
        << ReadAll(dir_ / "portal0.log") << ReadAll(dir_ / "portal1.log");

  const fs::path nginx_dir = dir_ / "nginx";
  fs::create_directories(nginx_dir);
  const int nginx_port = FreePort();
  // Under root nginx's workers run as "nobody", who cannot write below the test's folder:
  // answers are passed on unbuffered. The temporary folders are its own, not Debian's.
  std::ofstream conf(nginx_dir / "nginx.conf");
  // daemon off keeps nginx in the foreground as the child process; its pid, logs and temporary
  // folders all live below the test's own folder.
  conf << "daemon off;\nworker_processes 1;\npid " << (nginx_dir / "nginx.pid").string() << ";\n"
       << "events { worker_connections 512; }\nhttp {\n"
       << "  access_log " << (nginx_dir / "access.log").string() << ";\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << temp << "_temp_path " << (nginx_dir / temp).string() << ";\n";
  // After one failure a portal is left out for 60 s; keepalive with HTTP/1.1 and an empty
  // Connection header reuses upstream connections; errors, timeouts and 502 answers are retried on
  // the other portal.
  conf << "  upstream portals {\n"
       << "    server 127.0.0.1:" << ports[0] << " max_fails=1 fail_timeout=60s;\n"
       << "    server 127.0.0.1:" << ports[1] << " max_fails=1 fail_timeout=60s;\n"
       << "    keepalive 8;\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    location / {\n"
       << "      proxy_pass http://portals;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_set_header X-Real-IP $remote_addr;\n"
       << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
       << "      proxy_next_upstream error timeout http_502;\n"
       << "      proxy_connect_timeout 2s;\n      proxy_read_timeout 8s;\n"
       << "      proxy_buffering off;\n    }\n  }\n}\n";
  conf.close();
  // The full path is tried first since /usr/sbin may be missing from PATH.
  const std::string nginx_program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  ChildProcess nginx(
      {nginx_program, "-p", nginx_dir.string(), "-e", (nginx_dir / "error.log").string(), "-c",
       (nginx_dir / "nginx.conf").string()},
      dir_ / "nginx.out");
  // Only continue once nginx answers through to a portal.
  ASSERT_TRUE(WaitFor([&] { return Status(Get(nginx_port, "/")) == 200; }, 10s))
      << ReadAll(dir_ / "nginx.out") << ReadAll(nginx_dir / "error.log");

  // Clients on addresses of their own, each asking what the page asks, a report every third.
  constexpr int kClients = 4, kEach = 60;
  // Four clients of 60 requests each; every third request, i = 0, 3 … 57, is a report, 20 per
  // client and 80 in all. `done` counts finished requests across the threads.
  std::atomic<int> done{0};
  struct Sent {
    std::string text, source, number;
  };
  std::mutex lock;
  std::vector<Sent> reports;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(10 + c);
      for (int i = 0; i < kEach; ++i, ++done) {
        const std::string text = "c" + std::to_string(c) + "r" + std::to_string(i);
        const std::string target =
            i % 3 == 0   ? "/launch/report/?launcher=3&client=1.1.0&text=" + text
            : i % 3 == 1 ? "/launch/updates/?shortname=kelm&version=1.0.0"
                         : "/launch/permission/?shortname=kelm&version=1.1.0";
        const std::string reply = Get(nginx_port, target, {}, source.c_str());
        // The lock guards the failure and report lists the four threads share.
        std::lock_guard guard(lock);
        if (Status(reply) != 200) {
          failures.push_back(target + ": " + reply.substr(0, 200));
        } else if (i % 3 == 0) {
          // Parsing without exceptions yields a discarded value for a bad body, so the report is
          // recorded as a failure instead of throwing in the thread.
          const json answer = json::parse(Body(reply), nullptr, false);
          if (!answer.contains("tracking_number"))
            failures.push_back(target + ": " + reply);
          else
            reports.push_back({text, source, answer["tracking_number"].get<std::string>()});
        }
      }
    });
  // The portal is killed once a third of the 240 requests are done, so load continues during and
  // after its death.
  ASSERT_TRUE(WaitFor([&] { return done >= kClients * kEach / 3; }, 60s));
  // SIGKILL gives the portal no chance to close its connections, leaving nginx to meet the failure
  // on live requests.
  kill(portals[0]->pid(), SIGKILL);
  for (std::thread& t : clients) t.join();
  portals[0].reset();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_NE(ReadAll(nginx_dir / "error.log").find("upstream"), std::string::npos)
      << "nginx never met the killed portal, so nothing was retried";
  // 80 reports must have been stored, and the request logs of both portals, which elide a report's
  // query as "?...", must show a stored report.
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kClients * ((kEach + 2) / 3)));
  // Both portals stored reports.
  for (const char* log : {"portal0.log", "portal1.log"})
    EXPECT_NE(ReadAll(dir_ / log).find("\"GET /launch/report/?...\" 200"), std::string::npos)
        << log;

  // Every stored row is read back and keyed by tracking number, holding its text and remote
  // address.
  PGconn* conn = PQconnectdb(postgres.Conninfo().c_str());
  PGresult* rows = PQexec(conn, "SELECT tracking_number, text, remote FROM reports");
  ASSERT_EQ(PQresultStatus(rows), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  std::map<std::string, std::pair<std::string, std::string>> stored;
  for (int r = 0; r < PQntuples(rows); ++r)
    stored[PQgetvalue(rows, r, 0)] = {PQgetvalue(rows, r, 1), PQgetvalue(rows, r, 2)};
  PQclear(rows);
  PQfinish(conn);
  std::set<std::string> numbers;
  for (const Sent& sent : reports) {
    // Numbers handed out by both portals must never repeat, and each must map to the text and
    // source address the client sent.
    EXPECT_TRUE(numbers.insert(sent.number).second) << "given twice: " << sent.number;
    const auto it = stored.find(sent.number);
    ASSERT_NE(it, stored.end()) << sent.number;
    EXPECT_EQ(it->second.first, sent.text);
    EXPECT_EQ(it->second.second, sent.source) << "the client's address, not nginx's";
  }
}

// Idle connections past the cap, or past the descriptors the portal may hold, make room for
// the ones that ask something.
// A web seed's client drops its connection as soon as it has the pieces it wants, often with
// the rest of a long range still on its way: writing to that connection must not end the portal.
TEST_F(PortalTest, ClientsThatGoAwayMidFileLeaveItServing) {
  {
    // A 32 MiB file, so an answer is still being written when the client disconnects.
    std::ofstream big(publish_ / "kelm/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) big << block;
  }
  Start();
  for (int round = 0; round < 20; ++round) {
    Connection c(port_);
    // No Connection: close, so the portal starts a long answer that the client never reads.
    ASSERT_TRUE(c.Send("GET /files/kelm/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")) << round;
    // Waits of 0, 5, 10 and 15 ms vary how much the portal has written when the connection is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
    // Closing with unread bytes resets the connection under the portal's next write.
  }
  // Three answers in a row show the portal is still running.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Status(Get(port_, "/launch/permission/?shortname=kelm&version=0")), 200)
        << "the portal ended: " << ReadAll(dir_ / "portal.log");
}

// The news answer is made once for every launcher asking, and made again when the file changes.
TEST_F(PortalTest, NewsIsMadeOnceAndAgainWhenItsFileChanges) {
  Start();
  // With no news.json the answer is an empty list.
  const auto news = [&] { return Body(Get(port_, "/launch/json/news/kelm/?callback=cb")); };
  EXPECT_EQ(news(), R"(/**/cb({"news":[]});)");
  std::ofstream(publish_ / "news.json") << R"({"news":[{"id":1,"title":"First"}]})";
  // A written file shows up within 5 s, a rewrite replaces it, and removing it returns the empty
  // list.
  EXPECT_TRUE(WaitFor([&] { return news().find("First") != std::string::npos; }, 5s)) << news();
  std::ofstream(publish_ / "news.json") << R"({"news":[{"id":2,"title":"Second"}]})";
  EXPECT_TRUE(WaitFor([&] { return news().find("Second") != std::string::npos; }, 5s)) << news();
  fs::remove(publish_ / "news.json");
  EXPECT_TRUE(WaitFor([&] { return news() == R"(/**/cb({"news":[]});)"; }, 5s)) << news();
}

// Launchers keep their connections open between requests, and now and then one sends a long
// one (a problem report): what it took to read that must not stay with every idle connection.
TEST_F(PortalTest, LongRequestsLeaveKeptConnectionsSmall) {
  Start();
  // A request of about 900 KiB whose head the portal must buffer in full before answering.
  const std::string request = "GET /launch/permission/?shortname=kelm&version=0&pad=" +
                              std::string(900 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> kept;
  // Each connection sends one long request, reads its answer, and stays open and idle.
  const auto send_long_requests = [&](int count) {
    for (int i = 0; i < count; ++i) {
      kept.push_back(std::make_unique<Connection>(port_));
      ASSERT_TRUE(kept.back()->Send(request));
      ASSERT_EQ(Status(kept.back()->ReadAnswer()), 200);
    }
  };
  // Resident memory in kB, read from the VmRSS line of the portal's /proc status.
  const auto rss_kb = [&] {
    std::ifstream status("/proc/" + std::to_string(portal_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  // Twenty rounds first so the allocator's growth is in the baseline.
  send_long_requests(20);  // the allocator has seen such requests
  const long before = rss_kb();
  // One hundred more long requests must add under 24 MiB (24576 KiB), against about 90000 KiB if
  // each connection kept its 900 KiB buffer.
  send_long_requests(100);
  // Held on to, 100 buffers of 900 KiB would be about 90 MiB.
  EXPECT_LT(rss_kb() - before, 24L << 10) << "KiB grown: " << rss_kb() - before;
  // And they go on serving.
  for (auto& c : kept) {
    // The kept connections must still answer a normal request.
    ASSERT_TRUE(c->Send("GET /launch/permission/?shortname=kelm&version=0 HTTP/1.1\r\n"
                        "Host: x\r\n\r\n"));
    EXPECT_EQ(Status(c->ReadAnswer()), 200);
  }
}

// Hundreds of launchers connecting at once are all taken in and answered.
TEST_F(PortalTest, ConnectionsArrivingTogetherAreAllAnswered) {
  // Two threads against 400 connections that are all opened first, then sent to, then read.
  Start({"--threads", "2"});
  std::vector<std::unique_ptr<Connection>> many;
  for (int i = 0; i < 400; ++i) many.push_back(std::make_unique<Connection>(port_));
  for (auto& c : many)
    ASSERT_TRUE(c->Send("GET /launch/permission/?shortname=kelm&version=0 HTTP/1.1\r\nHost: x\r\n"
                        "Connection: close\r\n\r\n"));
  int answered = 0;
  // Each connection must get a 200 before the portal closes it.
  for (auto& c : many) answered += Status(c->ReadToEnd()) == 200;
  EXPECT_EQ(answered, 400);
}

TEST_F(PortalTest, IdleConnectionsMakeRoomForRequests) {
  struct Row {
    std::vector<std::string> options, wrapper;
    int idle;
    bool capped;  // the cap, not the descriptors, is reached first
  };
  // With a cap of 16, 40 idle connections reach the cap first; with 64 descriptors, 100 idle
  // connections run the descriptors out first.
  const Row rows[] = {
      {{"--max-connections", "16"}, {}, 40, true},
      {{}, {"prlimit", "--nofile=64:64"}, 100, false},
  };
  for (const Row& r : rows) {
    Start(r.options, r.wrapper);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < r.idle; ++i) idle.push_back(std::make_unique<Connection>(port_));
    // Requests must still be answered while the idle connections are open.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Status(Get(port_, "/launch/permission/?shortname=kelm&version=0")), 200)
          << r.idle << " idle connections, request " << i;
    // The oldest idle connection must be closed to make room.
    EXPECT_TRUE(WaitFor([&] { return idle.front()->ClosedByPeer(); }, 10s))
        << "the longest idle connection was closed";
    if (r.capped) {
      // Under the cap only the oldest are dropped; the newest stays open.
      EXPECT_FALSE(idle.back()->ClosedByPeer()) << "the newest one stays";
    }
    // Closing the idle connections and the portal before the next row leaves nothing from this one
    // behind.
    idle.clear();
    portal_.reset();
  }
}

// The copy a root publish makes must not become a setuid program of root's, nor writable by
// others; execute bits stay, since the torrents carry them.
TEST(Publishing, CopiesLoseSetuidSetgidAndWriteForOthers) {
  TempDir dir;
  const fs::path releases = fs::path(dir / "releases"), publish = fs::path(dir / "publish");
  const fs::path app = releases / "tool/1/Tool";
  fs::create_directories(app / "bin");
  std::ofstream(app / "bin/run") << "#!/bin/sh\necho hi\n";
  std::ofstream(app / "shared.txt") << "everyone writes here\n";
  struct Row {
    const char* path;
    mode_t mode, published;
  };
  // The setuid/setgid pair is dropped from 06755 giving 0755, others' write from 0666 giving 0664,
  // and setgid plus others' write from the 02777 folder giving 0775; execute bits stay.
  const Row rows[] = {
      {"bin/run", 06755, 0755},
      {"shared.txt", 0666, 0664},
      {"bin", 02777, 0775},
  };
  for (const Row& r : rows) ASSERT_EQ(chmod((app / r.path).c_str(), r.mode), 0) << r.path;
  struct stat st {};
  ASSERT_EQ(stat((app / "bin/run").c_str(), &st), 0);
  // The release's own file keeps its mode; only the published copy is stripped.
  ASSERT_EQ(st.st_mode & 07777, 06755u) << "the release keeps what it was given";

  publish::PublishOptions options;
  options.releases = releases;
  options.publish = publish;
  ASSERT_NO_THROW(publish::Publish(options));
  for (const Row& r : rows) {
    ASSERT_EQ(stat((publish / "tool/1/Tool" / r.path).c_str(), &st), 0) << r.path;
    EXPECT_EQ(st.st_mode & 07777, r.published) << r.path;
  }
  std::vector<std::string> steps;
  // A second run must see the stripped copy as matching the release and return no steps.
  ASSERT_NO_THROW(steps = publish::Publish(options));
  EXPECT_TRUE(steps.empty()) << "the stripped copy is still what was published";
}

// Two runs into one folder at once: the second waits for the first, and the manifest keeps
// both applications.
TEST(Publishing, ConcurrentRunsIntoOneFolderKeepEveryApplication) {
  TempDir dir;
  const fs::path publish = fs::path(dir / "publish");
  fs::create_directories(publish);
  for (const char* app : {"alpha", "beta"}) {
    const fs::path data = fs::path(dir / app) / app / "1" / "Data";
    fs::create_directories(data);
    // Four parts of 4 MiB per app, so each publish takes long enough for the two runs to overlap.
    for (int i = 0; i < 4; ++i)
      MakePayload((data / ("part" + std::to_string(i))).string(), 4 << 20, i);
  }
  // Both start while the folder is held, so that neither can have finished before the other
  // begins.
  const int held = open(publish.c_str(), O_RDONLY | O_DIRECTORY);
  // Holding the folder's exclusive lock makes both runs start waiting before either can publish.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::thread> runs;
  int status[2] = {-1, -1};
  for (const int i : {0, 1}) {
    const std::string app = i == 0 ? "alpha" : "beta";
    runs.emplace_back([&, i, app] {
      // Output goes to a log file through the shell, so it can be read while the run still waits.
      status[i] = Shell(std::string(KELM_PUBLISH) + " " + Quote(dir / app) + " " + Quote(publish) +
                        " >" + Quote(dir / (app + ".log")));
    });
  }
  // Both runs must log that they are waiting, proving each met the held lock.
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadAll(dir / "alpha.log").find("waiting for it to finish") != std::string::npos &&
               ReadAll(dir / "beta.log").find("waiting for it to finish") != std::string::npos;
      },
      20s))
      << ReadAll(dir / "alpha.log") << ReadAll(dir / "beta.log");
  // Releasing the lock lets the runs go one at a time; both must succeed and the manifest must
  // keep both apps.
  flock(held, LOCK_UN);
  close(held);
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(status[0], 0) << ReadAll(dir / "alpha.log");
  EXPECT_EQ(status[1], 0) << ReadAll(dir / "beta.log");
  const publish::Manifest manifest = publish::LoadManifest(publish);
  EXPECT_TRUE(manifest.apps.contains("alpha")) << ReadAll(publish / "manifest.json");
  EXPECT_TRUE(manifest.apps.contains("beta")) << ReadAll(publish / "manifest.json");

  // Told not to wait, a run fails at once and says why.
  const int again = open(publish.c_str(), O_RDONLY | O_DIRECTORY);
  // With the lock held again, --no-wait makes the run fail at once with status 1 and name the
  // folder held.
  ASSERT_EQ(flock(again, LOCK_EX), 0);
  std::string output;
  EXPECT_EQ(
      Shell(std::string(KELM_PUBLISH) + " --no-wait " + Quote(dir / "alpha") + " " + Quote(publish),
            &output),
      1);
  EXPECT_NE(output.find("another kelm-publish is publishing into"), std::string::npos) << output;
  // Closing the descriptor releases the lock.
  close(again);
}

}  // namespace
