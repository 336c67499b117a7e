/*
 * Tests PatcherImpl, which applies a patch archive to a game root item by item. The parameterised
 * Items suite writes a one-entry archive beside a fresh Installation and runs TryOpen, then
 * TryProcess(0). It then compares the returned tag, the error value and the change in the root's
 * Snapshot, and checks that the outside directory is untouched. Other tests cover the throwing
 * public calls, replacing a running executable, write failures under a file size limit, and
 * keeping target permissions. The rest cover the space_need estimate on a sized tmpfs and items
 * larger than one read piece.
 */
#include "patch/patcher_impl.h"

#include "patch_test_support.h"
#include "support/wait.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

// posix_spawn is handed environ so the spawned program inherits the test's environment.
extern char** environ;

namespace patch_test {
namespace {

using patch::ErrorCode;
using patch::PatcherImpl;

// A scratch directory with the game root "root" and, beside it, "outside" holding a file that
// no item may reach. "root/out" links to "outside", "root/in" to "root/sub".
class Installation {
 public:
  // The relative target "../outside" resolves from the root, so out points at the sibling
  // directory, while in resolves to root/sub and stays inside.
  Installation() {
    fs::create_directories(root() / "sub");
    fs::create_directories(outside());
    WriteFile(outside() / "secret.txt", "secret");
    WriteFile(root() / "sub" / "kept.txt", "kept");
    fs::create_symlink("../outside", root() / "out");
    fs::create_symlink("sub", root() / "in");
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path outside() const { return dir_ / "outside"; }
  fs::path archive() const { return dir_ / "patch.zip"; }

 private:
  TempDir dir_;
};

struct ItemCase {
  const char* what;
  Entry entry;
  std::function<void(const fs::path& root)> before;  // may be empty
  const char* tag;                                   // nullptr: succeeds
  // Compared with ec.value() only when tag is set; successful cases leave it 0.
  int value;
  std::vector<std::string> changes;  // expected root snapshot minus the initial one ("-x" removed)
};

std::vector<std::string> Changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> out;
  for (const auto& a : after)
    if (std::find(before.begin(), before.end(), a) == before.end()) out.push_back(a);
  for (const auto& b : before)
    if (std::find(after.begin(), after.end(), b) == after.end()) out.push_back("-" + b);
  return out;
}

// gtest calls PrintTo to show a parameter; printing the description alone keeps failure output
// readable.
void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.what; }

class Items : public testing::TestWithParam<ItemCase> {};

TEST_P(Items, ProcessesByKind) {
  const ItemCase& c = GetParam();
  Installation inst;
  if (c.before) c.before(inst.root());
  // The archive lies beside the root, so it never appears in the root snapshot.
  WriteZip(inst.archive(), {c.entry});
  const auto root_before = Snapshot(inst.root());
  const auto outside_before = Snapshot(inst.outside());

  PatcherImpl patcher(inst.root().string());
  ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(inst.archive().string(), ec), nullptr);
  // On failure TryProcess returns a tag and fills ec; a null tag means the item was applied.
  const patch::Tag tag = patcher.TryProcess(0, ec);
  if (c.tag == nullptr) {
    EXPECT_EQ(tag, nullptr) << Describe(tag, ec);
  } else {
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, c.tag);
    EXPECT_EQ(ec.value(), c.value) << ec.message();
  }
  EXPECT_EQ(Changes(root_before, Snapshot(inst.root())), c.changes);
  EXPECT_EQ(Snapshot(inst.outside()), outside_before) << "nothing outside the root changes";
  EXPECT_EQ(patcher.name(0), c.entry.name) << "the name stays as stored";
}

