/*
 * Checks the decoders that unpack deflate, bzip2, LZMA and LZMA2 data, first into a whole buffer
 * and then into a file. Each buffer test row either expects the output to equal a prefix of kData,
 * or expects a failure tag together with the error's value and category name. The to-file decoders
 * run through DecodeToFile, which opens a SafeWriter in a fresh temp dir, runs the decoder,
 * commits only on success and reads the target back. The system bzip2 and xz tools serve as
 * reference encoders. The size-counting functions are checked against the file decoders. A forked
 * child under RLIMIT_AS shows that dictionary sizes recorded in a stream do not drive memory use.
 */
#include "core/safe_writer.h"
#include "patch/stream_decoders.h"

#include "patch/bad_stream.h"
#include "patch/bzip2_error_category.h"
#include "patch/item_source.h"
#include "patch_test_support.h"

#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace patch_test {
namespace {

using patch::ErrorCode;

// Starts with a 26-byte readable prefix, then appends 20 slices of the same noise of 100 to 119
// bytes, giving 26 + 2190 = 2216 bytes. The repetition gives the compressors back-references to
// find.
const Bytes kData = [] {
  Bytes b = ToBytes("stream decoder test data; ");
  const Bytes noise = Noise(3000, 7);
  for (int i = 0; i < 20; ++i) b.insert(b.end(), noise.begin(), noise.begin() + 100 + i);
  return b;
}();

// Narrows to the uint32 size type the buffer decoders take. It would truncate above 4 GiB, which
// the test data never reach.
std::uint32_t Size(const Bytes& b) { return static_cast<std::uint32_t>(b.size()); }

// One buffer-decoder row. `size` is passed as the recorded output length, and the last three
// fields are the expected tag, error value and category name.
struct BufferCase {
  const char* what;
  std::function<patch::Tag(Bytes&, std::uint32_t, ErrorCode&)> decode;
  Bytes input;
  std::uint32_t size;
  const char* tag;       // nullptr: decodes to the first `size` bytes of kData
  int value;
  const char* category;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.what; }

class WholeBuffer : public testing::TestWithParam<BufferCase> {};

TEST_P(WholeBuffer, DecodesOrReportsTag) {
  const BufferCase& c = GetParam();
  Bytes buffer = c.input;
  ErrorCode ec = patch::NoError();
  // The same buffer carries the compressed input in and, on success, holds the decoded bytes
  // afterwards, so the decoder replaces its contents.
  const patch::Tag tag = c.decode(buffer, c.size, ec);
  if (c.tag == nullptr) {
    ASSERT_EQ(tag, nullptr) << Describe(tag, ec);
    EXPECT_EQ(buffer, Bytes(kData.begin(), kData.begin() + c.size));
  } else {
    ASSERT_NE(tag, nullptr) << "decoded " << buffer.size() << " bytes";
    EXPECT_STREQ(tag, c.tag);
  }
  // Value and category are checked on success too. Most rows expect the untouched "system" code,
  // but a bunzip that stops early can leave a bz2-category code with value 0.
  EXPECT_EQ(ec.value(), c.value);
  EXPECT_STREQ(ec.category().name(), c.category);
}

// Copy with the last `drop` bytes removed; `drop` must not exceed the size.
Bytes Cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}
// Copy with one byte overwritten; `at` must be inside the buffer.
Bytes With(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// The decoder functions decay to pointers here and are wrapped in the std::function of each row.
const auto kInflate = patch::InflateBuffer;
const auto kBunzip = patch::BunzipBuffer;
const auto kUnlzma = patch::UnlzmaBuffer;
// Used whole for an empty-output success, and cut by five bytes for a stream that has nothing
// after its header.
const Bytes kEmptyLzmaStream = {9, 20, 5, 0, 93, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // five zero bytes

// The recorded size must match exactly. One byte too small is a "deflate.error", one byte too
// large is a "deflate.size", and a huge size with tiny input is refused as a size error.
INSTANTIATE_TEST_SUITE_P(
    Inflate, WholeBuffer,
    testing::Values(
        BufferCase{"exact", kInflate, RawDeflate(kData), Size(kData), nullptr, 0, "system"},
        BufferCase{"real output one byte longer", kInflate, RawDeflate(kData), Size(kData) - 1, "deflate.error", 0, "system"},
        BufferCase{"real output one byte shorter", kInflate, RawDeflate(kData), Size(kData) + 1, "deflate.size", 0, "system"},
        BufferCase{"cut short", kInflate, Cut(RawDeflate(kData), 10), Size(kData), "deflate.error", 0, "system"},
        BufferCase{"corrupt", kInflate, Bytes{0xFF, 0xFF, 0xFF}, 10, "deflate.error", 0, "system"},
        BufferCase{"empty data", kInflate, RawDeflate({}), 0, nullptr, 0, "system"},
        BufferCase{"4 GiB recorded, 20 bytes given", kInflate, RawDeflate(ToBytes("tiny")), 0xFFFFFFFF, "deflate.size", 0, "system"}),
    [](const testing::TestParamInfo<BufferCase>& info) { return CaseName(info.param.what); });

// Unlike inflate, a recorded size below the stream's length succeeds with just the first 100
// bytes. A size past the stream end reports BZ_STREAM_END, and size 0 succeeds without touching
// the junk input.
INSTANTIATE_TEST_SUITE_P(
    Bunzip, WholeBuffer,
    testing::Values(
        BufferCase{"exact", kBunzip, Bzip2(kData), Size(kData), nullptr, 0, "system"},
        BufferCase{"stream ends before the size", kBunzip, Bzip2(kData), Size(kData) + 1, "bz2.unpack", BZ_STREAM_END, "bz2"},
        BufferCase{"size below the stream: the first bytes", kBunzip, Bzip2(kData), 100, nullptr, 0, "bz2"},
        BufferCase{"data cut inside the stream", kBunzip, Cut(Bzip2(kData), 20), Size(kData), "bz2.unpack", BZ_UNEXPECTED_EOF, "bz2"},
        BufferCase{"not bzip2", kBunzip, ToBytes("not bzip2 at all"), 10, "bz2.unpack", BZ_DATA_ERROR_MAGIC, "bz2"},
        BufferCase{"size 0 reads nothing", kBunzip, ToBytes("junk"), 0, nullptr, 0, "system"},
        // Refused before decoding: no bzip2 stream of 40 bytes holds 4 GiB.
        BufferCase{"4 GiB recorded, 40 bytes given", kBunzip, Bzip2(ToBytes("tiny")), 0xFFFFFFFF, "bz2.unpack", BZ_UNEXPECTED_EOF, "bz2"}),
    [](const testing::TestParamInfo<BufferCase>& info) { return CaseName(info.param.what); });

// With() edits header bytes by index, as the row names describe: byte 2 for the properties size,
// byte 4 for the properties byte, bytes 5 to 8 for the dictionary field and byte 9 for the first
// stream byte. Both extreme dictionary values still decode.
INSTANTIATE_TEST_SUITE_P(
    Unlzma, WholeBuffer,
    testing::Values(
        BufferCase{"with end marker", kUnlzma, ZipLzma(kData, true), Size(kData), nullptr, 0, "system"},
        BufferCase{"without end marker", kUnlzma, ZipLzma(kData, false), Size(kData), nullptr, 0, "system"},
        BufferCase{"8 header bytes", kUnlzma, Bytes{9, 20, 5, 0, 93, 0, 0, 1}, 0, "lzma.header_size", 0, "system"},
        BufferCase{"properties size 6", kUnlzma, With(ZipLzma(kData, true), 2, 6), Size(kData), "lzma.props_size", 0, "system"},
        BufferCase{"properties byte 225", kUnlzma, With(ZipLzma(kData, true), 4, 225), Size(kData), "lzma.props", 0, "system"},
        BufferCase{"lc 8 (lc + lp above 4)", kUnlzma, With(ZipLzma(kData, true), 4, 8), Size(kData), "lzma.props", 0, "system"},
        BufferCase{"dictionary field 0", kUnlzma,
                   With(With(With(ZipLzma(kData, false), 5, 0), 6, 0), 7, 0), Size(kData), nullptr, 0, "system"},
        BufferCase{"dictionary field 4 GiB", kUnlzma,
                   With(With(With(With(ZipLzma(kData, false), 5, 255), 6, 255), 7, 255), 8, 255), Size(kData), nullptr, 0, "system"},
        BufferCase{"five zero bytes, size 0", kUnlzma, kEmptyLzmaStream, 0, nullptr, 0, "system"},
        BufferCase{"no stream bytes", kUnlzma, Cut(kEmptyLzmaStream, 5), 0, "lzma.eof", 0, "system"},
        BufferCase{"cut short", kUnlzma, Cut(ZipLzma(kData, false), 30), Size(kData), "lzma.eof", 0, "system"},
        BufferCase{"first stream byte 1", kUnlzma, With(ZipLzma(kData, true), 9, 1), Size(kData), "lzma.bad_stream", 0, "system"},
        BufferCase{"data go on past the size", kUnlzma, ZipLzma(kData, false), Size(kData) - 50, "lzma.bad_stream", 0, "system"},
        BufferCase{"4 GiB recorded, a few bytes given", kUnlzma, ZipLzma(ToBytes("tiny"), true), 0xFFFFFFFF, "lzma.eof", 0, "system"}),
    [](const testing::TestParamInfo<BufferCase>& info) { return CaseName(info.param.what); });

// The to-file decoders write into a target through the safe writer; the result is what the target
// holds after the commit.
struct FileResult {
  // Null on success. On failure the commit is skipped, so `written` holds whatever the target path
  // reads as without it.
  patch::Tag tag;
  ErrorCode ec;
  Bytes written;
};

// Each call gets its own TempDir, so rows never see each other's output. The target is read back
// while that dir still exists.
template <typename Decode>
FileResult DecodeToFile(const Bytes& input, Decode decode) {
  TempDir dir;
  const fs::path target = dir / "out.bin";
  patch::MemoryItemSource source(input);
  core::SafeWriter out;
  FileResult r{nullptr, {}, {}};
  EXPECT_TRUE(out.Open(core::GameRoot(dir.path().string()), "out.bin", {}).ok());
  r.tag = decode(source, out, r.ec);
  // Only a successful decode is committed, and that commit must return 0.
  if (r.tag == nullptr) {
    EXPECT_EQ(out.Commit(), 0);
  }
  r.written = ReadFile(target);
  return r;
}

// 300000 noise bytes are compressed by the system tool (-k keeps the input) and must come back
// unchanged.
TEST(BunzipToFile, MatchesTheBzip2Tool) {
  TempDir dir;
  const Bytes big = Noise(300000, 3);
  WriteFile(dir / "in", big);
  ASSERT_EQ(RunCommand("bzip2 -k " + (dir / "in").string()), 0);
  Bytes compressed = ReadFile(dir / "in.bz2");
  compressed.insert(compressed.end(), {'t', 'r', 'a', 'i', 'l'});  // ignored after the stream end
  const FileResult r = DecodeToFile(compressed, patch::BunzipToFile);
  ASSERT_EQ(r.tag, nullptr) << Describe(r.tag, r.ec);
  EXPECT_EQ(r.written, big);
}

// The file decoder uses the bare tag "unpack" rather than "bz2.unpack", and the error must equal
// the bz2 error built from the listed libbzip2 code. Empty input counts as an unexpected end.
TEST(BunzipToFile, Failures) {
  const struct {
    const char* what;
    Bytes input;
    int value;
  } rows[] = {
      {"cut inside the stream", Cut(Bzip2(kData), 30), BZ_UNEXPECTED_EOF},
      {"no data", Bytes(), BZ_UNEXPECTED_EOF},
      {"not bzip2", ToBytes("hello there, not bzip2"), BZ_DATA_ERROR_MAGIC},
      {"corrupt block", With(Bzip2(kData), 20, 0x55), BZ_DATA_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const FileResult r = DecodeToFile(row.input, patch::BunzipToFile);
    ASSERT_NE(r.tag, nullptr);
    EXPECT_STREQ(r.tag, "unpack");
    EXPECT_EQ(r.ec, bz2::MakeError(row.value));
  }
}

// xz as the reference encoder of raw LZMA2 streams.
TEST(Unlzma2ToFile, MatchesXzRawStreams) {
  TempDir dir;
  // 200000 noise bytes followed by a copy of their first 100000. The copy matches data 200000
  // bytes back, which lies inside the 262144-byte dictionary.
  const Bytes data = [] {
    Bytes b = Noise(200000, 9);
    const Bytes again(b.begin(), b.begin() + 100000);
    b.insert(b.end(), again.begin(), again.end());
    return b;
  }();
  WriteFile(dir / "in", data);
  ASSERT_EQ(RunCommand("xz -z -k -c --format=raw --lzma2=dict=256KiB " + (dir / "in").string() + " > " +
                (dir / "in.lzma2").string()),
            0);
  Bytes item = {12};  // (2 | 0) << (12 / 2 + 11): 256 KiB
  const Bytes stream = ReadFile(dir / "in.lzma2");
  item.insert(item.end(), stream.begin(), stream.end());
  const FileResult r = DecodeToFile(item, patch::Unlzma2ToFile);
  ASSERT_EQ(r.tag, nullptr) << Describe(r.tag, r.ec);
  EXPECT_EQ(r.written, data);
}

// A row ends in one of three ways: success with `content`, a returned tag, or an exception
// recorded by type name. A lone property byte 41 gives an empty file, while
// PropertyByteAbove40Throws shows that 41 followed by data throws.
TEST(Unlzma2ToFile, Cases) {
  const Bytes good = Lzma2Item(kData);
  const struct {
    const char* what;
    Bytes input;
    const char* tag;  // nullptr: success with `content`
    Bytes content;
  } rows[] = {
      {"good", good, nullptr, kData},
      {"one byte: empty file", Bytes{41}, nullptr, {}},
      {"property byte and end marker", Bytes{0, 0}, nullptr, {}},
      {"dictionary 4 GiB, small input: decodes", With(good, 0, 40), nullptr, kData},
      {"no end marker", Cut(good, 1), "lzma.incomplete", {}},
      {"chunk without dictionary reset first", Bytes{16, 0x02, 0x00, 0x00, 'x', 0x00}, "BadStream", {}},
      {"properties lc + lp above 4", Bytes{16, 0xE0, 0x00, 0x00, 0x00, 0x05, 225, 0, 0, 0, 0, 0, 0}, "BadStream", {}},
      {"corrupt", With(good, 10, good[10] ^ 0xFF), "BadStream", {}},
      // Enough input for more than 1 GiB of output: the dictionary of property 40 would be used
      // beyond the patcher's limit.
      {"dictionary above 1 GiB", [] { Bytes b(70000, 0); b[0] = 40; return b; }(), "length_error", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Value-initialised so that the tag stays null when DecodeToFile throws. That is why `thrown`
    // is appended to the success message: it shows what was thrown.
    FileResult r{};
    std::string thrown;
    try {
      r = DecodeToFile(row.input, patch::Unlzma2ToFile);
    } catch (const lzma::BadStream&) {
      thrown = "BadStream";
    } catch (const std::length_error&) {
      thrown = "length_error";
    }
    if (row.tag == nullptr) {
      ASSERT_EQ(r.tag, nullptr) << Describe(r.tag, r.ec) << thrown;
      EXPECT_EQ(r.written, row.content);
    } else if (std::string(row.tag) == "BadStream" || std::string(row.tag) == "length_error") {
      EXPECT_EQ(thrown, row.tag);
    } else {
      ASSERT_NE(r.tag, nullptr);
      EXPECT_STREQ(r.tag, row.tag);
    }
  }
}

// Counting what a decoder would write gives the file's length, or the failure the write would
// meet, without a file.
TEST(DecodedSize, AgreesWithTheFileDecoders) {
  // Each row runs twice, once through the size counter on a fresh source and once through the file
  // decoder. Both runs are rendered as one string, either the tag or the decimal byte count, with
  // a BadStream throw rendered as "BadStream". Success length, returned tag and stream error are
  // therefore all compared the same way; any other exception escapes and fails the test.
  const Bytes big = Noise(300000, 4);
  const Bytes good = Lzma2Item(kData);
  using Sized = patch::Tag (*)(patch::ItemSource&, std::uint64_t&, ErrorCode&);
  using ToFile = patch::Tag (*)(patch::ItemSource&, core::SafeWriter&, ErrorCode&);
  const struct {
    const char* what;
    Sized sized;
    ToFile to_file;
    Bytes input;
  } rows[] = {
      {"bz2 large", patch::BunzipSize, patch::BunzipToFile, Bzip2(big)},
      {"bz2 empty content", patch::BunzipSize, patch::BunzipToFile, Bzip2({})},
      {"bz2 cut short", patch::BunzipSize, patch::BunzipToFile, Cut(Bzip2(kData), 30)},
      {"bz2 not bzip2", patch::BunzipSize, patch::BunzipToFile, ToBytes("hello there, not bzip2")},
      {"lzma2 large", patch::Unlzma2Size, patch::Unlzma2ToFile, Lzma2Item(big)},
      {"lzma2 one byte", patch::Unlzma2Size, patch::Unlzma2ToFile, Bytes{41}},
      {"lzma2 no end marker", patch::Unlzma2Size, patch::Unlzma2ToFile, Cut(good, 1)},
      {"lzma2 corrupt", patch::Unlzma2Size, patch::Unlzma2ToFile, With(good, 10, good[10] ^ 0xFF)},
  };
  // Both returns are std::string, so the lambda's return type is deduced as string.
  const auto describe = [](auto run) {
    try {
      return run();
    } catch (const lzma::BadStream&) {
      return std::string("BadStream");
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string counted = describe([&] {
      patch::MemoryItemSource source(row.input);
      std::uint64_t size = 0;
      ErrorCode ec;
      const patch::Tag tag = row.sized(source, size, ec);
      return tag ? std::string(tag) : std::to_string(size);
    });
    const std::string written = describe([&] {
      const FileResult r = DecodeToFile(row.input, row.to_file);
      return r.tag ? std::string(r.tag) : std::to_string(r.written.size());
    });
    EXPECT_EQ(counted, written);
  }
}

// The message "prop" matches the invalid_argument that Lzma2DictionarySize(41) throws.
TEST(Unlzma2ToFile, PropertyByteAbove40Throws) {
  try {
    DecodeToFile(Bytes{41, 0}, patch::Unlzma2ToFile);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "prop");
  }
}

// Runs `body` in a child process whose address space may grow by at most `extra` bytes beyond
// what it already has; true when the body returned true there.
bool UnderAddressSpaceLimit(std::size_t extra, const std::function<bool()>& body) {
  // Only the child applies the limit, so the test process itself stays unbounded.
  const pid_t pid = fork();
  if (pid == 0) {
    // The first field of statm is the current total program size in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // For example, 5000 pages of 4096 bytes plus 256 MiB gives 20480000 + 268435456 = 288915456
    // bytes, used as both the soft and the hard limit.
    const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + extra;
    const rlimit lim{limit, limit};
    bool ok = false;
    // If setrlimit fails, `ok` stays false and the child reports failure. An exception such as
    // bad_alloc under the limit also counts as failure.
    if (setrlimit(RLIMIT_AS, &lim) == 0) {
      try {
        ok = body();
      } catch (...) {
      }
    }
    // _exit skips static destructors and atexit handlers, so the child runs no test-framework
    // teardown.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // True only for a normal exit with status 0. A child killed by a signal counts as failure.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Dictionary sizes a stream records are clamped to what the output can use, so a hostile field
// costs no memory: each of these decodes within 256 MiB of address space.
TEST(AddressSpaceLimit, RecordedDictionariesAreClampedToTheOutput) {
  // Both rows record the largest dictionary but produce only the 2216 bytes of kData, so
  // succeeding within the limit shows the dictionary is not allocated at its recorded size.
  const struct {
    const char* what;
    std::function<bool()> decode;
  } rows[] = {
      {"method 14, dictionary field 4 GiB", [] {
         Bytes buffer = With(With(With(With(ZipLzma(kData, false), 5, 255), 6, 255), 7, 255), 8, 255);
         ErrorCode ec;
         return patch::UnlzmaBuffer(buffer, Size(kData), ec) == nullptr && buffer == kData;
       }},
      {"lzma2_p, property 40, small input", [] {
         const FileResult r = DecodeToFile(With(Lzma2Item(kData), 0, 40), patch::Unlzma2ToFile);
         return r.tag == nullptr && r.written == kData;
       }},
  };
  for (const auto& row : rows) {
    // 256 << 20 = 268435456 bytes of extra address space.
    EXPECT_TRUE(UnderAddressSpaceLimit(std::size_t{256} << 20, row.decode)) << row.what;
  }
}

// For p up to 39 the values follow (2 + p % 2) << (p / 2 + 11): 1 gives 3 << 11 = 6144, and 39
// gives 3 << 30. Property 40 means 0xFFFFFFFF, and anything above it throws.
TEST(Lzma2DictionarySize, FromPropertyByte) {
  EXPECT_EQ(patch::Lzma2DictionarySize(0), 4096u);
  EXPECT_EQ(patch::Lzma2DictionarySize(1), 6144u);
  EXPECT_EQ(patch::Lzma2DictionarySize(16), 1u << 20);
  EXPECT_EQ(patch::Lzma2DictionarySize(22), 8u << 20);
  EXPECT_EQ(patch::Lzma2DictionarySize(39), 3u << 30);
  EXPECT_EQ(patch::Lzma2DictionarySize(40), 0xFFFFFFFFu);
  EXPECT_THROW((void)patch::Lzma2DictionarySize(41), std::invalid_argument);
}

// A bz2 error carries libbzip2's numeric code and prints it as plain text. The category is a
// single instance, so it is compared by address.
TEST(ErrorTypes, Bzip2CategoryAndBadStream) {
  const ErrorCode ec = bz2::MakeError(-4);
  EXPECT_STREQ(ec.category().name(), "bz2");
  EXPECT_EQ(ec.message(), "-4");
  EXPECT_EQ(&ec.category(), &bz2::bzip2_error_category::instance());
  EXPECT_STREQ(lzma::BadStream().what(), "invalid LZMA stream");
}

}  // namespace
}  // namespace patch_test
