// The client on its own: a real engine session with no peers (a torrent without trackers or web
// seeds never leaves the machine), and the alert path through the real background thread.

#include "torrent/client_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/system/system_error.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <gtest/gtest.h>

#include "bridge/bg_thread.h"
#include "core/quitting.h"
#include "recorder.h"
#include "swarm.h"
#include "torrent/alert_reporter.h"
#include "torrent/client_slot.h"

namespace torrent {
namespace {

using namespace torrent_test;
namespace fs = std::filesystem;

// Alert category bits as ClientImpl takes them; kStorage is checked below against a recorded
// alert's category.
constexpr int kErrorAndStatus = 1 | 64;
constexpr int kStorage = 8;

// Each test gets a fresh directory. A 1 MiB payload sits in src/, outside the client's root, and
// local.torrent with 64 KiB pieces sits inside it. A client in the root therefore starts with no
// data.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "src");
    MakePayload(dir_ / "src/payload.bin", 1 << 20, 7);
    fs::create_directory(root_);
    // The torrent is written into root_ because add_file takes names relative to the root.
    MakeTorrent(dir_ / "src/payload.bin", root_ + "/local.torrent", "", "", 64 * 1024);
  }

  std::unique_ptr<ClientImpl> MakeClient(int mask = kErrorAndStatus | kStorage) {
    return std::make_unique<ClientImpl>(root_, 0, mask, "127.0.0.1");
  }

  // Turns a thrown boost system_error into "what [category:value]" for regex matching, or "no
  // error" when f returns normally. Other exception types pass through.
  template <class F>
  static std::string SystemErrorOf(F f) {
    try {
      f();
    } catch (const boost::system::system_error& e) {
      return e.what() + std::string(" [") + e.code().category().name() + ":" +
             std::to_string(e.code().value()) + "]";
    }
    return "no error";
  }

  // dir_ is declared before root_, which is built from it; swapping them would read an
  // unconstructed TempDir.
  TempDir dir_;
  std::string root_ = dir_ / "root";
  Recorder recorder_;
};

// dt is milliseconds since the previous get_status. The 300ms sleep sits between the first call
// and `a`, giving 300 or more; `b` follows at once, giving under 100.
TEST_F(ClientTest, StatusIsEmptyWithoutTorrentAndMeasuresDt) {
  auto client = MakeClient();
  EXPECT_EQ(client->get_status(), "{}");
  EXPECT_FALSE(client->has_torrent());

  std::this_thread::sleep_for(300ms);
  client->add_file("local.torrent", "");
  ASSERT_TRUE(client->has_torrent());
  // The status form has single-quoted keys and a comma after every field, even the last; the group
  // captures dt.
  const std::regex shape("^\\{.*'state':'[a-z_]+','progress':[0-9.e-]+,.*'dt':([0-9]+),\\}$");
  std::smatch first, second;
  const std::string a = client->get_status(), b = client->get_status();
  ASSERT_TRUE(std::regex_match(a, first, shape)) << a;
  ASSERT_TRUE(std::regex_match(b, second, shape)) << b;
  EXPECT_GE(std::stoi(first[1]), 300);
  EXPECT_LT(std::stoi(second[1]), 100);
}

TEST_F(ClientTest, RemoveNeedsATorrentAndAllowsAddingAgain) {
  auto client = MakeClient();
  try {
    // remove without a torrent throws a runtime_error with the engine's invalid-handle message.
    client->remove();
    ADD_FAILURE() << "remove without torrent";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid torrent handle used");
  }
  client->add_file("local.torrent", "");
  client->remove();
  EXPECT_FALSE(client->has_torrent());
  EXPECT_EQ(client->get_status(), "{}");
  client->add_file("local.torrent", "");
  EXPECT_TRUE(client->has_torrent());
  // The removal alert is awaited only after the re-add, showing the re-add does not depend on it
  // having arrived.
  ASSERT_TRUE(recorder_.WaitFor(*client, "torrent_removed_alert", 5s));
  EXPECT_TRUE(std::regex_match(recorder_.Find("torrent_removed_alert")->data,
                               std::regex("^\\{'info_hash':'[0-9a-f]{40}',\\}$")));
}

