// Process-level pieces of the host: quick-run words, engine switches, the engine log filter, the
// merging of quick-run requests, and the restart.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine_log.h"
#include "core/engine_switches.h"
#include "core/restart.h"
#include "shell/quick_run_watcher.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

constexpr char kChildSwitch[] = "--restart-child=";
constexpr char kParentSwitch[] = "--restart-parent=";

TEST(AsksForQuickRun, AnyTextHoldingQuickRunOrFast) {
  const std::pair<const char*, bool> cases[] = {
      {"--quick-run", true}, {"/fast", true},      {"--quick-run=1", true}, {"breakfast", true},
      {"", false},           {"--Quick-Run", false}, {"--FAST", false},    {"--url=x", false},
  };
  for (const auto& [raw, quick] : cases) EXPECT_EQ(shell::AsksForQuickRun(raw), quick) << raw;
}

TEST(EngineArguments, SwitchesGoBehindTheMarkerAndSingleProcessDisablesTheGpu) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> cases[] = {
      {{}, {"prog", "--webEngineArgs"}},
      {{"--url=x", "/fast"}, {"prog", "--url=x", "/fast", "--webEngineArgs", "--url=x"}},
      {{"--single-process"},
       {"prog", "--single-process", "--webEngineArgs", "--single-process", "--disable-gpu"}},
      {{"--", "--single-process"}, {"prog", "--", "--single-process", "--webEngineArgs"}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(core::EngineArguments("prog", args), expected);
}

TEST(EngineLog, KeepsErrorAndFatalLinesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"[1:2:1212/151000.08:ERROR:net.cc(274)] Cannot do it.\n", true},
      {"[1:2:1212/151000.08:FATAL:net.cc(1)] gone\n", true},
      {"[1:2:1212/151000.08:WARNING:audio.cc(60)] Falling back\n", false},
      {"[1:2:1212/151000.08:INFO:x.cc(1)] text with :ERROR: later\n", false},
      {"js: Uncaught ERROR\n", false},
      {"Sandboxing disabled by user.\n", false},
  };
  for (const auto& [line, error] : cases) EXPECT_EQ(core::EngineLog::IsErrorLine(line), error) << line;
}

TEST(QuickRunWatcher, RequestsBeforeThePageHandledTheLastOneMerge) {
  std::vector<std::function<void()>> pending;
  bool page_exists = true;
  shell::QuickRunWatcher watcher([&](std::function<void()> handled) {
    if (!page_exists) return false;
    pending.push_back(std::move(handled));
    return true;
  });
  watcher.Signal();
  watcher.Signal();
  watcher.Signal();
  EXPECT_EQ(pending.size(), 1u) << "three requests, one notification";
  pending.back()();
  watcher.Signal();
  EXPECT_EQ(pending.size(), 2u) << "the next request after the page handled one";
  pending.back()();
  page_exists = false;
  watcher.Signal();  // nobody to tell: used up
  page_exists = true;
  watcher.Signal();
  EXPECT_EQ(pending.size(), 3u);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForFile(const fs::path& path) {
  return test_support::WaitFor([&] { return fs::exists(path) && !ReadFile(path).empty(); },
                               std::chrono::seconds(5), std::chrono::milliseconds(25));
}

// The test program copied into a folder of its own and started as the "old" process, which
// restarts itself as its very last act.
class RestartTest : public testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "prog";
    fs::copy_file("/proc/self/exe", program_, fs::copy_options::overwrite_existing);
    fs::permissions(program_, fs::perms::owner_all);
  }

  int RunOld(const std::vector<std::string>& extra) {
    std::vector<std::string> args{program_.string(), kParentSwitch + (dir_ / "report").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test_support::TempDir temp_{"restart"};
  fs::path dir_ = temp_.path();
  fs::path program_;
};

TEST_F(RestartTest, TheSameCommandLineStartsAgainFromTheSamePathAfterTheOldProcessIsDone) {
  ASSERT_EQ(RunOld({"request", "a b", "", "--url=launcher://x"}), 0);
  ASSERT_TRUE(WaitForFile(dir_ / "report"));
  // The new process saw the old one finished, its exact arguments, and the program that stands
  // at the path now (the old one was replaced while running, as a self-update does).
  EXPECT_EQ(ReadFile(dir_ / "report"),
            "old done\n" + program_.string() + "\n" + kChildSwitch + (dir_ / "report").string() +
                "|request|a b||--url=launcher://x|\n");
}

TEST_F(RestartTest, NothingStartsWithoutARequest) {
  ASSERT_EQ(RunOld({"no-request"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFile(dir_ / "report"), "");
}

// The "old" process: saves its command line with the parent switch turned into the child one,
// has its program replaced under it, then runs the restart as its last act.
int RunOldProcess(int argc, char** argv) {
  const std::string report = std::string(argv[1]).substr(std::strlen(kParentSwitch));
  std::vector<std::string> args{kChildSwitch + report};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  core::SaveRestartCommandLine(args);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::rename(self, self.string() + ".old");
  fs::copy_file(self.string() + ".old", self);
  fs::permissions(self, fs::perms::owner_all);
  if (args.size() > 1 && args[1] == "request") core::RequestRestart();
  // A descriptor left inheritable (a socket or file the engine opened without close-on-exec)
  // must not reach the new process: it would hold a port or a file of the old one.
  const int held = open((report + ".held").c_str(), O_WRONLY | O_CREAT, 0600);
  std::ofstream(report + ".old") << "old done\n" << held << "\n";
  core::RunRestartCommand();
  return 0;
}

// The restarted process: reports what it was started as.
int RunNewProcess(int argc, char** argv) {
  const std::string report = std::string(argv[1]).substr(std::strlen(kChildSwitch));
  std::string text = ReadFile(report + ".old");
  const int held = std::stoi(text.substr(text.find('\n') + 1));
  text = text.substr(0, text.find('\n') + 1);
  text += fcntl(held, F_GETFD) == -1 ? "" : "inherited a descriptor\n";
  text += fs::read_symlink("/proc/self/exe").string() + "\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "|";
  std::ofstream(report + ".tmp") << text << "\n";
  fs::rename(report + ".tmp", report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with(kParentSwitch)) return RunOldProcess(argc, argv);
  if (argc > 1 && std::string_view(argv[1]).starts_with(kChildSwitch)) return RunNewProcess(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
