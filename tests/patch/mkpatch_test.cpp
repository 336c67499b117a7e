/*
 * Tests the patch-making side end to end. MakeTrees builds an old and a new tree that differ in
 * every way a patch must handle. Either the mkpatch tool or the DiffTrees, WritePatch and
 * VerifyPatch calls turn the two trees into a ZIP archive. That archive is then listed with
 * ZipReader or applied with PatcherImpl. The bsdiff generator is also checked on its own against
 * both the system bspatch and BsdiffApplier. A last group follows execute bits into the zip modes
 * the tool stores, and out of archives that other tools wrote.
 */
#include <gtest/gtest.h>

#include "mkpatch/bsdiff_generator.h"
#include "mkpatch/patch_builder.h"
#include "patch/bsdiff_applier.h"
#include "patch/patcher_impl.h"
#include "patch/zip_reader.h"
#include "patch_test_support.h"

namespace patch_test {
namespace {

// Old and new installation trees covering every kind of change.
void MakeTrees(const fs::path& old_root, const fs::path& new_root) {
  for (const fs::path& r : {old_root, new_root}) fs::create_directories(r);
  const Bytes game = Noise(400000, 21);
  Bytes game_v2 = game;
  // Adding 0x11 to nothing but XOR-ing it into every 4099th byte from offset 1000, then inserting
  // three bytes at 7000, gives game.exe scattered edits plus a shift; the expected listing has it
  // as a bsdiff_crc2 entry.
  for (std::size_t i = 1000; i < 400000; i += 4099) game_v2[i] ^= 0x11;
  game_v2.insert(game_v2.begin() + 7000, {'n', 'e', 'w'});

  fs::create_directories(old_root / "bin");
  fs::create_directories(old_root / "gone/deeper");
  fs::create_directories(old_root / "becomes_file");
  // same_empty exists in both trees, so it must produce no entry at all.
  fs::create_directories(old_root / "same_empty");
  WriteFile(old_root / "bin/game.exe", game);
  // The same size and seed as in the new tree give identical bytes, so unchanged.dll must not
  // appear in the archive.
  WriteFile(old_root / "bin/unchanged.dll", Noise(5000, 22));
  WriteFile(old_root / "gone/deeper/old.txt", "old");
  WriteFile(old_root / "gone/old2.txt", "old2");
  WriteFile(old_root / "becomes_file/inner.txt", "inner");
  // becomes_dir is a file here and a directory in the new tree, while becomes_file goes the other
  // way, so both a delete and an add are needed for each.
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
  // The run must exit 0 with --verify given; the tool's printed output is discarded because only
  // the status is checked.
  ASSERT_EQ(RunCommand(std::string(KELM_MKPATCH) + " --verify " + (dir / "old").string() + " " + (dir / "new").string() +
                " " + archive.string() + " > /dev/null"),
            0);

  patch::ZipReader zip;
  patch::ErrorCode ec;
  ASSERT_EQ(zip.Open(archive.string(), ec), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < zip.count(); ++i) names.push_back(zip.name(i));
  // Expected order: file deletions first, then directory deletions in reverse name order so each
  // child precedes its parent, then new empty directories, then files in name order;
  // unchanged.dll, same_empty and directories implied by files do not appear, and the unrelated
  // rewritten.txt is a whole lzma2_p file rather than a diff.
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
  // Changing the new tree after the archive is written means applying it to old no longer
  // reproduces new, which VerifyPatch must report by relative path.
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
  // Each 997th byte gets 3 added, wrapping past 255 through the cast.
  for (std::size_t i = 0; i < edited.size(); i += 997) edited[i] = static_cast<std::uint8_t>(edited[i] + 3);
  // The rows include empty input on either side, since a zero-length old or new file must still
  // yield a patch that both appliers accept.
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
    // bspatch reads old and writes a separate new file, while BsdiffApplier below rewrites old in
    // place, so the two results are read from different paths.
    ASSERT_EQ(RunCommand("bspatch " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "p").string()), 0);
    EXPECT_EQ(ReadFile(dir / "new"), row.new_data);

    patch::ErrorCode ec;
    const patch::Tag tag = patch::BsdiffApplier::Apply((dir / "old").string(), diff, 0, ec);
    ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
    EXPECT_EQ(ReadFile(dir / "old"), row.new_data);
  }
}

namespace execute_bits {

// Looks at the owner bit only; SetExecutable adds or removes all three execute bits together.
bool Executable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}
void SetExecutable(const fs::path& path, bool executable) {
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  executable ? fs::perm_options::add : fs::perm_options::remove);
}

// Parent directories are created first so cases can be written straight into old/bin and new/bin.
void Put(const fs::path& path, std::string_view text, bool executable) {
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
  SetExecutable(path, executable);
}