const Bytes kNew = ToBytes("new content\n");
const Bytes kOld = ToBytes("old content\n");
// kOld and kNew are both 12 bytes, so one triple (12, 0, 0) adds the whole diff onto old, with no
// extra bytes and no seek; each diff byte is new minus old modulo 256. The CRC of the new content
// is appended first, then that of the old, and a bsdiff_crc item run on a file already holding
// kNew fails as bsdiff.crc_old.
Bytes Crc2Item() {
  Bytes diff(kOld.size());
  for (std::size_t i = 0; i < kOld.size(); ++i) diff[i] = static_cast<std::uint8_t>(kNew[i] - kOld[i]);
  Bytes item = BsdiffItem({{static_cast<std::int64_t>(kOld.size()), 0, 0}}, diff, {}, static_cast<std::int64_t>(kNew.size()));
  AppendCrc(item, kNew);
  AppendCrc(item, kOld);
  return item;
}
// The lambda keeps the pointer, so name must outlive the test; every caller passes a string
// literal.
auto Old(const char* name) {
  return [name](const fs::path& root) { WriteFile(root / name, kOld); };
}

// Failing cases still list what the patcher leaves: "no extension" and "extension across a
// separator" expect docs/ or data.v2/ to exist, so parent directories are made before the kind is
// rejected, while the corrupt-payload cases expect no change at all, so the old file stays until
// new content is complete. Names come from CaseName, and gtest requires them to stay distinct
// after that conversion.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Items,
    testing::Values(
        ItemCase{"raw", {"a.txt.raw", kNew}, {}, nullptr, 0, {"a.txt=new content\n"}},
        ItemCase{"raw replaces", {"a.txt.raw", kNew}, Old("a.txt"), nullptr, 0, {"a.txt=new content\n", "-a.txt=old content\n"}},
        ItemCase{"raw, deflated entry", {"a.txt.raw", RawDeflate(kNew), 8, static_cast<std::int64_t>(kNew.size())}, {}, nullptr, 0, {"a.txt=new content\n"}},
        ItemCase{"bz2", {"d/b.bin.bz2", Bzip2(kNew)}, {}, nullptr, 0, {"d/", "d/b.bin=new content\n"}},
        ItemCase{"lzma2_p", {"c.bin.lzma2_p", Lzma2Item(kNew)}, {}, nullptr, 0, {"c.bin=new content\n"}},
        ItemCase{"lzma2_p of one byte", {"c.bin.lzma2_p", Bytes{41}}, {}, nullptr, 0, {"c.bin="}},
        ItemCase{"bsdiff_crc2", {"p.bin.bsdiff_crc2", Crc2Item()}, Old("p.bin"), nullptr, 0, {"p.bin=new content\n", "-p.bin=old content\n"}},
        ItemCase{"bsdiff_crc on the new file", {"p.bin.bsdiff_crc", Crc2Item()}, [](const fs::path& r) { WriteFile(r / "p.bin", kNew); },
                 "bsdiff.crc_old", 0, {}},
        ItemCase{"bsdiff on a missing file", {"p.bin.bsdiff", Crc2Item()}, {}, "old.read", ENOENT, {}},
        ItemCase{"backslashes", {"back\\slash\\f.raw", kNew}, {}, nullptr, 0, {"back/", "back/slash/", "back/slash/f=new content\n"}},
        ItemCase{"directory", {"dir/sub/", {}}, {}, nullptr, 0, {"dir/", "dir/sub/"}},
        ItemCase{"directory again", {"dir/sub/", {}}, [](const fs::path& r) { fs::create_directories(r / "dir/sub"); }, nullptr, 0, {}},
        ItemCase{"file delete", {"sub/kept.txt.delete", {}}, {}, nullptr, 0, {"-sub/kept.txt=kept"}},
        ItemCase{"file delete, missing", {"a.txt.delete", {}}, {}, "file.delete", ENOENT, {}},
        ItemCase{"directory delete", {"e/.delete", {}}, [](const fs::path& r) { fs::create_directory(r / "e"); }, nullptr, 0, {"-e/"}},
        ItemCase{"directory delete, not empty", {"sub/.delete", {}}, {}, "dir.delete", ENOTEMPTY, {}},
        ItemCase{"empty name", {"", kNew}, {}, "name.empty", 0, {}},
        ItemCase{"no extension", {"docs/readme", kNew}, {}, "patch.ext", 0, {"docs/"}},
        ItemCase{"extension case matters", {"Game.EXE.RAW", kNew}, {}, "patch.ext", 0, {}},
        ItemCase{"dot in a directory name", {"data.v2/file.raw", kNew}, {}, nullptr, 0, {"data.v2/", "data.v2/file=new content\n"}},
        ItemCase{"extension across a separator", {"data.v2/file", kNew}, {}, "patch.ext", 0, {"data.v2/"}},
        ItemCase{"method 9", {"m.raw", kNew, 9}, {}, "zip.method", 0, {}},
        ItemCase{"corrupt bz2 keeps the old file", {"a.txt.bz2", ToBytes("BZh9 not really")}, Old("a.txt"), "unpack", -4, {}},
        ItemCase{"corrupt lzma2_p keeps the old file", {"a.txt.lzma2_p", Bytes{16, 0x02, 0, 0, 'x', 0}}, Old("a.txt"), "lzma2.BadStream", 0, {}},
        ItemCase{"lzma2_p property 41 keeps the old file", {"a.txt.lzma2_p", Bytes{41, 0}}, Old("a.txt"), "lzma2.unexpected_exception", 0, {}},
        ItemCase{"lzma2_p without end marker", {"a.txt.lzma2_p", [] { Bytes b = Lzma2Item(kNew); b.pop_back(); return b; }()}, {}, "lzma.incomplete", 0, {}},
        ItemCase{"a file where a directory should be", {"sub/kept.txt/x.raw", kNew}, {}, "file.open", ENOTDIR, {}},
        ItemCase{"a file on the directory path", {"sub/kept.txt/x/y.raw", kNew}, {}, "dir.create", ENOTDIR, {}},
        ItemCase{"a directory in the file's place", {"sub.raw", kNew}, {}, "file.rename", EISDIR, {}},
        ItemCase{"directory through a link inside the root", {"in/n.raw", kNew}, {}, nullptr, 0, {"sub/n=new content\n"}},
        // Names that try to leave the game root touch nothing.
        ItemCase{"absolute", {"/x.raw", kNew}, {}, "name.absolute", 0, {}},
        ItemCase{"absolute with backslash", {"\\tmp\\x.raw", kNew}, {}, "name.absolute", 0, {}},
        ItemCase{"dot-dot", {"../outside/secret.txt.raw", kNew}, {}, "name.outside", 0, {}},
        ItemCase{"dot-dot deeper", {"sub/../../outside/x.raw", kNew}, {}, "name.outside", 0, {}},
        ItemCase{"dot-dot with backslashes", {"sub\\..\\..\\x.raw", kNew}, {}, "name.outside", 0, {}},
        ItemCase{"dot-dot delete", {"../outside/secret.txt.delete", {}}, {}, "name.outside", 0, {}},
        ItemCase{"dot-dot directory delete", {"sub/../../outside/.delete", {}}, {}, "name.outside", 0, {}},
        ItemCase{"dot-dot directory", {"../made/", {}}, {}, "name.outside", 0, {}},
        ItemCase{"base folds onto the root", {"sub/...raw", kNew}, {}, "name.outside", 0, {}},
        ItemCase{"through a link", {"out/secret.txt.raw", kNew}, {}, "name.symlink", 0, {}},
        ItemCase{"through a link, delete", {"out/secret.txt.delete", {}}, {}, "name.symlink", 0, {}},
        ItemCase{"through a link, new directory", {"out/newdir/", {}}, {}, "name.symlink", 0, {}},
        ItemCase{"through a link, bsdiff", {"out/secret.txt.bsdiff", Crc2Item()}, {}, "name.symlink", 0, {}},
        ItemCase{"onto a link", {"out.raw", kNew}, {}, "name.symlink", 0, {}},
        ItemCase{"dot-dot inside stays inside", {"sub/../top.raw", kNew}, {}, nullptr, 0, {"top=new content\n"}}),
    [](const testing::TestParamInfo<ItemCase>& info) { return CaseName(info.param.what); });

