/*
 * Tests ReplacingFile, which writes new contents aside and puts them in place of a target only on
 * Commit. The fixture gives each test a fresh folder under /tmp, and Leftovers shows whether a
 * temporary file stayed behind. Open, Write and Commit return an error code that is false on
 * success, hence the ASSERT_FALSE calls.
 */
#include "api/replacing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace api {
namespace {

namespace fs = std::filesystem;

class ReplacingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelm-replacing-XXXXXX";
    // mkdtemp fills in the X's in place, so dir_ copies the name out of tmpl before the buffer
    // goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Names in the folder besides the ones the test made itself.
  std::vector<std::string> Leftovers(std::initializer_list<const char*> known) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(ReplacingFileTest, CommitReplacesTheTargetAndKeepsItsMode) {
  const std::string target = Path("client");
  Put(target, "old contents");
  // A mode other than the default shows whether Commit carries the old file's bits over to the
  // replacement.
  chmod(target.c_str(), 0750);
  {
    ReplacingFile file(target);
    ASSERT_FALSE(file.Open());
    ASSERT_FALSE(file.Write("new"));
    // Until the commit, the old file stands.
    EXPECT_EQ(Get(target), "old contents");
    ASSERT_FALSE(file.Commit());
  }
  EXPECT_EQ(Get(target), "new");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(Leftovers({"client"}).empty());
}

TEST_F(ReplacingFileTest, AnythingButACommitLeavesTheOldFileAndNoTemporary) {
  const std::string target = Path("version.txt");
  Put(target, "1.0");
  {
    ReplacingFile file(target);
    ASSERT_FALSE(file.Open());
    ASSERT_FALSE(file.Write("half of 2."));
  }
  {
    ReplacingFile file(target);
    ASSERT_FALSE(file.Open());
    // After Abandon, Commit reports an error and the target keeps its old contents.
    file.Abandon();
    EXPECT_TRUE(file.Commit());
  }
  EXPECT_EQ(Get(target), "1.0");
  EXPECT_TRUE(Leftovers({"version.txt"}).empty());
}

TEST_F(ReplacingFileTest, FailuresCarryTheSystemErrorAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "a_directory");
  {
    ReplacingFile file(Path("a_directory"));
    ASSERT_FALSE(file.Open());
    const boost::system::error_code error = file.Commit();
    // Open succeeds, but a file cannot take a directory's place, so Commit returns EISDIR in the
    // system category.
    EXPECT_EQ(error.value(), EISDIR);
    EXPECT_STREQ(error.category().name(), "system");
  }
  ReplacingFile missing(Path("no_such_dir/x"));
  EXPECT_EQ(missing.Open().value(), ENOENT);
  EXPECT_TRUE(Leftovers({"a_directory"}).empty());
}

}  // namespace
}  // namespace api
