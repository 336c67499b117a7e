#include "core/safe_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class SafeWriterTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Names in the folder besides the ones the test made itself.
  std::vector<std::string> Leftovers(std::initializer_list<std::string> known) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
    }
    return names;
  }
  Outcome Open(SafeWriter& file, const std::string& name) const {
    return file.Open(GameRoot(dir_.string()), name, {});
  }

  test_support::TempDir temp_{"replacing"};
  fs::path dir_ = temp_.path();
};

TEST_F(SafeWriterTest, CommitReplacesTheTargetAndKeepsItsMode) {
  // 0775 and 0750: group and others' bits are kept too, whatever the umask says.
  for (const mode_t mode : {mode_t{0750}, mode_t{0775}}) {
    SCOPED_TRACE(mode);
    const std::string target = Path("client");
    Put(target, "old contents");
    chmod(target.c_str(), mode);
    {
      SafeWriter file;
      ASSERT_TRUE(Open(file, "client").ok());
      ASSERT_EQ(file.Write("new", 3), 0);
      // Until the commit, the old file stands.
      EXPECT_EQ(Get(target), "old contents");
      ASSERT_EQ(file.Commit(), 0);
    }
    EXPECT_EQ(Get(target), "new");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(Leftovers({"client"}).empty());
  }
}

TEST_F(SafeWriterTest, AnythingButACommitLeavesTheOldFileAndNoTemporary) {
  const std::string target = Path("version.txt");
  Put(target, "1.0");
  {
    SafeWriter file;
    ASSERT_TRUE(Open(file, "version.txt").ok());
    ASSERT_EQ(file.Write("half of 2.", 10), 0);
  }
  {
    SafeWriter file;
    ASSERT_TRUE(Open(file, "version.txt").ok());
    file.Abandon();
    EXPECT_EQ(file.Commit(), EBADF);
  }
  EXPECT_EQ(Get(target), "1.0");
  EXPECT_TRUE(Leftovers({"version.txt"}).empty());
}

TEST_F(SafeWriterTest, FailuresCarryTheSystemErrorAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "a_directory");
  {
    SafeWriter file;
    ASSERT_TRUE(Open(file, "a_directory").ok());
    EXPECT_EQ(file.Commit(), EISDIR);
  }
  SafeWriter missing;
  EXPECT_EQ(Open(missing, "no_such_dir/x").error, ENOENT);
  EXPECT_TRUE(Leftovers({"a_directory"}).empty());
}

// The data must be on disk before the new name is, and the new name must be on disk before the
// commit counts: the file is synced while the old contents still stand under the target's name,
// the folder after the rename; a sync of the file that fails stops the commit.
TEST_F(SafeWriterTest, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  static std::string target;
  static std::vector<std::string> seen;  // what each sync was for, and the target's contents then
  target = Path("game.cfg");
  seen.clear();
  Put(target, "old");
  const auto recording = +[](int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    seen.push_back(std::string(S_ISDIR(st.st_mode) ? "folder" : "file") + ":" + Get(target));
    return fsync(fd);
  };
  {
    SafeWriter file(recording);
    ASSERT_TRUE(Open(file, "game.cfg").ok());
    ASSERT_EQ(file.Write("new", 3), 0);
    ASSERT_EQ(file.Commit(), 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"file:old", "folder:new"}));
  EXPECT_EQ(Get(target), "new");

  const auto failing = +[](int) {
    errno = EIO;
    return -1;
  };
  {
    SafeWriter file(failing);
    ASSERT_TRUE(Open(file, "game.cfg").ok());
    ASSERT_EQ(file.Write("newer", 5), 0);
    EXPECT_EQ(file.Commit(), EIO);
  }
  EXPECT_EQ(Get(target), "new");
  EXPECT_TRUE(Leftovers({"game.cfg"}).empty()) << "no temporary file after a failed commit";
}

// The temporary name is short whatever the target's: a name of 250 bytes, within the system's
// limit of 255, is written and replaced.
TEST_F(SafeWriterTest, ANameNearTheLengthLimitIsWritten) {
  const std::string name(250, 'n');
  Put(Path(name), "old");
  SafeWriter file;
  ASSERT_TRUE(Open(file, name).ok());
  ASSERT_EQ(file.Write("new", 3), 0);
  ASSERT_EQ(file.Commit(), 0);
  EXPECT_EQ(Get(Path(name)), "new");
}

// A temporary name planted as a link is never written through.
TEST_F(SafeWriterTest, NeverWritesThroughALinkAtTheTemporaryName) {
  fs::create_directory(dir_ / "elsewhere");
  SafeWriter probe;
  ASSERT_TRUE(Open(probe, "x").ok());
  const std::string used = probe.temp_name();
  probe.Abandon();
  ASSERT_FALSE(used.empty());
  // Every name the writer might take next, as links to a file outside.
  const std::string outside = Path("elsewhere/victim");
  Put(outside, "victim");
  const std::string prefix = used.substr(0, used.rfind('-') + 1);
  const int next = std::stoi(used.substr(prefix.size()));
  for (int n = next + 1; n < next + 10; ++n)
    fs::create_symlink(outside, dir_ / (prefix + std::to_string(n) + ".part"));
  SafeWriter file;
  ASSERT_TRUE(Open(file, "x").ok());
  ASSERT_EQ(file.Write("data", 4), 0);
  ASSERT_EQ(file.Commit(), 0);
  EXPECT_EQ(Get(outside), "victim");
  EXPECT_EQ(Get(Path("x")), "data");
}

// A run killed in the middle of a write leaves its temporary file; the next start removes it, and
// only it: a living writer's file, other names and link targets stay.
TEST_F(SafeWriterTest, StaleTemporariesOfEndedWritersAreRemoved) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);  // an id that no process has now
  const std::string dead = ".~" + std::to_string(child) + "-3.part";
  const std::string alive = ".~" + std::to_string(getppid()) + "-1.part";
  fs::create_directories(dir_ / "Ember Hollow/assets");
  fs::create_directories(dir_ / "outside");
  Put(Path("Ember Hollow/assets/" + dead), "half");
  Put(Path(dead), "half");
  Put(Path("Ember Hollow/" + alive), "busy");
  Put(Path("Ember Hollow/assets/world.bin.part"), "mine");
  Put(Path("outside/" + dead), "elsewhere");
  fs::create_directories(dir_ / "root");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/linked");
  fs::rename(dir_ / "Ember Hollow", dir_ / "root/Ember Hollow");
  fs::rename(Path(dead), dir_ / "root" / dead);

  EXPECT_EQ(RemoveStaleTemporaries(Path("root")), 2);
  EXPECT_FALSE(fs::exists(dir_ / "root/Ember Hollow/assets" / dead));
  EXPECT_FALSE(fs::exists(dir_ / "root" / dead));
  EXPECT_TRUE(fs::exists(dir_ / "root/Ember Hollow" / alive));
  EXPECT_TRUE(fs::exists(dir_ / "root/Ember Hollow/assets/world.bin.part"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / dead));
  EXPECT_EQ(RemoveStaleTemporaries(Path("missing")), 0);
}

}  // namespace
}  // namespace core