// Failures surface as system_error whose message starts with the tag; without an OS error the code
// is value 0 in system_category.
TEST(Patcher, PublicOperationsThrow) {
  Installation inst;
  WriteZip(inst.archive(), {{"bin/game.exe.bsdiff_crc2", {}}, {"x.unknown", {}}});
  PatcherImpl patcher(inst.root().string());
  // Calling process before open is a usage error, reported as logic_error rather than an item
  // failure.
  EXPECT_THROW(patcher.process(0), std::logic_error);
  ASSERT_EQ(patcher.open(inst.archive().string()), 2);
  EXPECT_EQ(patcher.count(), 2);
  EXPECT_EQ(patcher.name(0), "bin/game.exe.bsdiff_crc2");
  // Both -1 and count() lie outside the entries, for name and for process alike.
  for (int bad : {-1, 2}) {
    EXPECT_THROW((void)patcher.name(bad), std::out_of_range);
    EXPECT_THROW(patcher.process(bad), std::out_of_range);
  }
  try {
    patcher.process(1);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("patch.ext", 0), 0u) << e.what();
    EXPECT_EQ(e.code(), ErrorCode(0, std::system_category()));
  }
  EXPECT_EQ(patcher.name(1), "x.unknown") << "the patcher stays open after a failing item";
}

