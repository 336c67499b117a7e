#include "mkpatch/bsdiff_generator.h"
#include "mkpatch/patch_builder.h"
#include "patch/bsdiff_applier.h"
#include "patch/zip_reader.h"
#include "patch_test_support.h"

#include <gtest/gtest.h>

namespace patch_test {
namespace {

// Old and new installation trees covering every kind of change.
void MakeTrees(const fs::path& old_root, const fs::path& new_root) {
  for (const fs::path& r : {old_root, new_root}) fs::create_directories(r);
  const Bytes game = Noise(400000, 21);
  Bytes game_v2 = game;
  for (std::size_t i = 1000; i < 400000; i += 4099) game_v2[i] ^= 0x11;
  game_v2.insert(game_v2.begin() + 7000, {'n', 'e', 'w'});

  fs::create_directories(old_root / "bin");
  fs::create_directories(old_root / "gone/deeper");
  fs::create_directories(old_root / "becomes_file");
  fs::create_directories(old_root / "same_empty");
  WriteFile(old_root / "bin/game.exe", game);
  WriteFile(old_root / "bin/unchanged.dll", Noise(5000, 22));
  WriteFile(old_root / "gone/deeper/old.txt", "old");
  WriteFile(old_root / "gone/old2.txt", "old2");
  WriteFile(old_root / "becomes_file/inner.txt", "inner");
  WriteFile(old_root / "becomes_dir", "was a file");
  WriteFile(old_root / "rewritten.txt", Noise(3000, 23));

  fs::create_directories(new_root / "bin");
  fs::create_directories(new_root / "becomes_dir");
  fs::create_directories(new_root / "new_empty/nested");
  fs::create_directories(new_root / "same_empty");
  fs::create_directories(new_root / "added/deep");
  WriteFile(new_root / "bin/game.exe", game_v2);
  WriteFile(new_root / "bin/unchanged.dll", Noise(5000, 22));
  WriteFile(new_root / "becomes_file", "now a file");
  WriteFile(new_root / "becomes_dir/x.txt", "x");
  WriteFile(new_root / "rewritten.txt", Noise(3000, 24));
  WriteFile(new_root / "added/deep/data.bin", Noise(10000, 25));
  WriteFile(new_root / "added/empty.txt", "");
}

TEST(Mkpatch, ToolWritesAVerifiedPatch) {
  TempDir dir;
  MakeTrees(dir / "old", dir / "new");
  const fs::path archive = dir / "p.zip";
  ASSERT_EQ(RunCommand(std::string(KELM_MKPATCH) + " --verify " + (dir / "old").string() + " " + (dir / "new").string() +
                " " + archive.string() + " > /dev/null"),
            0);

  patch::ZipReader zip;
  patch::ErrorCode ec;
  ASSERT_EQ(zip.Open(archive.string(), ec), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < zip.count(); ++i) names.push_back(zip.name(i));
  const std::vector<std::string> expected = {
      "becomes_dir.delete",  "becomes_file/inner.txt.delete", "gone/deeper/old.txt.delete",
      "gone/old2.txt.delete", "gone/deeper/.delete",          "gone/.delete",
      "becomes_file/.delete",        "new_empty/nested/",             "added/deep/data.bin.lzma2_p",
      "added/empty.txt.lzma2_p", "becomes_dir/x.txt.lzma2_p", "becomes_file.lzma2_p",
      "bin/game.exe.bsdiff_crc2", "rewritten.txt.lzma2_p"};
  EXPECT_EQ(names, expected);
}

TEST(Mkpatch, VerifyNoticesAWrongPatch) {
  TempDir dir;
  MakeTrees(dir / "old", dir / "new");
  const fs::path archive = dir / "p.zip";
  mkpatch::WritePatch(archive, mkpatch::DiffTrees(dir / "old", dir / "new"));
  WriteFile(dir / "new/bin/unchanged.dll", "changed after the patch was made");
  const std::string problems = mkpatch::VerifyPatch(archive, dir / "old", dir / "new");
  EXPECT_NE(problems.find("differs after patching: bin/unchanged.dll"), std::string::npos) << problems;
}

// Pairs of old and new content for the generator, each checked against Debian's bspatch (our
// patches) and our applier.
TEST(Mkpatch, BsdiffOutputAppliesWithBspatchAndOurs) {
  const Bytes base = Noise(100000, 31);
  Bytes shifted = base;
  shifted.erase(shifted.begin() + 100, shifted.begin() + 5000);
  Bytes edited = base;
  for (std::size_t i = 0; i < edited.size(); i += 997) edited[i] = static_cast<std::uint8_t>(edited[i] + 3);
  const struct {
    const char* what;
    Bytes old_data, new_data;
  } rows[] = {
      {"empty to something", {}, ToBytes("something new")},
      {"something to empty", ToBytes("something old"), {}},
      {"both empty", {}, {}},
      {"unrelated", Noise(20000, 32), Noise(25000, 33)},
      {"deletion", base, shifted},
      {"scattered edits", base, edited},
      {"text", ToBytes(std::string(3000, 'a') + "middle" + std::string(3000, 'b')),
       ToBytes(std::string(2900, 'a') + "center" + std::string(3100, 'b'))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    WriteFile(dir / "old", row.old_data);
    const Bytes diff = mkpatch::MakeBsdiff(row.old_data, row.new_data);
    WriteFile(dir / "p", diff);
    ASSERT_EQ(RunCommand("bspatch " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "p").string()), 0);
    EXPECT_EQ(ReadFile(dir / "new"), row.new_data);

    patch::ErrorCode ec;
    const patch::Tag tag = patch::BsdiffApplier::Apply((dir / "old").string(), diff, 0, ec);
    ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
    EXPECT_EQ(ReadFile(dir / "old"), row.new_data);
  }
}

}  // namespace
}  // namespace patch_test
