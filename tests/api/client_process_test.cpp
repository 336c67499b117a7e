#include "api/client_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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
  char tmpl[] = "/tmp/kelm-client-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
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
  fs::remove_all(dir);
}

}  // namespace
}  // namespace api