TEST(Patcher, OpenOfAMissingFileThrowsZipOpen) {
  Installation inst;
  PatcherImpl patcher(inst.root().string());
  try {
    patcher.open((inst.root() / "none.zip").string());
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("zip.open", 0), 0u) << e.what();
    // The failed open of a missing archive carries the OS error, here ENOENT.
    EXPECT_EQ(e.code(), ErrorCode(ENOENT, std::system_category()));
  }
}

// A running program cannot be opened for writing on Linux (ETXTBSY); the new file takes its
// name while the old one runs on.
TEST(Patcher, ReplacesARunningProgram) {
  Installation inst;
  const fs::path program = inst.root() / "runner";
  // A copy of sleep gives a program whose file lives inside the root and can be kept running.
  fs::copy_file("/bin/sleep", program);
  pid_t pid = 0;
  char arg0[] = "runner", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The kernel maps the file as the running image once the program has started.
  const std::string image = "/proc/" + std::to_string(pid) + "/exe";
  // Waiting until /proc/<pid>/exe names the copy ensures the exec has happened, so the file is
  // busy when the patch runs; the wait gives up after five seconds.
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        std::error_code ec;
        return fs::read_symlink(image, ec) == program;
      },
      std::chrono::seconds(5)));
  WriteZip(inst.archive(), {{"runner.raw", kNew}});
  PatcherImpl patcher(inst.root().string());
  ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(inst.archive().string(), ec), nullptr);
  const patch::Tag tag = patcher.TryProcess(0, ec);
  // The child is killed and reaped before the assertions, so a failing ASSERT cannot return early
  // and leave it running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
  EXPECT_EQ(ReadFile(program), kNew);
}

// Writes that fail (here: past the file size limit, EFBIG) report the kind's write tag and leave
// the old file and no temporary file behind.
TEST(Patcher, WriteFailuresKeepTheOldFile) {
  Installation inst;
  // big is 300000 bytes, three times the 100000-byte limit set below, so each kind's output
  // overruns it.
  const Bytes big = Noise(300000, 8);
  // The triple (0, 300000, 0) takes no bytes from old: the whole new file comes from the extra
  // block.
  Bytes diff_item = BsdiffItem({{0, static_cast<std::int64_t>(big.size()), 0}}, {}, big,
                               static_cast<std::int64_t>(big.size()));
  WriteZip(inst.archive(), {{"a.bin.raw", big}, {"a.bin.bz2", Bzip2(big)}, {"a.bin.lzma2_p", Lzma2Item(big)},
                            {"a.bin.bsdiff", diff_item}});
  WriteFile(inst.root() / "a.bin", kOld);
  const auto before = Snapshot(inst.root());
  PatcherImpl patcher(inst.root().string());
  ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(inst.archive().string(), ec), nullptr);

  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would otherwise end the process when a write crosses the limit; with it ignored, the
  // write fails with EFBIG instead.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100000;
  // Only the soft limit is lowered, so the saved limits can be restored below.
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<std::string> tags;
  std::vector<int> values;
  for (int i = 0; i < 4; ++i) {
    const patch::Tag tag = patcher.TryProcess(i, ec);
    tags.push_back(tag ? tag : "ok");
    values.push_back(ec.value());
  }
  // Limits and handler are restored before any assertion, so gtest's output and later tests run
  // without the cap.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  // The raw, bz2 and lzma2_p items report file.write, while the bsdiff item reports new.write.
  EXPECT_EQ(tags, (std::vector<std::string>{"file.write", "file.write", "file.write", "new.write"}));
  EXPECT_EQ(values, (std::vector<int>{EFBIG, EFBIG, EFBIG, EFBIG}));
  // An unchanged snapshot shows both that a.bin kept its old content and that no temporary file
  // was left.
  EXPECT_EQ(Snapshot(inst.root()), before);
}

