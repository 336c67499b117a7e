#include "api/client_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace api {
namespace {

namespace fs = std::filesystem;

using Argv = std::vector<std::string>;

// Runs the event loop until `done`, for at most half a minute; says whether it came.
bool RunUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

pid_t ReadPid(const fs::path& file) {
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

// A client that leaves a second process behind and ends at once, as launchers of Windows games
// and games with a separate updater do. The process left behind writes `<tag>.alive` with its
// id, waits for `<tag>.release` and writes `<tag>.gone` as its last act.
fs::path WriteLeavingClient(const fs::path& dir) {
  const fs::path client = dir / "leaving.sh";
  std::ofstream(client)
      << "#!/bin/sh\n"
         "tag=\"$1\"\n"
         "sh -c 'echo $$ > \"$0.alive\";"
         " while [ ! -e \"$0.release\" ] && [ -e \"$0.alive\" ]; do sleep 0.02; done;"
         " touch \"$0.gone\"' \"$tag\" &\n"
         "echo $$ > \"$tag.first\"\n"
         "exit 3\n";
  fs::permissions(client, fs::perms::owner_all);
  return client;
}

// Lets every left-behind process of the given tags end when a test is over, failed or not.
struct Releaser {
  fs::path dir;
  std::vector<std::string> tags;
  ~Releaser() {
    for (const std::string& tag : tags) std::ofstream(dir / (tag + ".release"));
  }
};

TEST(ClientProcess, CommandsSplitLikeACommandLine) {
  struct Case {
    const char* args;
    const char* runner;
    bool native;
    Argv argv;
  };
  const std::string client = "/games/Ember Hollow/system/client.bin";
  const Case cases[] = {
      {"", "", true, {client}},
      {"-token abc -lang ru", "", true, {client, "-token", "abc", "-lang", "ru"}},
      {"--name \"two words\" 'single'", "", true, {client, "--name", "two words", "'single'"}},
      {"a;b $(rm -rf x) `id` | c",
       "",
       true,
       {client, "a;b", "$(rm", "-rf", "x)", "`id`", "|", "c"}},
      {"-x", "wine", false, {"wine", client, "-x"}},
      {"", "\"/opt/my proton/proton\" run", false, {"/opt/my proton/proton", "run", client}},
      {"-x", "wine", true, {client, "-x"}},  // a native client never goes through the runner
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientProcess::Command(client, c.args, c.runner, c.native), c.argv) << c.args;
  }
}

TEST(ClientProcess, AWindowsClientWithoutARunnerIsRefusedWithAHint) {
  try {
    (void)ClientProcess::Command("/g/client.exe", "-x", "", false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/g/client.exe"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("runner"), std::string::npos) << e.what();
  }
}

TEST(ClientProcess, NativeProgramsAreElfFilesAndScripts) {
  const test_support::TempDir temp("client");
  const fs::path& dir = temp.path();
  struct Case {
    const char* name;
    std::string head;
    bool native;
  };
  const Case cases[] = {
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       true},
      {"script.sh", "#!/bin/sh\necho hi\n", true},
      {"client.exe", std::string("MZ\x90\x00\x03", 5), false},
      {"text", "hello", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / c.name, std::ios::binary) << c.head;
    EXPECT_EQ(ClientProcess::IsNativeProgram((dir / c.name).string()), c.native) << c.name;
  }
  // What cannot be read is left to the start, which then says why.
  EXPECT_TRUE(ClientProcess::IsNativeProgram((dir / "missing").string()));
}

// The program checked is the program started: a name swapped for another file after the open
// does not change what runs.
TEST(ClientProcess, AProgramStartedFromItsDescriptorIsTheFileThatWasOpened) {
  int argc = 1;
  char name[] = "client_process_test";
  char* argv[] = {name, nullptr};
  const QCoreApplication app(argc, argv);
  const test_support::TempDir temp("client");
  const fs::path& dir = temp.path();
  const fs::path client = dir / "client";
  fs::copy_file("/bin/true", client);
  const int program = open(client.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  ASSERT_TRUE(ClientProcess::IsElf(program));
  fs::remove(client);
  std::ofstream(client) << "#!/bin/sh\ntouch \"" << (dir / "swapped").string() << "\"\nexit 3\n";
  fs::permissions(client, fs::perms::owner_all);
  {
    ClientProcess started({client.string(), "-x"}, false, nullptr, program);
    int status = -1;
    ASSERT_EQ(waitpid(started.pid(), &status, 0), started.pid());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(program);
  EXPECT_FALSE(fs::exists(dir / "swapped"));
}

// A client counts as running until the last process it started has ended; two clients are
// counted apart.
TEST(ClientProcess, AClientEndsWithTheLastProcessItStarted) {
  int argc = 1;
  char name[] = "client_process_test";
  char* argv[] = {name, nullptr};
  const QCoreApplication app(argc, argv);
  const test_support::TempDir temp("client");
  const fs::path client = WriteLeavingClient(temp.path());
  const Releaser releaser{temp.path(), {"a", "b"}};
  std::vector<std::string> ended;
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (const std::string tag : {"a", "b"}) {
    clients.push_back(
        std::make_unique<ClientProcess>(Argv{client.string(), (temp / tag).string()}, false,
                                        [&ended, tag](ClientProcess*) { ended.push_back(tag); }));
  }
  for (const std::string tag : {"a", "b"}) {
    ASSERT_TRUE(RunUntil([&] {
      return fs::exists(temp / (tag + ".first")) && Gone(ReadPid(temp / (tag + ".first"))) &&
             fs::exists(temp / (tag + ".alive"));
    })) << tag;
  }
  // Both first processes are gone; what they left keeps both clients running.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(ended, Argv{});

  std::ofstream(temp / "b.release");
  ASSERT_TRUE(RunUntil([&] { return !ended.empty(); }));
  EXPECT_EQ(ended, Argv{"b"});
  EXPECT_TRUE(fs::exists(temp / "b.gone"));
  EXPECT_FALSE(fs::exists(temp / "a.gone"));

  std::ofstream(temp / "a.release");
  ASSERT_TRUE(RunUntil([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (Argv{"b", "a"}));
  EXPECT_TRUE(fs::exists(temp / "a.gone"));
}

// What could not start says why, as a start without a watcher did; nothing is left running.
TEST(ClientProcess, AFailedStartThrowsTheSystemsReason) {
  int argc = 1;
  char name[] = "client_process_test";
  char* argv[] = {name, nullptr};
  const QCoreApplication app(argc, argv);
  const test_support::TempDir temp("client");
  std::ofstream(temp / "not-executable") << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string program;
    bool search_path;
    int error;
  };
  const Case cases[] = {
      {(temp / "missing").string(), false, ENOENT},
      {"kelm-no-such-runner", true, ENOENT},
      {(temp / "not-executable").string(), false, EACCES},
  };
  for (const Case& c : cases) {
    bool called = false;
    try {
      ClientProcess started({c.program, "-x"}, c.search_path,
                            [&](ClientProcess*) { called = true; });
      ADD_FAILURE() << c.program << " started";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.program << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("run_client"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(called) << c.program;
  }
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a watcher was left behind";
}

// A player who quits the launcher while playing keeps playing; the watcher does not stay behind.
TEST(ClientProcess, TheGameOutlivesTheLauncher) {
  const test_support::TempDir temp("client");
  const fs::path client = WriteLeavingClient(temp.path());
  const Releaser releaser{temp.path(), {"game"}};
  // What the launcher leaves behind comes to this test rather than to init, to be looked at.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    try {
      const ClientProcess started({client.string(), (temp / "game").string()}, false, nullptr);
      std::ofstream(temp / "watcher") << started.pid();
      // The launcher quits once the game is under way: its client gone, what it left running.
      for (int i = 0; i < 3000 && !fs::exists(temp / "game.alive"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const pid_t watcher = ReadPid(temp / "watcher");
  const pid_t game = ReadPid(temp / "game.alive");
  ASSERT_GT(watcher, 0);
  ASSERT_GT(game, 0);
  int watcher_status = -1;
  EXPECT_TRUE(RunUntil([&] { return waitpid(watcher, &watcher_status, WNOHANG) == watcher; }))
      << "the watcher outlived the launcher";
  EXPECT_TRUE(WIFSIGNALED(watcher_status) && WTERMSIG(watcher_status) == SIGKILL) << watcher_status;
  EXPECT_FALSE(Gone(game)) << "the game ended with the launcher";
  std::ofstream(temp / "game.release");
  EXPECT_TRUE(RunUntil([&] { return waitpid(game, nullptr, WNOHANG) == game; }));
  EXPECT_TRUE(fs::exists(temp / "game.gone"));
}

}  // namespace
}  // namespace api