TEST_F(ClientTest, AddRefusesBadFilesAndNamesOutsideTheRoot) {
  auto client = MakeClient();
  fs::create_directory(dir_ / "outside");
  // "d4:infoi1ee" has an integer where the info dictionary belongs, so parsing fails with a
  // libtorrent-category error.
  std::ofstream(root_ + "/broken.torrent") << "d4:infoi1ee";
  // Each bad call must throw the stated category and code and leave no torrent. Backslashes in a
  // resume name count as separators, and an absolute name is refused even when it points inside
  // the root.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* error;  // regular expression
  } cases[] = {
      {"missing file", [&] { client->add_file("missing.torrent", ""); },
       "^torrent_info: .*\\[(generic|system):2\\]$"},
      {"not a torrent", [&] { client->add_file("broken.torrent", ""); },
       "^torrent_info: .*\\[libtorrent:[0-9]+\\]$"},
      {"escaping torrent name", [&] { client->add_file("../src/x.torrent", ""); },
       "^torrent_info: .*\\[system:1\\]$"},
      {"absolute torrent name", [&] { client->add_file(root_ + "/local.torrent", ""); },
       "^torrent_info: .*\\[system:1\\]$"},
      {"escaping resume name", [&] { client->add_file("local.torrent", "..\\outside\\r"); },
       "^add_torrent: .*\\[system:1\\]$"},
      {"escaping save name", [&] { client->save_resume_data(3, "/tmp/r.ftrm"); },
       "^save_resume_data: .*\\[system:1\\]$"},
      {"not a web address", [&] { client->add_url("ftp://127.0.0.1/x.torrent", ""); },
       "^add_torrent: .*\\[libtorrent:[0-9]+\\]$"},
  };
  for (const auto& c : cases) {
    // The message is built only when the match fails, so the call then runs a second time just to
    // show its text.
    EXPECT_TRUE(std::regex_match(SystemErrorOf(c.call), std::regex(c.error)))
        << c.what << ": " << SystemErrorOf(c.call);
    EXPECT_FALSE(client->has_torrent()) << c.what;
  }
}