// A replaced file keeps its permission bits, group write included (0775 is narrowed by the
// usual umask when nothing puts the bits back).
TEST(Patcher, OutputsKeepTheTargetsPermissions) {
  Installation inst;
  WriteZip(inst.archive(), {{"a.bin.raw", kNew}, {"b.bin.bz2", Bzip2(kNew)},
                            {"c.bin.lzma2_p", Lzma2Item(kNew)}, {"d.bin.bsdiff_crc2", Crc2Item()}});
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    WriteFile(inst.root() / name, kOld);
    fs::permissions(inst.root() / name, static_cast<fs::perms>(0775));
  }
  PatcherImpl patcher(inst.root().string());
  ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(inst.archive().string(), ec), nullptr);
  for (int i = 0; i < 4; ++i) {
    const patch::Tag tag = patcher.TryProcess(i, ec);
    ASSERT_EQ(tag, nullptr) << i << " " << Describe(tag, ec);
  }
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    EXPECT_EQ(ReadFile(inst.root() / name), kNew) << name;
    EXPECT_EQ(fs::status(inst.root() / name).permissions(), static_cast<fs::perms>(0775)) << name;
  }
}

// The space a patch needs, checked on a tmpfs game root of a known size: the items need the
// computed peak and not a block less. The archive lies outside the small file system.
class SpaceNeed : public testing::Test {
 protected:
  // Space is counted in 4096-byte blocks, the unit of the expected peak below.
  static constexpr std::uint64_t kBlock = 4096;

