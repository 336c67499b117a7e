#include "api/client_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace api {
namespace {

namespace fs = std::filesystem;

using Argv = std::vector<std::string>;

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

}  // namespace
}  // namespace api
