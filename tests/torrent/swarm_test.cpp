// Downloads between our client and real peers on 127.0.0.1: opentracker as the tracker, aria2c
// as the seeder, python's http.server as a web seed.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/file_moving_aside.h"
#include "recorder.h"
#include "swarm.h"
#include "torrent/alert_reporter.h"
#include "torrent/client_impl.h"
#include "torrent/torrent_file_fetch.h"

namespace torrent {
namespace {

using namespace torrent_test;
namespace fs = std::filesystem;

// These bits are matched against each recorded alert's category. kMask enables all four, so every
// test sees error, storage, tracker and status alerts.
constexpr int kError = 1, kStorage = 8, kTracker = 16, kStatus = 64;
constexpr int kMask = kError | kStorage | kTracker | kStatus;
// 1 << 20 is 1048576, so 100 * kMiB is the 104857600 expected as dl_total below.
constexpr long long kMiB = 1 << 20;

class SwarmTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both folders go inside dir_, which already exists. The payload is made in seed_dir_, and the
    // download lands in root_.
    fs::create_directory(seed_dir_);
    fs::create_directory(root_);
  }

  // A payload of `size` bytes in the seed folder and its torrent in the game root.
  std::string MakeSwarmTorrent(long long size, bool with_tracker, const std::string& web_seed = {}) {
    // The size doubles as the seed, so each test's payload is fixed from run to run.
    MakePayload(seed_dir_ + "/payload.bin", size, static_cast<unsigned>(size));
    // Pieces are 1 MiB from 64 MiB up and 256 KiB below that: 100 MiB gives 100 pieces, and 8 MiB
    // gives 32.
    return MakeTorrent(seed_dir_ + "/payload.bin", root_ + "/game.torrent",
                       with_tracker ? Tracker::AnnounceUrl(tracker_port_) : "", web_seed,
                       size >= 64 * kMiB ? 1 << 20 : 256 * 1024);
  }

  // The tracker and one aria2c seeder, up and announced.
  void StartSwarm(const std::string& info_hash) {
    // The whitelist holds only this hash. The seeder starts only once the tracker serves it, so
    // the seeder's first announce is not refused.
    tracker_ = std::make_unique<Tracker>(dir_, tracker_port_, std::vector{info_hash});
    ASSERT_TRUE(tracker_->WaitUntilServing(info_hash, 10s));
    seeder_ = std::make_unique<Aria2Seeder>(dir_, root_ + "/game.torrent", seed_dir_);
    // A scrape that reports one complete peer means the seeder has announced as a seed, so the
    // client's first announce can already return it.
    ASSERT_TRUE(tracker_->WaitForSeeds(info_hash, 1, 30s)) << "the seeder never announced";
  }

  std::unique_ptr<ClientImpl> MakeListeningClient(int mask = kMask) {
    auto client = std::make_unique<ClientImpl>(root_, 1, mask, "127.0.0.1");
    client->listen_on(0, 0);
    return client;
  }

  bool WaitForFinish(ClientImpl& client, std::chrono::milliseconds limit) {
    return recorder_.WaitFor(client, "torrent_finished_alert", limit);
  }

  // dl_done of a status text, or -1.
  static long long DoneOf(const std::string& status) {
    std::smatch m;
    // For a status containing "'dl_done':12582912," this gives 12582912. A status without that
    // field gives -1.
    return std::regex_search(status, m, std::regex("'dl_done':([0-9]+),")) ? std::stoll(m[1]) : -1;
  }

  [[nodiscard]] bool PayloadArrived() const {
    // Compares the SHA-1 of the copy in root_ with the original in seed_dir_. A missing copy
    // hashes as empty and so fails the comparison.
    return FileSha1(root_ + "/payload.bin") == FileSha1(seed_dir_ + "/payload.bin");
  }