// Resume data and links are no way out of the root: a renamed file that leaves the root is not
// taken, a payload reached through a link leading out is refused, and a resume name through
// "lnk/.." is written below the root. Beside the root lies a full copy of the payload, which the
// engine would take as the torrent's data were it reached.
TEST_F(ClientTest, NothingOutsideTheRootThroughResumeDataOrLinks) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  // A complete payload copy sits just outside the root. If any path reached it, the check would
  // report full progress instead of 0.
  fs::copy_file(dir_ / "src/payload.bin", outside / "payload.bin");
  fs::create_symlink(outside, root_ + "/lnk");
  // Returns "?" when no progress field is found, so a malformed status fails the comparison
  // visibly.
  const auto Progress = [](const std::string& status) {
    std::smatch m;
    return std::regex_search(status, m, std::regex("'progress':([0-9.e-]+)")) ? m[1].str()
                                                                             : std::string("?");
  };
  // Writes resume data for local.torrent with file 0 renamed to `renamed`, offering the engine a
  // way out of the root.
  const auto Resume = [&](const char* file, const std::string& renamed) {
    lt::error_code error;
    lt::torrent_info info(root_ + "/local.torrent", error);
    ASSERT_FALSE(error) << error.message();
    lt::add_torrent_params params;
    params.info_hashes = info.info_hashes();
    params.save_path = root_;
    params.renamed_files[lt::file_index_t{0}] = renamed;
    const std::vector<char> bytes = lt::write_resume_data_buf(params);
    std::ofstream(root_ + "/" + file, std::ios::binary).write(bytes.data(), bytes.size());
  };
  Resume("absolute.resume", (outside / "payload.bin").string());
  Resume("dotdot.resume", "../outside/payload.bin");
  Resume("link.resume", "lnk/payload.bin");
  // A fresh client for each resume file. Progress "0" after the check shows that the renamed path
  // to the outside copy was not taken.
  for (const char* resume : {"absolute.resume", "dotdot.resume", "link.resume"}) {
    SCOPED_TRACE(resume);
    auto client = MakeClient();
    client->add_file("local.torrent", resume);
    Recorder checked;
    ASSERT_TRUE(checked.WaitFor(*client, "torrent_checked_alert", 10s));
    EXPECT_EQ(Progress(client->get_status()), "0");
  }

  // A payload name in the root that links outside makes the add itself fail, and no torrent is
  // kept.
  fs::create_symlink(outside / "payload.bin", root_ + "/payload.bin");
  auto client = MakeClient();
  EXPECT_TRUE(std::regex_match(SystemErrorOf([&] { client->add_file("local.torrent", ""); }),
                               std::regex("^add_torrent: .*\\[system:1\\]$")));
  EXPECT_FALSE(client->has_torrent());
  // With the link gone, the next add finds no payload and succeeds.
  fs::remove(root_ + "/payload.bin");

  client->add_file("local.torrent", "");
  ASSERT_TRUE(recorder_.WaitFor(*client, "torrent_checked_alert", 10s));
  // Writing through the link is refused.
  EXPECT_TRUE(std::regex_match(
      SystemErrorOf([&] { client->save_resume_data(3, "lnk/resume.dat"); }),
      std::regex("^save_resume_data: .*\\[system:1\\]$")));
  // "lnk/.." is resolved by its name, not by following the link, so the file lands at
  // root_/resume.dat and not beside `outside`.
  client->save_resume_data(3, "lnk/../resume.dat");
  ASSERT_TRUE(recorder_.WaitFor(*client, "save_resume_data_alert", 10s));
  EXPECT_TRUE(fs::exists(root_ + "/resume.dat"));
  // Only payload.bin remains in `outside`, so nothing else was written there.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
      << "only the payload copy stands outside";
}

// A missing file on the web server surfaces as category http with the status code 404.
TEST_F(ClientTest, AddUrlFetchesTheTorrentFileOverHttp) {
  WebServer server(dir_, root_);
  ASSERT_TRUE(server.WaitUntilUp(10s));
  auto client = MakeClient();
  EXPECT_TRUE(std::regex_match(
      SystemErrorOf([&] { client->add_url(server.url() + "missing.torrent", ""); }),
      std::regex("^add_torrent: .*\\[http:404\\]$")));
  EXPECT_FALSE(client->has_torrent());
  client->add_url(server.url() + "local.torrent", "");
  EXPECT_TRUE(client->has_torrent());
}

// With keys set, only a torrent signed for the asked release is added, from a file or a web
// address; a refused one leaves nothing behind.
TEST_F(ClientTest, WithKeysOnlySignedTorrentsAreAdded) {
  core::KeyPair studio;
  ASSERT_TRUE(core::MakeKeyPair(studio));
  const std::vector<char> plain = ClientImpl::read_entire_file(root_ + "/local.torrent");
  // The signed copy names the release {"kelm", "2", "full"}, which `check` below asks for with the
  // same public key.
  const std::vector<char> signed_torrent = SignTorrent(plain, {"kelm", "2", "full"}, studio.private_key);
  std::ofstream(root_ + "/signed.torrent", std::ios::binary)
      .write(signed_torrent.data(), static_cast<std::streamsize>(signed_torrent.size()));
  WebServer server(dir_, root_);
  ASSERT_TRUE(server.WaitUntilUp(10s));
  const ReleaseCheck check{{studio.public_key}, {"kelm", "2", "full"}};
  auto client = MakeClient();
  // An unsigned file or download and a magnet link are refused with one code. A correct signature
  // for another release gets a different one.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* error;  // regular expression
  } refused[] = {
      {"unsigned file", [&] { client->add_file("local.torrent", "", check); },
       "^torrent_signature: .*\\[signature:1\\]$"},
      {"unsigned download", [&] { client->add_url(server.url() + "local.torrent", "", check); },
       "^torrent_signature: .*\\[signature:1\\]$"},
      {"magnet link", [&] { client->add_url("magnet:?xt=urn:btih:" + std::string(40, 'a'), "", check); },
       "^torrent_signature: .*\\[signature:1\\]$"},
      {"another version",
       [&] { client->add_file("signed.torrent", "", {check.keys, {"kelm", "3", "full"}}); },
       "^torrent_signature: .*\\[signature:4\\]$"},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(std::regex_match(SystemErrorOf(c.call), std::regex(c.error)))
        << c.what << ": " << SystemErrorOf(c.call);
    EXPECT_FALSE(client->has_torrent()) << c.what;
  }
  // The signed torrent is accepted from the web server and then, after remove, from the file.
  client->add_url(server.url() + "signed.torrent", "", check);
  EXPECT_TRUE(client->has_torrent());
  client->remove();
  client->add_file("signed.torrent", "", check);
  EXPECT_TRUE(client->has_torrent());
}

