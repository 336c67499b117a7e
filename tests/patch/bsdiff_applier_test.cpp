/*
 * Tests BsdiffApplier::Apply, which rewrites a file from a bsdiff item. The item is a "BSDIFF40"
 * header holding the control length, the diff length and the new size N, followed by bzip2 streams
 * for control, diff and extra. Apply returns nullptr on success, or a tag naming the step that
 * failed, and sets an error code for system and bzip2 failures. Each case writes the old bytes
 * into a fresh temporary folder, applies the item, and then checks the contents, the tag and the
 * code. It also checks that the target is the only file left in the folder, and that a failure
 * leaves the old bytes in place.
 */
#include "patch/bsdiff_applier.h"

#include "patch/bzip2_error_category.h"
#include "patch_test_support.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace patch_test {
namespace {

using patch::BsdiffApplier;
using patch::ErrorCode;

// The result of one ApplyTo call, recorded after Apply returns.
struct Outcome {
  patch::Tag tag;
  ErrorCode ec;
  Bytes target;             // what the target holds afterwards
  std::size_t files_after;  // in the target's directory: no temporary file is left behind
};

// ec starts as NoError so a success that leaves it alone can be compared. A files_after of 1 means
// only target.bin is left, with no temporary file beside it.
Outcome ApplyTo(const Bytes& old, const Bytes& item, int mode) {
  TempDir dir;
  const fs::path target = dir / "target.bin";
  WriteFile(target, old);
  Outcome o{};
  o.ec = patch::NoError();
  o.tag = BsdiffApplier::Apply(target.string(), item, mode, o.ec);
  o.target = ReadFile(target);
  o.files_after = static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  return o;
}

// Debian's bsdiff as the reference generator: its patches apply with ours.
TEST(BsdiffApplier, AppliesPatchesOfTheBsdiffTool) {
  TempDir dir;
  // Deleting 4000 bytes, flipping 100 bytes with XOR and inserting 7000 bytes gives the tool
  // changes to encode as both diff and extra data.
  const Bytes old = Noise(150000, 11);
  Bytes now = old;
  now.erase(now.begin() + 5000, now.begin() + 9000);
  for (std::size_t i = 20000; i < 20100; ++i) now[i] ^= 0x5A;
  const Bytes tail = Noise(7000, 12);
  now.insert(now.begin() + 60000, tail.begin(), tail.end());
  WriteFile(dir / "old", old);
  WriteFile(dir / "new", now);
  // Needs the bsdiff command on the PATH; a nonzero exit fails the test before applying.
  ASSERT_EQ(RunCommand("bsdiff " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "p").string()), 0);
  const Bytes item = ReadFile(dir / "p");
  const Outcome o = ApplyTo(old, item, 0);
  ASSERT_EQ(o.tag, nullptr) << Describe(o.tag, o.ec);
  EXPECT_EQ(o.target, now);
}

TEST(BsdiffApplier, ModesAndTheirChecks) {
  const Bytes old = ToBytes("the old content of the file, version one");
  const Bytes now = ToBytes("the new content of the file, version two!");
  // x = whole length against old bytes, then the rest from extra.
  Bytes diff(old.size());
  // Diff bytes are new minus old, wrapping modulo 256, so adding them back to old gives the first
  // 40 bytes of new. Extra then supplies the 41st byte, "!", through the single triple {40, 1, 0}.
  for (std::size_t i = 0; i < old.size(); ++i) diff[i] = static_cast<std::uint8_t>(now[i] - old[i]);
  const Bytes extra(now.begin() + static_cast<long>(old.size()), now.end());
  const Bytes plain = BsdiffItem({{static_cast<std::int64_t>(old.size()), static_cast<std::int64_t>(extra.size()), 0}},
                                 diff, extra, static_cast<std::int64_t>(now.size()));
  // Appends a CRC trailer for each given byte string, in the order given, after the encoded item.
  auto with = [&](std::initializer_list<Bytes> crcs) {
    Bytes item = plain;
    for (const Bytes& b : crcs) AppendCrc(item, b);
    return item;
  };
  const struct {
    const char* what;
    Bytes start;
    Bytes item;
    int mode;
    const char* tag;
  } rows[] = {
      {"mode 0", old, plain, 0, nullptr},
      {"mode 0 ignores a trailer", old, with({ToBytes("x"), ToBytes("y")}), 0, nullptr},
      {"mode 1, old CRC good", old, with({old}), 1, nullptr},
      {"mode 1, old CRC bad", old, with({now}), 1, "bsdiff.crc_old"},
      {"mode 2, both CRCs good", old, with({now, old}), 2, nullptr},
      {"mode 2, new CRC bad", old, with({old, old}), 2, "bsdiff.crc_new"},
      {"mode 2 on a file already new", now, with({now, old}), 2, "bsdiff.crc_old"},
  };
  // From the rows: mode 1 reads one trailer, the old file's CRC. Mode 2 reads the new file's CRC
  // first and then the old file's. A target that already holds the new bytes fails the old check,
  // so it is not patched a second time.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome o = ApplyTo(row.start, row.item, row.mode);
    if (row.tag == nullptr) {
      ASSERT_EQ(o.tag, nullptr) << Describe(o.tag, o.ec);
      EXPECT_EQ(ToString(o.target), ToString(now));
    } else {
      ASSERT_NE(o.tag, nullptr);
      EXPECT_STREQ(o.tag, row.tag);
      // A CRC mismatch is reported by its tag alone, and the error code stays zero.
      EXPECT_EQ(o.ec.value(), 0);
      EXPECT_EQ(ToString(o.target), ToString(row.start)) << "a failing item leaves the file";
    }
    EXPECT_EQ(o.files_after, 1u);
  }
}

