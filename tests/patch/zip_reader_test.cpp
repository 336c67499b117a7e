/*
 * Checks ZipReader against archives written by WriteZip and then edited byte by byte at offsets
 * worked out from the end record. Open must either give the expected entry count or a failure tag
 * with its error value and category. Read is checked per compression method and for damaged local
 * headers and data, where Open still succeeds and only Read fails. Entry names must come back as
 * stored, with invalid UTF-8 replaced. Archives written by python3's zipfile must read back
 * exactly for every method.
 */
#include "patch/zip_reader.h"

#include "patch_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace patch_test {
namespace {

using patch::ErrorCode;
using patch::ZipReader;

// Little-endian read. The top byte is cast before the 24-bit shift, since the int it would
// otherwise be promoted to cannot hold a shifted byte of 0x80 or more.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Little-endian writes, low byte first; Put32 writes the low half and then the high half.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, static_cast<std::uint16_t>(v));
  Put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Position of the end record of an archive without comment, and of its central directory.
std::size_t EndRecord(const Bytes& b) { return b.size() - 22; }
// The directory offset sits at offset 16 inside the 22-byte end record. For a 300-byte file the
// record starts at 278 and the offset is read from 294 to 297.
std::size_t Directory(const Bytes& b) { return Le32(b, EndRecord(b) + 16); }

// Two small entries, the second inside a subdirectory, with an optional archive comment.
Bytes TwoEntryArchive(const TempDir& dir, const std::string& comment = {}) {
  WriteZip(dir / "a.zip", {{"one.raw", ToBytes("first")}, {"dir/two.raw", ToBytes("second")}}, comment);
  return ReadFile(dir / "a.zip");
}

// `value` is checked only on failure and `count` only on success.
struct OpenCase {
  const char* what;
  std::function<Bytes(const TempDir&)> archive;  // empty result: no file at all
  const char* tag;                               // nullptr: opens
  int value;
  int count;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class ZipOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(ZipOpen, ReportsTagOrCount) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const Bytes archive = c.archive(dir);
  const fs::path path = dir / "test.zip";
  // An empty result means no file is written, so an existing empty file cannot be expressed by a
  // row.
  if (!archive.empty()) WriteFile(path, archive);
  ZipReader zip;
  ErrorCode ec;
  const patch::Tag tag = zip.Open(path.string(), ec);
  if (c.tag == nullptr) {
    ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
    EXPECT_EQ(zip.count(), c.count);
  } else {
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, c.tag);
    EXPECT_EQ(ec.value(), c.value);
    EXPECT_STREQ(ec.category().name(), "system");
  }
}