// A file of the old tree and what the new tree makes of it; the patched copy must end with the
// new execute bit.
struct Case {
  const char* name;
  const char* old_content;  // nullptr: not in the old tree
  bool old_executable;
  const char* new_content;
  bool new_executable;
};
// The cases cover a file added with and without the bit, the bit alone changing on unchanged
// content, and content changing with the bit kept or dropped.
constexpr Case kCases[] = {
    {"added.exe", nullptr, false, "#!/bin/sh\necho new\n", true},
    {"added.txt", nullptr, false, "plain", false},
    {"gains_x.sh", "#!/bin/sh\n", false, "#!/bin/sh\n", true},
    {"loses_x.sh", "#!/bin/sh\n", true, "#!/bin/sh\n", false},
    {"changed.exe", "#!/bin/sh\necho 1\n", true, "#!/bin/sh\necho 2\n", true},
    {"changed_loses.exe", "#!/bin/sh\necho 1\n", true, "just data now", false},
};

TEST(Mkpatch, ExecuteBitsReachThePatchedTree) {
  TempDir dir;
  for (const Case& c : kCases) {
    if (c.old_content != nullptr) Put(dir / "old/bin" / c.name, c.old_content, c.old_executable);
    Put(dir / "new/bin" / c.name, c.new_content, c.new_executable);
  }
  const fs::path archive = dir / "p.zip";
  mkpatch::WritePatch(archive, mkpatch::DiffTrees(dir / "old", dir / "new"));
  // An empty string from VerifyPatch means no problems were found after applying the archive to
  // the old tree.
  EXPECT_EQ(mkpatch::VerifyPatch(archive, dir / "old", dir / "new"), "");

  // The modes are where other zip tools look for them.
  const std::string listing = (dir / "modes.txt").string();
  // Lists each entry's name, its host system code and the upper 16 bits of external_attr, where
  // Unix zip tools keep st_mode; 3 is the Unix host and 0o100755 a regular file with mode 755.
  ASSERT_EQ(RunCommand("python3 -c 'import sys, zipfile\n"
                       "for i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                       "print(i.filename, i.create_system, oct(i.external_attr >> 16))' " +
                       archive.string() + " > " + listing),
            0);
  const std::string modes = ToString(ReadFile(listing));
  EXPECT_NE(modes.find("bin/added.exe.lzma2_p 3 0o100755"), std::string::npos) << modes;
  EXPECT_NE(modes.find("bin/added.txt.lzma2_p 3 0o100644"), std::string::npos) << modes;
}

// Archives from other writers: python's zipfile records st_mode as zip tools on Unix do; an
// entry made on another host, or one without a mode, leaves the bits as the write left them.
TEST(Patcher, AppliesExecuteBitsRecordedByZipTools) {
  TempDir dir;
  Put(dir / "src/tool", "#!/bin/sh\n", true);
  Put(dir / "src/plain", "data", false);
  Put(dir / "root/kept_x", "old", true);
  const fs::path archive = dir / "p.zip";
  // tool and plain are added from real files, so zipfile records their modes; dos.raw carries mode
  // 755 but host code 0; kept_x.raw comes from a bare ZipInfo and so carries no mode.
  ASSERT_EQ(RunCommand("cd " + (dir / "src").string() +
                       " && python3 -c 'import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
                       "z.write(\"tool\", \"bin/tool.raw\")\n"
                       "z.write(\"plain\", \"bin/plain.raw\")\n"
                       "i = zipfile.ZipInfo(\"bin/dos.raw\"); i.create_system = 0; "
                       "i.external_attr = 0o100755 << 16; z.writestr(i, \"x\")\n"
                       "i = zipfile.ZipInfo(\"kept_x.raw\"); z.writestr(i, \"new\"); "
                       "i.external_attr = 0\n"
                       "z.close()' " +
                       archive.string()),
            0);
  patch::PatcherImpl patcher((dir / "root").string());
  patch::ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(archive.string(), ec), nullptr);
  for (int i = 0; i < patcher.count(); ++i)
    ASSERT_EQ(patcher.TryProcess(i, ec), nullptr) << patcher.name(i) << ": " << ec.message();
  // The mode is applied only from Unix-host entries that record one, so kept_x keeps its earlier
  // execute bit while taking the new content.
  EXPECT_TRUE(Executable(dir / "root/bin/tool"));
  EXPECT_FALSE(Executable(dir / "root/bin/plain"));
  EXPECT_FALSE(Executable(dir / "root/bin/dos"));
  EXPECT_TRUE(Executable(dir / "root/kept_x"));
  EXPECT_EQ(ToString(ReadFile(dir / "root/kept_x")), "new");
}

}  // namespace execute_bits

}  // namespace
}  // namespace patch_test