  // Declared first, so seed_dir_ and root_, which are initialised after it, can be built from its
  // path.
  TempDir dir_;
  std::string seed_dir_ = dir_ / "seed";
  std::string root_ = dir_ / "root";
  // The tracker's port is fixed when the fixture is built, before any torrent names it in an
  // announce URL.
  int tracker_port_ = FreePort();
  // Held by pointer because StartSwarm creates them only after the torrent exists. The seeder,
  // declared later, is destroyed before the tracker.
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<Aria2Seeder> seeder_;
  Recorder recorder_;
};

TEST_F(SwarmTest, DownloadsFromARealSeederWithAlertsInOrder) {
  StartSwarm(MakeSwarmTorrent(100 * kMiB, true));
  auto client = MakeListeningClient();
  client->add_file("game.torrent", "");

  bool saw_downloading = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string status = client->get_status();
        // Only statuses taken while data flows are checked against the full shape, with dl_total
        // fixed at 100 MiB.
        if (status.find("'downloading':true,'dl_rate':") != std::string::npos) {
          saw_downloading = true;
          EXPECT_TRUE(std::regex_match(
              status, std::regex("^\\{.*'state':'downloading','progress':[0-9.e-]+,"
                                 "'downloading':true,'dl_rate':[0-9]+,'dl_done':[0-9]+,"
                                 "'dl_total':104857600,'dt':[0-9]+,\\}$")))
              << status;
        }
        // Draining on each poll keeps the alerts in arrival order, which the index comparisons
        // below rely on.
        recorder_.Drain(*client);
        return recorder_.Find("torrent_finished_alert") != nullptr;
      },
      60s));
  EXPECT_TRUE(saw_downloading);
  EXPECT_TRUE(PayloadArrived());
  EXPECT_NE(client->get_status().find("'finished':true,"), std::string::npos);

  const std::string url = Tracker::AnnounceUrl(tracker_port_);
  // IndexOf gives the position of the first alert of that type whose data holds the text, so the
  // comparisons below check arrival order.
  const int added = recorder_.IndexOf("add_torrent_alert", "'error_code':0,");
  const int announced = recorder_.IndexOf("tracker_announce_alert", "'url':'" + url + "','event':2,");
  const int replied = recorder_.IndexOf("tracker_reply_alert", "'url':'" + url + "','num_peers':");
  // Without a reply, the peer count and the order checks that follow mean nothing, so the test
  // stops here.
  ASSERT_GE(replied, 0);
  // The reply must list at least one peer, because the seeder announced before the client did.
  EXPECT_TRUE(std::regex_match(recorder_.alerts()[static_cast<std::size_t>(replied)].data,
                               std::regex("^\\{'url':'[^']+','num_peers':[1-9][0-9]*,\\}$")))
      << recorder_.alerts()[static_cast<std::size_t>(replied)].data;
  const int downloading = recorder_.IndexOf("state_changed_alert", "'state':'downloading',");
  const int finished = recorder_.IndexOf("torrent_finished_alert");
  // The seeding state can arrive after the finished alert has been seen, so it is waited for
  // separately before its index is read.
  ASSERT_TRUE(recorder_.WaitFor(*client, "state_changed_alert", 10s, "'state':'seeding',"));
  const int seeding = recorder_.IndexOf("state_changed_alert", "'state':'seeding',");
  EXPECT_GE(added, 0);
  // The expected chain is added, announced, replied, finished and then seeding; downloading must
  // also come before finished.
  EXPECT_LT(added, announced);
  EXPECT_LT(announced, replied);
  EXPECT_LT(downloading, finished);
  EXPECT_LT(replied, finished);
  EXPECT_LT(finished, seeding);
  // Every recorded alert of these types is checked for its data shape and category, not just the
  // first one.
  for (const Recorded& r : recorder_.alerts()) {
    if (r.type == "state_changed_alert") {
      EXPECT_TRUE(std::regex_match(r.data, std::regex("^\\{'state':'[a-z_]+','prev_state':'[a-z_]+',\\}$")))
          << r.data;
    }
    if (r.type == "torrent_finished_alert") {
      EXPECT_EQ(r.data, "{}");
      EXPECT_EQ(r.category, kStatus);
    }
    if (r.type == "tracker_reply_alert") {
      EXPECT_EQ(r.category, kTracker);
    }
  }
}