TEST_F(ClientTest, SaveResumeDataWritesTheFileWhileTheAlertIsRendered) {
  // The root loses exactly one trailing separator.
  auto client = std::make_unique<ClientImpl>(root_ + "/", 0, kErrorAndStatus | kStorage);
  client->save_resume_data(3, "before.ftrm");  // no torrent: nothing happens
  client->add_file("local.torrent", "");
  ASSERT_TRUE(recorder_.WaitFor(*client, "torrent_checked_alert", 10s));
  client->save_resume_data(3, "launcher\\resume.ftrm");
  // No launcher directory yet: the alert comes, the file does not.
  ASSERT_TRUE(recorder_.WaitFor(*client, "save_resume_data_alert", 10s));
  // The save with no launcher directory still raises the alert, but writes nothing.
  EXPECT_FALSE(fs::exists(root_ + "/launcher/resume.ftrm"));

  fs::create_directory(root_ + "/launcher");
  client->save_resume_data(3, "launcher\\resume.ftrm");
  Recorder second;
  ASSERT_TRUE(second.WaitFor(*client, "save_resume_data_alert", 10s));
  const Recorded& saved = *second.Find("save_resume_data_alert");
  EXPECT_EQ(saved.data, "{}");
  // The alert carries the storage bit among its categories.
  EXPECT_EQ(saved.category & kStorage, kStorage);
  EXPECT_TRUE(fs::exists(root_ + "/launcher/resume.ftrm"));
  // No ".tmp" file may be left beside the saved resume file.
  EXPECT_FALSE(fs::exists(root_ + "/launcher/resume.ftrm.tmp"));
  EXPECT_FALSE(fs::exists(root_ + "/before.ftrm"));

  // A fresh client over the same root finds the file by the same name.
  client.reset();
  auto again = std::make_unique<ClientImpl>(root_ + "/", 0, kErrorAndStatus | kStorage);
  // A forward slash finds the file that was saved under a backslash name.
  again->add_file("local.torrent", "launcher/resume.ftrm");
  Recorder resumed;
  ASSERT_TRUE(resumed.WaitFor(*again, "torrent_checked_alert", 10s));
  EXPECT_EQ(resumed.Find("fastresume_rejected_alert"), nullptr);
  // No rejection and no checking_files state: the resume data was taken as it was, without a
  // recheck.
  EXPECT_EQ(resumed.IndexOf("state_changed_alert", "'state':'checking_files'"), -1);
}

TEST_F(ClientTest, ReadEntireFileGivesAllOrNothing) {
  std::ofstream(dir_ / "five") << "12345";
  EXPECT_EQ(ClientImpl::read_entire_file(dir_ / "five"), std::vector<char>({'1', '2', '3', '4', '5'}));
  EXPECT_TRUE(ClientImpl::read_entire_file(dir_ / "missing").empty());
  // A directory, like a missing file, gives an empty vector instead of partial content.
  EXPECT_TRUE(ClientImpl::read_entire_file(dir_.path()).empty());
}