// Builds the 32-byte header with no streams after it. Each value is the magnitude in 8
// little-endian bytes, with the sign in the top bit of the last byte: -3 gives 03 00 00 00 00 00
// 00 80.
Bytes Header(std::int64_t c, std::int64_t d, std::int64_t n) {
  Bytes item = ToBytes("BSDIFF40");
  for (std::int64_t v : {c, d, n}) {
    const std::uint64_t m = static_cast<std::uint64_t>(v < 0 ? -v : v);
    for (int i = 0; i < 8; ++i) item.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
    if (v < 0) item.back() |= 0x80;
  }
  return item;
}

// Triples are {x, y, z}: add x diff bytes to old bytes, copy y extra bytes, then move the old
// position by z. For {2,0,-4} then {4,0,0}, "ab" plus 1 gives "bc" and the old position becomes
// -2. The next run gets only the diff bytes at positions -2 and -1, then "bc" again.
TEST(BsdiffApplier, ControlStreamCases) {
  const Bytes old = ToBytes("abcdef");
  const Bytes zeros(6, 0);
  const struct {
    const char* what;
    Bytes item;
    const char* tag;  // nullptr: success with `result`
    std::string result;
    ErrorCode ec;
  } rows[] = {
      {"N = 0: empty, no triple read", BsdiffItem({}, {}, {}, 0), nullptr, "", patch::NoError()},
      {"x = 0 and y = 0 read nothing", BsdiffItem({{0, 0, 2}, {3, 0, 0}}, zeros, {}, 3), nullptr, "cde", patch::NoError()},
      {"negative z moves back", BsdiffItem({{3, 0, -3}, {3, 0, 0}}, zeros, {}, 6), nullptr, "abcabc", patch::NoError()},
      {"old positions outside contribute nothing", BsdiffItem({{2, 0, -4}, {4, 0, 0}}, ToBytes("\1\1\1\1\1\1"), {}, 6),
       nullptr, "bc\1\1bc", patch::NoError()},
      {"extra bytes", BsdiffItem({{1, 2, 0}}, Bytes{0}, ToBytes("XY"), 3), nullptr, "aXY", patch::NoError()},
      {"negative x", BsdiffItem({{-1, 0, 0}}, {}, {}, 3), "bsdiff.ctrl.diff", "", patch::NoError()},
      {"x past N", BsdiffItem({{4, 0, 0}}, Bytes(4, 0), {}, 3), "bsdiff.ctrl.diff", "", patch::NoError()},
      {"negative y", BsdiffItem({{0, -2, 0}}, {}, {}, 3), "bsdiff.ctrl.extra", "", patch::NoError()},
      {"y past N", BsdiffItem({{1, 3, 0}}, Bytes{0}, ToBytes("XYZ"), 3), "bsdiff.ctrl.extra", "", patch::NoError()},
      {"control ends inside a triple", BsdiffItem({{1, 0, 0}}, Bytes{0}, {}, 3, Bytes(6, 0)), "bsdiff.ctrl.bz2", "",
       bz2::MakeError(BZ_STREAM_END)},
      {"control ended before N is reached", BsdiffItem({{1, 0, 0}}, Bytes{0}, {}, 3), "bsdiff.ctrl.bz2", "",
       bz2::MakeError(BZ_SEQUENCE_ERROR)},
      {"diff stream shorter than x", BsdiffItem({{3, 0, 0}}, Bytes{0}, {}, 3), "bsdiff.diff.bz2", "",
       bz2::MakeError(BZ_STREAM_END)},
      {"extra stream shorter than y", BsdiffItem({{0, 3, 0}}, {}, ToBytes("X"), 3), "bsdiff.extra.bz2", "",
       bz2::MakeError(BZ_STREAM_END)},
      {"control block not bzip2", [] {
         // The header's control length of 4 covers exactly the bytes "junk", which fail bzip2's
         // magic check.
         Bytes b = Header(4, 0, 3);
         for (char c : std::string("junk")) b.push_back(static_cast<std::uint8_t>(c));
         return b;
       }(), "bsdiff.ctrl.bz2", "", bz2::MakeError(BZ_DATA_ERROR_MAGIC)},
      {"negative C", Header(-1, 0, 3), "bsdiff.header", "", patch::NoError()},
      {"negative N", Header(0, 0, -3), "bsdiff.header", "", patch::NoError()},
      {"C + D past the item", Header(10, 10, 3), "bsdiff.header", "", patch::NoError()},
      {"item of 20 bytes", [] {
         // The signature is intact, but the item stops before the 32 header bytes end.
         Bytes b = Header(0, 0, 0);
         b.resize(20);
         return b;
       }(), "bsdiff.header", "", patch::NoError()},
      {"7 bytes", ToBytes("BSDIFF4"), "bsdiff.signature", "", patch::NoError()},
      {"wrong magic", ToBytes("BSDIFF41xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), "bsdiff.signature", "", patch::NoError()},
  };
  // The fifth BsdiffItem argument in "control ends inside a triple" supplies a 6-byte control
  // stream, shorter than one triple of three 8-byte numbers. After the first triple writes 1 of 3
  // bytes, a control stream that has ended gives BZ_SEQUENCE_ERROR.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome o = ApplyTo(old, row.item, 0);
    if (row.tag == nullptr) {
      ASSERT_EQ(o.tag, nullptr) << Describe(o.tag, o.ec);
      EXPECT_EQ(ToString(o.target), row.result);
    } else {
      ASSERT_NE(o.tag, nullptr);
      EXPECT_STREQ(o.tag, row.tag);
      EXPECT_EQ(o.ec, row.ec) << Describe(o.tag, o.ec);
      EXPECT_EQ(o.target, old);
    }
    EXPECT_EQ(o.files_after, 1u);
  }
}

// The item with its diff stream cut to its first `keep` bytes.
Bytes CutDiff(Bytes item, std::size_t keep) {
  // Only the low 4 bytes of each 8-byte length are read, enough for these item sizes.
  const auto le = [&](std::size_t at) {
    std::size_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::size_t>(item[at + i]) << (8 * i);
    return v;
  };
  // The control length is at offset 8 and the diff length at 16. The streams start right after the
  // 32-byte header.
  const std::size_t control = le(8), diff = le(16);
  item.erase(item.begin() + static_cast<long>(32 + control + keep),
             item.begin() + static_cast<long>(32 + control + diff));
  // The header's diff length is rewritten so the extra stream is still found right after the
  // shortened diff.
  for (int i = 0; i < 4; ++i) item[16 + i] = static_cast<std::uint8_t>(keep >> (8 * i));
  return item;
}

// The diff and extra streams are decoded ahead of the runs that take them, megabytes at a time;
// what a run gets, and how a stream fails, is as if each run had decoded just its own bytes.
TEST(BsdiffApplier, DiffAndExtraStreamsReadAheadAsIfReadRunByRun) {
  // At a little over 3 MiB and 1.5 MiB, both streams span several megabyte pieces of read-ahead,
  // with partial pieces at their ends.
  const Bytes big_old = Noise((3 << 20) + 7, 21);
  const Bytes big_extra = Noise((3 << 19) + 3, 22);
  Bytes big_new = big_old;
  big_new.insert(big_new.begin() + 1000, big_extra.begin(), big_extra.end());
  const auto big = static_cast<std::int64_t>(big_old.size());
  const auto more = static_cast<std::int64_t>(big_extra.size());
  // A zero diff keeps old's first 1000 bytes, the extra bytes are inserted there, and the rest of
  // old follows unchanged.
  const Bytes big_item = BsdiffItem({{1000, more, 0}, {big - 1000, 0, 0}}, Bytes(big_old.size(), 0),
                                    big_extra, big + more);
  // A diff stream of several bzip2 blocks of which only the first megabyte is taken.
  const Bytes big_noise = Noise(big_old.size(), 23);
  // The cut row's expected output is old's first MiB plus the noise diff, wrapping modulo 256,
  // followed by the 5 extra bytes.
  Bytes early_end(1 << 20);
  for (std::size_t i = 0; i < early_end.size(); ++i) {
    early_end[i] = static_cast<std::uint8_t>(big_old[i] + big_noise[i]);
  }
  for (char c : std::string("VWXYZ")) early_end.push_back(static_cast<std::uint8_t>(c));
  // Asking a stream for more after it has ended gives BZ_SEQUENCE_ERROR, even when read-ahead
  // reached that end earlier. Data cut to 40000 compressed bytes gives BZ_UNEXPECTED_EOF when a
  // run needs more. A cut past the 1 MiB the only diff run takes must not fail.
  const struct {
    const char* what;
    Bytes old;
    Bytes item;
    const char* tag;  // nullptr: success with `result`
    Bytes result;
    ErrorCode ec;
  } rows[] = {
      {"runs across many pieces of both streams", big_old, big_item, nullptr, big_new, patch::NoError()},
      {"diff read to its end, then further", ToBytes("ab"), BsdiffItem({{1, 0, 0}, {1, 0, 0}}, Bytes{0}, {}, 2),
       "bsdiff.diff.bz2", {}, bz2::MakeError(BZ_SEQUENCE_ERROR)},
      {"extra read to its end, then further", ToBytes("ab"), BsdiffItem({{0, 1, 0}, {0, 1, 0}}, {}, ToBytes("X"), 2),
       "bsdiff.extra.bz2", {}, bz2::MakeError(BZ_SEQUENCE_ERROR)},
      {"diff stream whose data run out", big_old, CutDiff(BsdiffItem({{big, 0, 0}}, big_noise, {}, big), 40000),
       "bsdiff.diff.bz2", {}, bz2::MakeError(BZ_UNEXPECTED_EOF)},
      {"diff stream cut where no run needs it", big_old,
       CutDiff(BsdiffItem({{1 << 20, 5, 0}}, big_noise, ToBytes("VWXYZ"), (1 << 20) + 5), 2 << 20), nullptr,
       early_end, patch::NoError()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome o = ApplyTo(row.old, row.item, 0);
    if (row.tag == nullptr) {
      ASSERT_EQ(o.tag, nullptr) << Describe(o.tag, o.ec);
      // Compared with == so a failure does not print megabytes of bytes.
      EXPECT_TRUE(o.target == row.result);
    } else {
      ASSERT_NE(o.tag, nullptr);
      EXPECT_STREQ(o.tag, row.tag);
      EXPECT_EQ(o.ec, row.ec) << Describe(o.tag, o.ec);
      EXPECT_TRUE(o.target == row.old);
    }
    EXPECT_EQ(o.files_after, 1u);
  }
}

// A diff run that goes on past the old file's end adds nothing there. Read one byte too far, the
// old data's last byte would be followed, for every size of the form 16k + 8, by the memory
// allocator's own bookkeeping, which is never zero; the other sizes read whatever was left there.
TEST(BsdiffApplier, ARunPastTheOldFileAddsNothingBeyondItsEnd) {
  // Sizes 1 to 64 include 8, 24, 40 and 56, the 16k + 8 sizes. One run of size + 1 zero diff bytes
  // must leave exactly one zero byte after old's end.
  for (std::size_t size = 1; size <= 64; ++size) {
    SCOPED_TRACE(size);
    const Bytes old = Noise(size, static_cast<unsigned>(size));
    const Bytes diff(size + 1, 0);
    const Outcome o = ApplyTo(old, BsdiffItem({{static_cast<std::int64_t>(size + 1), 0, 0}}, diff, {},
                                              static_cast<std::int64_t>(size + 1)), 0);
    ASSERT_EQ(o.tag, nullptr) << Describe(o.tag, o.ec);
    Bytes expected = old;
    expected.push_back(0);
    EXPECT_EQ(o.target, expected);
  }
}

TEST(BsdiffApplier, MissingTargetFailsWithOldRead) {
  TempDir dir;
  ErrorCode ec;
  // Without a target, reading the old file fails first with ENOENT from the system category, and
  // nothing is created under that name.
  const patch::Tag tag = BsdiffApplier::Apply((dir / "none").string(), BsdiffItem({}, {}, {}, 0), 0, ec);
  ASSERT_NE(tag, nullptr);
  EXPECT_STREQ(tag, "old.read");
  EXPECT_EQ(ec, ErrorCode(ENOENT, std::system_category()));
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(BsdiffApplier, KeepsThePermissionsOfTheTarget) {
  TempDir dir;
  const fs::path target = dir / "tool";
  WriteFile(target, "#!/bin/sh\necho one\n");
  fs::permissions(target, fs::perms(0750));
  const Bytes now = ToBytes("#!/bin/sh\necho two\n");
  ErrorCode ec;
  // The single triple {0, length, 0} takes every new byte from extra. The replaced file must still
  // carry mode 0750.
  ASSERT_EQ(BsdiffApplier::Apply(target.string(), BsdiffItem({{0, static_cast<std::int64_t>(now.size()), 0}}, {}, now,
                                                              static_cast<std::int64_t>(now.size())),
                                 0, ec),
            nullptr);
  EXPECT_EQ(ReadFile(target), now);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
}

}  // namespace
}  // namespace patch_test