// The page never calls listen_on with default settings: the session's own port must carry the
// tracker announce and the peer.
TEST_F(SwarmTest, DownloadsFromASeederWithoutListenOn) {
  StartSwarm(MakeSwarmTorrent(8 * kMiB, true));
  auto client = std::make_unique<ClientImpl>(root_, 1, kMask, "127.0.0.1");
  client->add_file("game.torrent", "");
  ASSERT_TRUE(WaitForFinish(*client, 60s));
  EXPECT_TRUE(PayloadArrived());
}

TEST_F(SwarmTest, DownloadsFromAWebSeedAlone) {
  WebServer server(dir_, seed_dir_);
  ASSERT_TRUE(server.WaitUntilUp(10s));
  // The torrent has no tracker and names the server, which serves seed_dir_ where payload.bin
  // lies, as its web seed.
  MakeSwarmTorrent(16 * kMiB, false, server.url());
  // No tracker: the web server is the only source.
  auto client = std::make_unique<ClientImpl>(root_, 1, kMask, "127.0.0.1");
  client->add_file("game.torrent", "");
  ASSERT_TRUE(WaitForFinish(*client, 60s));
  EXPECT_TRUE(PayloadArrived());
}

TEST_F(SwarmTest, PausesResumesAndContinuesFromResumeData) {
  StartSwarm(MakeSwarmTorrent(32 * kMiB, true));
  fs::create_directories(root_ + "/launcher/data");
  long long saved_done = 0;
  {
    auto client = MakeListeningClient();
    // At 4 MiB/s the 32 MiB take about 8 s. That leaves room to pause after 12 MiB with data still
    // left to fetch.
    client->set_session_option("local_download_rate_limit", 4 * kMiB);
    // Pausing drops the seeder; with the session's own settings coming back must not wait the
    // engine's default minute to reconnect.
    client->add_file("game.torrent", "launcher\\data\\game.ftrm");
    ASSERT_TRUE(WaitFor([&] { return DoneOf(client->get_status()) >= 12 * kMiB; }, 30s));

    client->pause(true);
    // Half a second lets data already in flight land before the paused count is taken.
    std::this_thread::sleep_for(500ms);
    const long long paused_at = DoneOf(client->get_status());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(DoneOf(client->get_status()), paused_at) << "nothing arrives while paused";

    client->pause(false);
    // Growth of more than 1 MiB past the paused count within 10 s shows that unpausing took
    // effect.
    EXPECT_TRUE(WaitFor([&] { return DoneOf(client->get_status()) > paused_at + kMiB; }, 10s));

    // Pausing before the save keeps progress from moving between the save and the count read after
    // it.
    client->pause(true);
    client->save_resume_data(3, "launcher\\data\\game.ftrm");
    ASSERT_TRUE(recorder_.WaitFor(*client, "save_resume_data_alert", 10s));
    saved_done = DoneOf(client->get_status());
    // The count must lie strictly between 0 and 32 MiB, so the second client has both something to
    // resume and something left to fetch.
    ASSERT_GT(saved_done, 0);
    ASSERT_LT(saved_done, 32 * kMiB);
    EXPECT_TRUE(fs::exists(root_ + "/launcher/data/game.ftrm"));
  }

  // The first client was destroyed at the end of the block above, so this one starts from the
  // saved file alone.
  auto client = MakeListeningClient();
  client->add_file("game.torrent", "launcher/data/game.ftrm");
  Recorder resumed;
  ASSERT_TRUE(WaitFor(
      [&] {
        resumed.Drain(*client);
        // Stops at the first status that carries dl_done, or at the finish if the download
        // completes before one appears.
        return resumed.Find("torrent_finished_alert") != nullptr ||
               DoneOf(client->get_status()) >= 0;
      },
      20s));
  const long long first = DoneOf(client->get_status());
  // Resumed progress must be at least 90% of the saved count, e.g. at least 15099494 bytes for a
  // saved 16 MiB. A value of -1 means no dl_done was seen before the finish.
  EXPECT_TRUE(first < 0 || first >= saved_done * 9 / 10) << first << " of " << saved_done;
  ASSERT_TRUE(resumed.WaitFor(*client, "torrent_finished_alert", 60s));
  EXPECT_EQ(resumed.Find("fastresume_rejected_alert"), nullptr);
  EXPECT_EQ(resumed.IndexOf("state_changed_alert", "'state':'checking_files'"), -1)
      << "the resume data spared the full check";
  EXPECT_TRUE(PayloadArrived());
}