// 21 bytes cannot hold the 22-byte end record. The comment limits show the search window: 22 +
// 8170 = 8192 bytes from the end opens, and one byte more does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipOpen,
    testing::Values(
        OpenCase{"missing file", [](const TempDir&) { return Bytes(); }, "zip.open", ENOENT, 0},
        OpenCase{"21 bytes", [](const TempDir&) { return Bytes(21, 0); }, "zip.eocd", 11, 0},
        OpenCase{"end record alone", [](const TempDir&) { return Bytes{0x50, 0x4b, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
                 nullptr, 0, 0},
        OpenCase{"comment of 8170 bytes",
                 [](const TempDir& d) { return TwoEntryArchive(d, std::string(8170, 'c')); }, nullptr, 0, 2},
        OpenCase{"comment of 8171 bytes",
                 [](const TempDir& d) { return TwoEntryArchive(d, std::string(8171, 'c')); }, "zip.eocd", 11, 0},
        OpenCase{"zero entries",
                 [](const TempDir& d) {
                   WriteZip(d / "e.zip", {});
                   return ReadFile(d / "e.zip");
                 },
                 nullptr, 0, 0},
        OpenCase{"second record signature broken",
                 [](const TempDir& d) {
                   Bytes b = TwoEntryArchive(d);
                   // A central record is 46 fixed bytes plus its name, so with "one.raw" the
                   // second record starts at directory + 53.
                   b[Directory(b) + 46 + 7] = 'X';  // first byte after record one ("one.raw")
                   return b;
                 },
                 "zip.cd.signature", 11, 0},
        OpenCase{"more records counted than the directory holds",
                 [](const TempDir& d) {
                   Bytes b = TwoEntryArchive(d);
                   // Offset 10 of the end record is the total entry count, raised here from 2 to
                   // 3.
                   Put16(b, EndRecord(b) + 10, 3);
                   return b;
                 },
                 "zip.cd.record", 11, 0},
        OpenCase{"name length past the directory",
                 [](const TempDir& d) {
                   Bytes b = TwoEntryArchive(d);
                   // Offset 28 of a central record is its name length, here in the second record.
                   Put16(b, Directory(b) + 46 + 7 + 28, 500);
                   return b;
                 },
                 "zip.cd.record", 11, 0},
        OpenCase{"directory larger than the file before it",
                 [](const TempDir& d) {
                   Bytes b = TwoEntryArchive(d);
                   // Offset 12 of the end record is the directory size.
                   Put32(b, EndRecord(b) + 12, 0x7FFFFFF0);
                   return b;
                 },
                 "zip.cd.seek", EINVAL, 0},
        OpenCase{"end record inside the comment wins (nearest the end)",
                 [](const TempDir& d) {
                   // The zero-entry record inside the comment is found before the real one, so the
                   // archive opens with a count of 0.
                   const Bytes inner = {0x50, 0x4b, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                   return TwoEntryArchive(d, ToString(inner));
                 },
                 nullptr, 0, 0}),
    [](const testing::TestParamInfo<OpenCase>& info) { return CaseName(info.param.what); });

// 5000 bytes of stub come before the archive, and entry data must still be found.
TEST(ZipReader, ArchiveBehindOtherDataReadsItems) {
  TempDir dir;
  const Bytes stub = Noise(5000, 1);
  WriteZip(dir / "sfx.zip", {{"a.raw", ToBytes("alpha")}, {"b/c.raw", ToBytes("gamma")}}, "", stub);
  ZipReader zip;
  ErrorCode ec;
  ASSERT_EQ(zip.Open((dir / "sfx.zip").string(), ec), nullptr);
  ASSERT_EQ(zip.count(), 2);
  Bytes buffer;
  ASSERT_EQ(zip.Read(1, buffer, ec), nullptr) << ec.message();
  EXPECT_EQ(ToString(buffer), "gamma");
}

// Backslashes and valid UTF-8 are kept as they are. Each invalid byte, and the embedded NUL,
// becomes U+FFFD (EF BF BD), so "\xff\xc3" turns into two replacements.
TEST(ZipReader, NamesAsStoredWithInvalidUtf8Replaced) {
  TempDir dir;
  WriteZip(dir / "n.zip", {{"bin/game.exe.bsdiff_crc2", {}},
                           {"back\\slash.raw", {}},
                           {"caf\xc3\xa9.raw", {}},
                           {std::string("bad\xff\xc3.raw"), {}},
                           {std::string("nul\0x.raw", 9), {}},
                           {"", {}}});
  ZipReader zip;
  ErrorCode ec;
  ASSERT_EQ(zip.Open((dir / "n.zip").string(), ec), nullptr);
  ASSERT_EQ(zip.count(), 6);
  EXPECT_EQ(zip.name(0), "bin/game.exe.bsdiff_crc2");
  EXPECT_EQ(zip.name(1), "back\\slash.raw");
  EXPECT_EQ(zip.name(2), "caf\xc3\xa9.raw");
  EXPECT_EQ(zip.name(3), "bad\xef\xbf\xbd\xef\xbf\xbd.raw");
  EXPECT_EQ(zip.name(4), "nul\xef\xbf\xbdx.raw");
  EXPECT_EQ(zip.name(5), "");
}

// `value` defaults to 0 and is checked only on failure.
struct ReadCase {
  const char* what;
  Entry entry;
  const char* tag;
  std::string content;  // on success
  int value = 0;
};

const Bytes kText = ToBytes("The quick brown fox jumps over the lazy dog. The quick brown fox.");
// sizeof counts the terminating NUL, so the text is 65 bytes, the 65 that the compressed method
// rows record.
static_assert(sizeof("The quick brown fox jumps over the lazy dog. The quick brown fox.") == 66);

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ZipRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ZipRead, DecodesByMethod) {
  const ReadCase& c = GetParam();
  TempDir dir;
  WriteZip(dir / "r.zip", {c.entry});
  ZipReader zip;
  ErrorCode ec;
  ASSERT_EQ(zip.Open((dir / "r.zip").string(), ec), nullptr);
  Bytes buffer;
  ec = patch::NoError();
  const patch::Tag tag = zip.Read(0, buffer, ec);
  if (c.tag == nullptr) {
    ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
    EXPECT_EQ(ToString(buffer), c.content);
  } else {
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, c.tag);
    EXPECT_EQ(ec.value(), c.value);
  }
}

