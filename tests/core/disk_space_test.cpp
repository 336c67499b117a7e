/*
 * Tests space accounting for file updates under a game root. StillToAllocate and
 * PeakOfReplacements take pairs of {allocated now, size afterwards} and a block size. SpaceBelow
 * and AllocatedBelow are checked against a real 1 MiB tmpfs mounted inside a temporary directory,
 * and those tests are skipped when the mount fails.
 */
#include "core/disk_space.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4096;

// One table row: the files in processing order and the block size, with both expected results.
struct SpaceCase {
  const char* what;
  std::vector<FileSpace> files;  // {allocated now, size afterwards}
  std::uint64_t block;
  std::uint64_t in_place;  // StillToAllocate
  std::uint64_t replaced;  // PeakOfReplacements
};

TEST(DiskSpace, WhatWritesInPlaceAndWhatReplacementsNeed) {
  // The expected values follow a running level. Each file first adds its new size, rounded up to
  // whole blocks, while the old copy still exists, and then gives back what the old copy had
  // allocated. Last case: 0, then -20480, +12288 to -8192, +32768 to 24576 and back to 16384,
  // +4096 to 20480, +8192 to 28672, then back to 24576, so the peak is 28672. In place, each file
  // needs only max(0, rounded size minus allocated).
  const SpaceCase cases[] = {
      {"nothing to do", {}, kBlock, 0, 0},
      {"a new file rounds up to whole blocks", {{0, 10000}}, kBlock, 12288, 12288},
      {"without a block size nothing is rounded", {{0, 10000}}, 0, 10000, 10000},
      {"a file of the same length: in place free, replaced it coexists with the old one",
       {{12288, 10000}}, kBlock, 0, 12288},
      {"a file partly on disk needs the rest in place", {{4096, 10000}}, kBlock, 8192, 12288},
      {"an empty file takes nothing", {{0, 0}}, kBlock, 0, 0},
      {"a file holding more than it will never counts negative", {{16384, 100}, {0, 4096}}, kBlock,
       4096, 4096},
      {"new files add up", {{0, 4096}, {0, 4096}, {0, 4096}}, kBlock, 12288, 12288},
      {"replacements of equal files need one file at a time",
       {{8192, 8192}, {8192, 8192}, {8192, 8192}}, kBlock, 0, 8192},
      {"a removal first makes room for what follows", {{8192, 0}, {0, 8192}}, kBlock, 8192, 0},
      {"a removal last comes too late", {{0, 8192}, {8192, 0}}, kBlock, 8192, 8192},
      {"shrinking files: the first temporary is the peak", {{8192, 4096}, {8192, 4096}}, kBlock, 0,
       4096},
      {"the peak is where the run stands highest",
       {{20480, 0}, {0, 10000}, {8192, 30000}, {0, 4000}, {4096, 8192}}, kBlock,
       12288 + 24576 + 4096 + 4096, 28672},
  };
  for (const SpaceCase& c : cases) {
    EXPECT_EQ(StillToAllocate(c.files, c.block), c.in_place) << c.what;
    EXPECT_EQ(PeakOfReplacements(c.files, c.block), c.replaced) << c.what;
  }
}

// A small tmpfs inside the game root: its numbers are exact and differ from the root's.
class Volume : public ::testing::Test {
 protected:
  // Without the mount the numbers would be those of the host volume, so the test cannot check
  // exact values and is skipped.
  void SetUp() override {
    fs::create_directories(dir_ / "game");
    if (mount("tmpfs", (dir_ / "game").c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even while the folder is busy, before TempDir removes the directory.
    if (mounted_) umount2((dir_ / "game").c_str(), MNT_DETACH);
  }
  test_support::TempDir dir_{"space"};
  bool mounted_ = false;
};

TEST_F(Volume, FreeSpaceIsThatOfTheNearestExistingFolder) {
  const GameRoot root(dir_.path().string());
  struct statvfs outer {};
  ASSERT_EQ(statvfs(dir_.path().c_str(), &outer), 0);
  struct Row {
    const char* name;
    bool on_tmpfs;
  };
  // Folders that do not exist yet are measured at the nearest existing ancestor. "game/../game/x"
  // resolves back into the tmpfs, while "" and "elsewhere" lie on the volume that holds the
  // temporary directory.
  for (const Row& row : {Row{"game", true}, Row{"game/missing/deeper/file.bin", true},
                         Row{"game/../game/x", true}, Row{"", false}, Row{"elsewhere/file", false}}) {
    VolumeSpace space;
    ASSERT_TRUE(SpaceBelow(root, row.name, space).ok()) << row.name;
    if (row.on_tmpfs) {
      EXPECT_EQ(space.available, 1u << 20) << row.name;
      EXPECT_EQ(space.block, 4096u) << row.name;
    } else {
      EXPECT_EQ(space.block, outer.f_frsize) << row.name;
    }
  }
  VolumeSpace space;
  // A path that leaves the root through ".." is refused, not measured.
  EXPECT_EQ(SpaceBelow(root, "../outside", space).refusal, Refusal::outside);
}

TEST_F(Volume, AllocationFollowsWhatIsWritten) {
  const GameRoot root(dir_.path().string());
  std::ofstream(dir_ / "game/a.bin", std::ios::binary) << std::string(10000, 'x');
  std::ofstream(dir_ / "game/empty", std::ios::binary);
  fs::create_directories(dir_ / "game/folder");
  // 10000 bytes occupy three 4096-byte blocks on the tmpfs, 12288 bytes. Empty files, missing
  // paths and folders count 0.
  EXPECT_EQ(AllocatedBelow(root, "game/a.bin"), 12288u);
  EXPECT_EQ(AllocatedBelow(root, "game/empty"), 0u);
  EXPECT_EQ(AllocatedBelow(root, "game/missing"), 0u);
  EXPECT_EQ(AllocatedBelow(root, "game/folder"), 0u);
  VolumeSpace space;
  ASSERT_TRUE(SpaceBelow(root, "game", space).ok());
  // The tmpfs's free space drops by exactly the blocks a.bin occupies.
  EXPECT_EQ(space.available, (1u << 20) - 12288);
}

}  // namespace
}  // namespace core