TEST_F(SwarmTest, RemoveThenAddAgain) {
  // The download may finish before the removal, so only has_torrent and the final payload are
  // checked.
  StartSwarm(MakeSwarmTorrent(4 * kMiB, true));
  auto client = MakeListeningClient();
  client->add_file("game.torrent", "");
  EXPECT_TRUE(client->has_torrent());
  client->remove();
  EXPECT_FALSE(client->has_torrent());
  // The removal must complete before the same torrent is added again.
  ASSERT_TRUE(recorder_.WaitFor(*client, "torrent_removed_alert", 10s));
  client->add_file("game.torrent", "");
  EXPECT_TRUE(client->has_torrent());
  // The first add may have finished already; its alert proves nothing about the second.
  EXPECT_TRUE(WaitFor([&] { return PayloadArrived(); }, 30s));
}

// One rate-limit setup: a name for the test and the session options, applied in order.
struct RateCase {
  const char* name;
  std::vector<std::pair<const char*, double>> options;
};

// gtest prints each case by its name rather than by its raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateLimitTest : public SwarmTest, public testing::WithParamInterface<RateCase> {};

TEST_P(RateLimitTest, CapsTheLoopbackRate) {
  StartSwarm(MakeSwarmTorrent(64 * kMiB, true));
  auto client = MakeListeningClient();
  // The options are set before the torrent is added, so the limit applies from the first byte.
  for (const auto& [name, value] : GetParam().options) client->set_session_option(name, value);
  client->add_file("game.torrent", "");
  // Measurement starts only once some data has arrived, so connection setup does not count against
  // the rate.
  ASSERT_TRUE(WaitFor([&] { return DoneOf(client->get_status()) > 0; }, 30s));
  const long long start = DoneOf(client->get_status());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const long long got = DoneOf(client->get_status()) - start;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 1 MiB/s; unlimited, loopback moves the whole 64 MiB in well under these seconds.
  EXPECT_GT(got, 0);
  // The bound allows 1 MiB per measured second plus 1.5 MiB of slack. Over 3.0 s that is 4.5 MiB,
  // or 4718592 bytes, far below the 64 MiB an unlimited transfer would move.
  EXPECT_LT(got, static_cast<long long>(kMiB * (seconds + 1.5))) << got << " bytes in " << seconds;
}