  // Mounts a fresh 1 MiB tmpfs as the root with the old files and writes the archive; false
  // where mounting is not allowed.
  bool Mount() {
    fs::create_directories(root());
    // mount fails without the needed privilege; the callers skip the test in that case.
    if (mount("tmpfs", root().c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounted_ = true;
    WriteFile(root() / "gone.bin", Noise(20000, 1));  // 5 blocks
    WriteFile(root() / "b.bin", Noise(5000, 2));      // 2 blocks
    WriteFile(root() / "d.bin", kOld);                 // 1 block
    const Bytes extra = Noise(50000, 3);
    WriteZip(archive(), {
        {"gone.bin.delete", {}},                                            // frees 5 blocks
        {"dir/", {}},
        {"a.bin.raw", Noise(10000, 4)},                                     // 3 blocks
        {"a2.bin.raw", RawDeflate(Noise(7000, 5)), 8, 7000},                // 2 blocks
        {"b.bin.bz2", Bzip2(Noise(30000, 6))},                              // 8 blocks, frees 2
        {"c.bin.lzma2_p", Lzma2Item(Noise(4000, 7))},                       // 1 block
        {"d.bin.bsdiff", BsdiffItem({{0, 50000, 0}}, {}, extra, 50000)},  // 13 blocks, frees 1
        {"e.txt", ToBytes("no such kind")},
        {"missing.bin.delete", {}},
    });
    return true;
  }
  void Unmount() {
    // MNT_DETACH detaches the mount even while something still uses it.
    if (mounted_) umount2(root().c_str(), MNT_DETACH);
    mounted_ = false;
  }
  void TearDown() override { Unmount(); }
  fs::path root() const { return dir_ / "root"; }
  fs::path archive() const { return dir_ / "patch.zip"; }
  std::uint64_t Available() const {
    struct statvfs vfs {};
    EXPECT_EQ(statvfs(root().c_str(), &vfs), 0);
    // f_bavail counts blocks of f_frsize bytes, so the product is the free space in bytes.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  // Shrinks the tmpfs so that exactly `free` bytes stay available.
  void LeaveFree(std::uint64_t free) {
    // Example: with 32768 bytes in use and 81920 wanted free, the tmpfs is remounted at size
    // 114688.
    const std::uint64_t used = (1u << 20) - Available();
    const std::string options = "size=" + std::to_string(used + free);
    ASSERT_EQ(mount("tmpfs", root().c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0)
        << std::strerror(errno);
    // The check fails the test if the remount did not leave exactly the requested space.
    ASSERT_EQ(Available(), free);
  }

  TempDir dir_;
  bool mounted_ = false;
};

TEST_F(SpaceNeed, IsThePeakOfTheRunAndEnoughForIt) {
  // Blocks over the run: -5, +3, +2, then b's 8 beside its 2 (peak 8, then +6), +1 (7), then
  // d's 13 beside its 1: 20 blocks at the peak.
  const std::uint64_t peak = 20 * kBlock;
  // Two runs: exactly the peak free, which must suffice, then one block less, which must fail;
  // each run mounts a fresh tmpfs because the first run changes the files.
  for (const std::int64_t slack : {std::int64_t{0}, -std::int64_t{kBlock}}) {
    if (!Mount()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    PatcherImpl patcher(root().string());
    // All nine entries count, including the two that fail for reasons other than space.
    ASSERT_EQ(patcher.open(archive().string()), 9);
    EXPECT_EQ(patcher.space_need(), peak);
    LeaveFree(peak + slack);
    const auto before = Snapshot(root());
    std::vector<std::string> tags;
    for (int i = 0; i < patcher.count(); ++i) {
      ErrorCode ec;
      const patch::Tag tag = patcher.TryProcess(i, ec);
      // Only ENOSPC failures are collected; e.txt (no kind) and missing.bin.delete fail in every
      // run for other reasons.
      if (tag && ec.value() == ENOSPC) tags.push_back(tag);
    }
    if (slack == 0) {
      EXPECT_EQ(tags, std::vector<std::string>{}) << "enough space";
      // A 50000-byte d.bin shows the last replacement, the one at the peak, went through.
      EXPECT_EQ(ReadFile(root() / "d.bin").size(), 50000u);
    } else {
      // The run stops short at the last replacement, which leaves the old file.
      EXPECT_EQ(tags, std::vector<std::string>{"new.write"}) << "one block short";
      EXPECT_EQ(ReadFile(root() / "d.bin"), kOld);
    }
    Unmount();
  }
}

TEST_F(SpaceNeed, ItemsThatWouldFailAddNothing) {
  if (!Mount()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  // Replaces the archive Mount wrote; of these only v.bin.raw, 100 bytes, counts, so the need is a
  // single block.
  WriteZip(archive(), {{"x.bin.bz2", ToBytes("not bzip2")}, {"y.bin.lzma2_p", Bytes{41, 0, 0}},
                       {"z.bin.bsdiff", ToBytes("short")}, {"w", ToBytes("none")},
                       {"v.bin.raw", Noise(100, 9)}});
  PatcherImpl patcher(root().string());
  ASSERT_EQ(patcher.open(archive().string()), 5);
  EXPECT_EQ(patcher.space_need(), kBlock);
}

TEST(Patcher, StoredItemsStreamFromTheArchive) {
  Installation inst;
  // Three MiB, so each kind must handle input arriving in several pieces.
  const Bytes big = Noise(3 << 20, 5);  // larger than one read piece
  WriteZip(inst.archive(), {{"big.bin.raw", big}, {"big2.bin.lzma2_p", Lzma2Item(big)}, {"big3.bin.bz2", Bzip2(big)}});
  PatcherImpl patcher(inst.root().string());
  ErrorCode ec;
  ASSERT_EQ(patcher.TryOpen(inst.archive().string(), ec), nullptr);
  for (int i = 0; i < 3; ++i) {
    const patch::Tag tag = patcher.TryProcess(i, ec);
    ASSERT_EQ(tag, nullptr) << i << " " << Describe(tag, ec);
  }
  EXPECT_EQ(ReadFile(inst.root() / "big.bin"), big);
  EXPECT_EQ(ReadFile(inst.root() / "big2.bin"), big);
  EXPECT_EQ(ReadFile(inst.root() / "big3.bin"), big);
}

}  // namespace
}  // namespace patch_test