// Method numbers 0, 8, 12 and 14 are zip's stored, deflate, bzip2 and LZMA. Method 9 is refused,
// and a recorded size of 10 makes the inflate step fail, as in the buffer tests.
INSTANTIATE_TEST_SUITE_P(
    Methods, ZipRead,
    testing::Values(
        ReadCase{"stored", {"s.raw", kText, 0, 5}, nullptr, ToString(kText)},
        ReadCase{"deflate", {"d.raw", RawDeflate(kText), 8, 65}, nullptr, ToString(kText)},
        ReadCase{"bzip2", {"b.raw", Bzip2(kText), 12, 65}, nullptr, ToString(kText)},
        ReadCase{"lzma with end marker", {"l.raw", ZipLzma(kText, true), 14, 65}, nullptr, ToString(kText)},
        ReadCase{"lzma without end marker", {"l.raw", ZipLzma(kText, false), 14, 65}, nullptr, ToString(kText)},
        ReadCase{"method 9", {"m.raw", kText, 9}, "zip.method", ""},
        ReadCase{"deflate of the wrong size", {"d.raw", RawDeflate(kText), 8, 10}, "deflate.error", ""}),
    [](const testing::TestParamInfo<ReadCase>& info) { return CaseName(info.param.what); });

// Each row edits a copy of a good archive. Open must still succeed and the failure must appear at
// Read. Index errors use the generic category, and every other failure uses system.
TEST(ZipReader, LocalHeaderAndDataFailures) {
  TempDir dir;
  WriteZip(dir / "a.zip", {{"one.raw", ToBytes("first")}, {"two.raw", ToBytes("second")}});
  const Bytes good = ReadFile(dir / "a.zip");
  struct Row {
    const char* what;
    std::function<void(Bytes&)> edit;
    int index;
    const char* tag;
    int value;
    const char* category;
  };
  // Taken once from the unedited archive, so edits to the end record do not move the offsets used
  // by later rows.
  const std::size_t directory = Le32(good, good.size() - 22 + 16);
  // Central record offsets 42 and 20 are the local header offset and compressed size, and local
  // header offset 28 is the extra field length.
  const Row rows[] = {
      {"index past the end", [](Bytes&) {}, 2, "zip.idx", EINVAL, "generic"},
      {"negative index", [](Bytes&) {}, -1, "zip.idx", EINVAL, "generic"},
      {"local signature", [](Bytes& b) { b[1] = 'X'; }, 0, "zip.hdr.signature", 11, "system"},
      {"offsets that put the local header before the file",
       [&](Bytes& b) { Put32(b, b.size() - 22 + 16, static_cast<std::uint32_t>(directory + 1000)); }, 0,
       "zip.hdr.seek", EINVAL, "system"},
      {"local header past the end", [&](Bytes& b) { Put32(b, directory + 42, 0x00F00000); }, 0,
       "zip.hdr.read", 0, "system"},
      {"data past the end", [&](Bytes& b) { Put32(b, directory + 20, 0x00F00000); }, 0, "zip.data.read", 0,
       "system"},
      {"local extra length past the end", [](Bytes& b) { Put16(b, 28, 0xFFFF); }, 0, "zip.data.read", 0,
       "system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes b = good;
    row.edit(b);
    WriteFile(dir / "e.zip", b);
    ZipReader zip;
    ErrorCode ec;
    ASSERT_EQ(zip.Open((dir / "e.zip").string(), ec), nullptr);
    Bytes buffer;
    const patch::Tag tag = zip.Read(row.index, buffer, ec);
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, row.tag);
    EXPECT_EQ(ec.value(), row.value);
    EXPECT_STREQ(ec.category().name(), row.category);
  }
}

// python3's zipfile as the reference writer: every method it writes is read back exactly.
TEST(ZipReader, ReadsPythonZipfileArchives) {
  TempDir dir;
  const fs::path script = dir / "make.py";
  WriteFile(script,
            "import sys, zipfile\n"
            "data = bytes((i * 7) % 251 for i in range(100000)) + b'tail'\n"
            "open(sys.argv[1] + '/expected', 'wb').write(data)\n"
            "with zipfile.ZipFile(sys.argv[1] + '/py.zip', 'w') as z:\n"
            "    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):\n"
            "        z.writestr(zipfile.ZipInfo('m%d/file.raw' % method), data, method)\n"
            "    z.comment = b'made by python'\n");
  ASSERT_EQ(RunCommand("python3 " + script.string() + " " + dir.path().string()), 0);
  const Bytes expected = ReadFile(dir / "expected");
  ZipReader zip;
  ErrorCode ec;
  ASSERT_EQ(zip.Open((dir / "py.zip").string(), ec), nullptr) << ec.message();
  ASSERT_EQ(zip.count(), 4);
  for (int i = 0; i < 4; ++i) {
    Bytes buffer;
    ASSERT_EQ(zip.Read(i, buffer, ec), nullptr) << zip.name(i) << " " << ec.message();
    EXPECT_EQ(buffer, expected) << zip.name(i);
  }
}

}  // namespace
}  // namespace patch_test