INSTANTIATE_TEST_SUITE_P(
    ByName, RateLimitTest,
    testing::Values(RateCase{"local", {{"local_download_rate_limit", kMiB}}},
                    RateCase{"global", {{"ignore_limits_on_local_network", 0},
                                        {"download_rate_limit", kMiB}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwarmTest, TrackerRefusalReachesThePageIntact) {
  const int port = FreePort();
  // The refusal text holds a quote and a newline, and it must survive escaping all the way to the
  // page.
  ChildProcess refusing({"python3", KELM_TORRENT_TEST_DIR "/failing_tracker.py",
                         std::to_string(port), "refused \"here\"\nand there"},
                        dir_ / "refusing.log");
  // Any successful HTTP reply means the script is listening.
  ASSERT_TRUE(WaitFor(
      [&] {
        boost::system::error_code error;
        (void)DownloadTorrentFile("http://127.0.0.1:" + std::to_string(port) + "/", error);
        return !error;
      },
      10s));
  // This torrent has only the refusing tracker, with no web seed and no seeder.
  MakePayload(seed_dir_ + "/payload.bin", kMiB, 3);
  MakeTorrent(seed_dir_ + "/payload.bin", root_ + "/game.torrent",
              "http://127.0.0.1:" + std::to_string(port) + "/announce", "");
  auto client = MakeListeningClient();
  client->add_file("game.torrent", "");
  ASSERT_TRUE(recorder_.WaitFor(*client, "tracker_error_alert", 20s));
  const Recorded& refused = *recorder_.Find("tracker_error_alert");
  // The alert carries exactly the tracker and error bits.
  EXPECT_EQ(refused.category, kTracker | kError);
  EXPECT_TRUE(std::regex_search(
      refused.data, std::regex("^\\{'url':'http://127\\.0\\.0\\.1:[0-9]+/announce',"
                               "'times_in_row':1,'status_code':0,'error_cat':'[a-z]+',"
                               "'error_code':[0-9]+,'msg':'refused \\\\\"here\\\\\"\\\\nand there',\\}$")))
      << refused.data;
  const std::string script =
      AlertReporter::OnAlertScript(refused.category, refused.type, refused.message, refused.data);
  EXPECT_NE(script.find("refused \\\"here\\\"\\u000Aand there"), std::string::npos) << script;
}

TEST_F(SwarmTest, FileErrorPausesTheTorrentWithError) {
  WebServer server(dir_, seed_dir_);
  ASSERT_TRUE(server.WaitUntilUp(10s));
  MakeSwarmTorrent(2 * kMiB, false, server.url());
  // A directory already holds the payload's name, so writing the file fails.
  fs::create_directory(root_ + "/payload.bin");  // where the payload file has to go
  auto client = std::make_unique<ClientImpl>(root_, 1, kMask, "127.0.0.1");
  client->add_file("game.torrent", "");
  ASSERT_TRUE(recorder_.WaitFor(*client, "file_error_alert", 30s));
  const Recorded& failed = *recorder_.Find("file_error_alert");
  // Only the error and storage bits are required here; other category bits may also be set.
  EXPECT_EQ(failed.category & (kError | kStorage), kError | kStorage);
  EXPECT_TRUE(std::regex_match(failed.data,
                               std::regex("^\\{'file':'.*payload\\.bin','error_cat':'[a-z]+',"
                                          "'error_code':[0-9]+,\\}$")))
      << failed.data;
  // The error state can show in the status after the alert arrives, so the status is polled.
  ASSERT_TRUE(WaitFor([&] { return client->get_status().find("'error':true,") != std::string::npos; },
                      10s))
      << client->get_status();
  EXPECT_NE(client->get_status().find("'paused':true,'error_text':'"), std::string::npos);
}

TEST_F(SwarmTest, PayloadFileInUseIsMovedAside) {
  WebServer server(dir_, seed_dir_);
  ASSERT_TRUE(server.WaitUntilUp(10s));
  MakeSwarmTorrent(2 * kMiB, false, server.url());
  // A running program cannot be opened for writing: the old game client still running.
  fs::copy_file("/bin/sleep", root_ + "/payload.bin");
  fs::permissions(root_ + "/payload.bin", fs::perms::owner_all);
  // Runs the copied sleep for 60 s, and ChildProcess stops it when the test ends.
  ChildProcess running({root_ + "/payload.bin", "60"}, dir_ / "sleep.log");
  // Waiting until /proc shows payload.bin as the running executable makes sure the file is in use
  // before the client tries to write it.
  ASSERT_TRUE(WaitFor([&] { return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe")
                                       .string()
                                       .ends_with("payload.bin"); },
                      5s));

  auto client = std::make_unique<ClientImpl>(root_, 1, kMask, "127.0.0.1");
  client->add_file("game.torrent", "");
  // On failure, the message shows the file error's data if one was reported.
  ASSERT_TRUE(WaitForFinish(*client, 30s)) << (recorder_.Find("file_error_alert")
                                                   ? recorder_.Find("file_error_alert")->data
                                                   : "");
  EXPECT_TRUE(PayloadArrived());
  // The busy payload was replaced without any file error reaching the page.
  EXPECT_EQ(recorder_.Find("file_error_alert"), nullptr);
}

}  // namespace
}  // namespace torrent
