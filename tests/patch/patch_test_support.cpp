/*
 * Helpers shared by the patch tests: byte and string conversions, a repeatable noise source, file
 * and shell helpers, a sorted tree snapshot, and builders for archive fixtures. The compressors
 * wrap zlib, liblzma and the mkpatch encoders so tests can store a payload in each form an item
 * may take. BsdiffItem assembles BSDIFF40 items by hand, so tests can choose the control triples
 * freely. No state is kept between calls.
 */
#include "patch_test_support.h"

#include "mkpatch/bsdiff_generator.h"
#include "mkpatch/lzma2_encoder.h"
#include "mkpatch/zip_writer.h"

#include <lzma.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace patch_test {

Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string ToString(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

Bytes Noise(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  // The +1 keeps seed 0 from starting at state 0, where the shifts and xors would only ever
  // produce zero bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : out) {
    // A 13/17/5 xorshift step; each byte is the low 8 bits of the next state, so equal size and
    // seed always give equal bytes.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state);
  }
  return out;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::span<const std::uint8_t> data) {
  // trunc makes a shorter write fully replace a longer old file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteFile(const fs::path& path, std::string_view text) { WriteFile(path, ToBytes(text)); }

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // system returns a wait status; a command ended by a signal gives -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    // is_symlink is tested first because is_directory follows links; the iterator does not descend
    // through links by default, so a link to a directory is one "name@" entry.
    if (it->is_symlink())
      out.push_back(relative + "@");
    else if (it->is_directory())
      out.push_back(relative + "/");
    else
      out.push_back(relative + "=" + ToString(ReadFile(it->path())));
  }
  // Sorting makes two snapshots comparable whatever order the directory listing came in.
  std::sort(out.begin(), out.end());
  return out;
}

Bytes RawDeflate(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Negative window bits produce a raw deflate stream without the zlib header or trailer, the form
  // ZIP method 8 stores.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so a single Z_FINISH call completes; total_out then trims it to
  // the real length.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Bzip2(std::span<const std::uint8_t> data) { return mkpatch::Bzip2(data); }

Bytes ZipLzma(std::span<const std::uint8_t> data, bool end_marker, std::uint32_t dictionary) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 6);
  options.dict_size = dictionary;
  // Only with end_marker set may the encoder finish the stream with an end-of-payload marker.
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  Bytes stream(lzma_stream_buffer_bound(data.size()) + 64);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = stream.data();
  s.avail_out = stream.size();
  // Repeats while lzma_code returns LZMA_OK, which stops at LZMA_STREAM_END once all input is
  // encoded.
  while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
  }
  stream.resize(s.total_out);
  lzma_end(&s);
  // With preset 6 (lc 3, lp 0, pb 2) this gives (2*5+0)*9+3 = 93.
  const auto props = static_cast<std::uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  Bytes out = {9, 20, 5, 0, props};
  // The dictionary size follows the property byte as four little-endian bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(dictionary >> (8 * i)));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

Bytes Lzma2Item(std::span<const std::uint8_t> data) { return mkpatch::EncodeLzma2Item(data); }

void WriteZip(const fs::path& path, const std::vector<Entry>& entries, const std::string& comment,
              std::span<const std::uint8_t> prefix) {
  mkpatch::ZipWriter zip;
  if (!zip.Open(path.string(), prefix)) throw std::runtime_error("zip open");
  for (const Entry& e : entries) {
    // A negative uncompressed falls back to data.size(), so stored entries need no size while
    // deflated ones pass their original length.
    const auto size = static_cast<std::uint32_t>(e.uncompressed >= 0 ? e.uncompressed : static_cast<std::int64_t>(e.data.size()));
    if (!zip.Add(e.name, e.method, e.data, size, 0)) throw std::runtime_error("zip add");
  }
  if (!zip.Finish(comment)) throw std::runtime_error("zip finish");
}

Bytes BsdiffItem(const std::vector<Triple>& triples, std::span<const std::uint8_t> diff,
                 std::span<const std::uint8_t> extra, std::int64_t new_size,
                 std::span<const std::uint8_t> control_tail) {
  Bytes control;
  for (const Triple& t : triples) {
    mkpatch::PutOffset(control, t.x);
    mkpatch::PutOffset(control, t.y);
    mkpatch::PutOffset(control, t.z);
  }
  // control_tail lets a test append arbitrary bytes after the last triple.
  control.insert(control.end(), control_tail.begin(), control_tail.end());
  const Bytes c = mkpatch::Bzip2(control), d = mkpatch::Bzip2(diff), e = mkpatch::Bzip2(extra);
  // Header: magic, compressed control length, compressed diff length, new file size; the extra
  // block has no length field and runs to the end of the item.
  Bytes item = ToBytes("BSDIFF40");
  mkpatch::PutOffset(item, static_cast<std::int64_t>(c.size()));
  mkpatch::PutOffset(item, static_cast<std::int64_t>(d.size()));
  mkpatch::PutOffset(item, new_size);
  item.insert(item.end(), c.begin(), c.end());
  item.insert(item.end(), d.begin(), d.end());
  item.insert(item.end(), e.begin(), e.end());
  return item;
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  // Starting from 0 gives the plain CRC-32 that ZIP also uses.
  return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
}

void AppendCrc(Bytes& item, std::span<const std::uint8_t> data) {
  const std::uint32_t crc = Crc32(data);
  for (int i = 0; i < 4; ++i) item.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
}

std::string CaseName(std::string_view what) {
  std::string name;
  // Example: "raw, deflated entry" becomes "raw__deflated_entry"; the unsigned char cast keeps
  // isalnum defined for bytes above 127.
  for (const char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string Describe(patch::Tag tag, const patch::ErrorCode& ec) {
  // Example: a null tag with an empty code gives "ok (system:0)".
  return std::string(tag ? tag : "ok") + " (" + ec.category().name() + ":" + std::to_string(ec.value()) + ")";
}

}  // namespace patch_test