TEST_F(ClientTest, StateUpdateListsChangedTorrents) {
  auto client = MakeClient();
  client->post_status();
  ASSERT_TRUE(recorder_.WaitFor(*client, "state_update_alert", 5s));
  // With no torrent the status list is empty but present, as "[]".
  EXPECT_EQ(recorder_.Find("state_update_alert")->data, "{'status':[],}");

  client->add_file("local.torrent", "");
  Recorder second;
  ASSERT_TRUE(second.WaitFor(*client, "torrent_checked_alert", 10s));
  client->post_status();
  ASSERT_TRUE(second.WaitFor(*client, "state_update_alert", 5s));
  EXPECT_TRUE(std::regex_match(second.Find("state_update_alert")->data,
                               std::regex("^\\{'status':\\[\\{[^{}]*'state':'[a-z_]+',"
                                          "'progress':[0-9.e-]+,\\},\\],\\}$")))
      << second.Find("state_update_alert")->data;
}

TEST_F(ClientTest, ListenFailureIsASystemError) {
  // An ordinary socket holds a kernel-chosen loopback port, so the client's listen on exactly that
  // port must fail.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  auto client = MakeClient();
  EXPECT_EQ(SystemErrorOf([&] { client->listen_on(port, port); }),
            "listen: Address already in use [system:98]");
  // Widening the second argument to port + 20 throws nothing, and a listen_succeeded_alert
  // follows.
  EXPECT_EQ(SystemErrorOf([&] { client->listen_on(port, port + 20); }), "no error");
  ASSERT_TRUE(recorder_.WaitFor(*client, "listen_succeeded_alert", 5s));
  EXPECT_TRUE(std::regex_match(recorder_.Find("listen_succeeded_alert")->data,
                               std::regex("^\\{'endpoint':'127\\.0\\.0\\.1','sock_type':[0-9]+,\\}$")));
  // The socket stays open to the end, so the port is occupied during both listen_on calls.
  close(taken);
}

// The page's side of the alert path: the engine's notify, the drain on the background thread
// and one on_alert script per alert, in order.
class AlertPathTest : public ClientTest {
 protected:
  // The client factory hooks the engine's notify. Each notify is counted and forwarded to the
  // reporter, which drains on bg_.
  void SetUp() override {
    ClientTest::SetUp();
    slot_.Start([&] {
      auto client = std::make_shared<ClientImpl>(root_, 0, kErrorAndStatus, "127.0.0.1");
      client->set_alert_notify([this] {
        ++notifies_;
        reporter_.notify_alerts();
      });
      return client;
    });
  }
  // StopClient runs first so the reporter can still deliver through the live bg_. g_quitting is
  // reset because one test sets it, and it would otherwise leak into later tests.
  void TearDown() override {
    (void)slot_.StopClient(reporter_.DeliverFunction());
    bg_.StopAndJoin();
    g_quitting = false;
  }

  std::vector<std::string> Scripts() {
    std::lock_guard lock(scripts_lock_);
    return scripts_;
  }

  // Declaration order matters: bg_, slot_, the lock and scripts_ must exist before reporter_,
  // which holds the first two and whose callback uses the other two.
  bridge::BgThreadImpl bg_{"bg_thread"};
  ClientSlot slot_;
  std::mutex scripts_lock_;
  std::vector<std::string> scripts_;
  std::atomic<int> notifies_{0};
  AlertReporter reporter_{bg_, slot_, [this](std::string script) {
                            std::lock_guard lock(scripts_lock_);
                            scripts_.push_back(std::move(script));
                          }};
};

TEST_F(AlertPathTest, OneNotifyPerBatchAndOneCallPerAlertInOrder) {
  // Whatever session start raised is handed out first.
  ASSERT_TRUE(WaitFor([&] { return notifies_ == 0 || !Scripts().empty(); }, 5s));
  std::this_thread::sleep_for(200ms);
  const std::size_t before = Scripts().size();
  const int notifies_before = notifies_;

  // Hold the background thread so that both alerts queue up before the drain.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The posted task blocks bg_ until `release`, so the add and state alerts queue up undrained.
  bg_.Post([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  auto client = slot_.RequireClient();
  client->add_file("local.torrent", "");
  client->post_status();
  ASSERT_TRUE(WaitFor([&] { return notifies_ > notifies_before; }, 5s));
  std::this_thread::sleep_for(300ms);
  // Exactly one more notify: both alerts were raised while the queue was undrained, so the engine
  // signalled once for the batch.
  EXPECT_EQ(notifies_, notifies_before + 1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_one();

  // Wait until the requested state update shows up among the scripts that came after `before`.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto s = Scripts();
        return std::any_of(s.begin() + static_cast<long>(before), s.end(), [](auto& t) {
          return t.find("\"state_update_alert\"") != std::string::npos;
        });
      },
      5s));
  const auto scripts = Scripts();
  std::vector<std::string> types;
  for (std::size_t i = before; i < scripts.size(); ++i) {
    std::smatch m;
    // Each delivery is one on_alert call: a number, the alert type in quotes, a quoted string and
    // an object. Group 2 is the type.
    ASSERT_TRUE(std::regex_match(scripts[i], m,
                                 std::regex(R"re(^launcher\.torrent\.on_alert\(([0-9]+),"([a-z_]+)",".*",\{.*\}\)$)re")))
        << scripts[i];
    types.push_back(m[2]);
  }
  // The add comes before the requested state update, as the engine raised them.
  const auto added = std::find(types.begin(), types.end(), "add_torrent_alert");
  const auto update = std::find(types.begin(), types.end(), "state_update_alert");
  ASSERT_NE(added, types.end());
  // Scripts follow the engine's order, so the add must come before the update.
  EXPECT_LT(added, update);
}

TEST_F(AlertPathTest, NothingReachesThePageOnceQuitting) {
  ASSERT_TRUE(WaitFor([&] { return notifies_ == 0 || !Scripts().empty(); }, 5s));
  std::this_thread::sleep_for(200ms);
  const std::size_t before = Scripts().size();
  // Once g_quitting is set, the post_status alert is never turned into a script.
  g_quitting = true;
  slot_.RequireClient()->post_status();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Scripts().size(), before);
  // The stop at exit hands out nothing either.
  EXPECT_TRUE(slot_.StopClient(reporter_.DeliverFunction()));
  EXPECT_EQ(Scripts().size(), before);
}

TEST_F(AlertPathTest, StopHandsOutWhatWasRaisedAndEmptiesTheSlot) {
  slot_.RequireClient()->post_status();
  // Hold the background thread so that only the stop itself can drain.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // bg_ is blocked, so only StopClient's own drain can deliver the add alert before the release.
  bg_.Post([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  slot_.RequireClient()->add_file("local.torrent", "");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(slot_.StopClient(reporter_.DeliverFunction()));
  const auto scripts = Scripts();
  EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [](auto& t) {
    return t.find("\"add_torrent_alert\"") != std::string::npos;
  }));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_one();

  // After the stop the slot is empty. A second stop returns false, and RequireClient throws a
  // system-category error with code 21.
  EXPECT_EQ(slot_.Current(), nullptr);
  EXPECT_FALSE(slot_.StopClient(reporter_.DeliverFunction()));
  try {
    (void)slot_.RequireClient();
    ADD_FAILURE() << "no session must be an error";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), 21);
    EXPECT_STREQ(e.code().category().name(), "system");
  }
  // Start works again after a stop, but a second Start while a session runs throws "session
  // already started".
  slot_.Start([&] { return std::make_shared<ClientImpl>(root_, 0, 1, "127.0.0.1"); });
  try {
    slot_.Start([&] { return std::make_shared<ClientImpl>(root_, 0, 1, "127.0.0.1"); });
    ADD_FAILURE() << "second start";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "session already started");
  }
}

}  // namespace
}  // namespace torrent
