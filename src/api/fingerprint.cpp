/*
 * Collects numbers that identify the machine from Linux sources and writes them as the object the
 * page receives. MachineFingerprint asks statvfs about the root file system, statx for the birth
 * time of /usr or /etc, and reads /etc/machine-id and /proc/cpuinfo. A source that fails only
 * leaves its members out, and the rest keep their fixed order. Text sources become a CRC-32
 * through ValueCrc, and 64-bit values are split or folded to 32 bits.
 */
#include "api/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "bridge/script_value.h"

namespace api {
namespace {

// The longest value the fingerprint takes, in UTF-16 bytes with the terminating zero.
constexpr std::size_t kMaxValueBytes = 256;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips spaces, tabs and line ends from both sides, so "  8 \n" gives "8". An all-blank text
// gives an empty view.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void Add(FingerprintMembers& members, const char* name, std::optional<std::uint32_t> value) {
  if (value) members.emplace_back(name, *value);
}

}  // namespace

// Each UTF-16 unit goes out low byte first, so "ab" gives 61 00 62 00 00 00, six bytes counting
// the zero. The 256-byte cap therefore allows at most 127 units of text.
std::optional<std::uint32_t> ValueCrc(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  std::u16string text = bridge::Widen(utf8);
  text.push_back(u'\0');
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  if (bytes.size() > kMaxValueBytes) return std::nullopt;
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                          reinterpret_cast<const Bytef*>(bytes.data()),
                                          static_cast<uInt>(bytes.size())));
}

// Walks the text line by line, and a last line without a newline ends at the text's end. The key
// must equal the trimmed part before the first colon, so "model" does not match "model name". A
// matching key with a blank value gives nullopt without searching further.
std::optional<std::string> CpuInfoField(std::string_view cpuinfo, std::string_view key) {
  std::size_t start = 0;
  while (start < cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', start);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(start, end - start);
    // A blank line ends the first processor's block.
    if (Trim(line).empty() && start > 0) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Trim(line.substr(0, colon)) == key) {
      const std::string_view value = Trim(line.substr(colon + 1));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CpuIdentifier(std::string_view cpuinfo) {
  const auto vendor = CpuInfoField(cpuinfo, "vendor_id");
  const auto family = CpuInfoField(cpuinfo, "cpu family");
  const auto model = CpuInfoField(cpuinfo, "model");
  const auto stepping = CpuInfoField(cpuinfo, "stepping");
  // All four fields are needed, and one missing leaves cpid out.
  if (!vendor || !family || !model || !stepping) return std::nullopt;
  return *vendor + " Family " + *family + " Model " + *model + " Stepping " + *stepping;
}

// The high half is shifted in 32-bit arithmetic, so its top 16 bits are lost. For example,
// 0x1_0000_0005 gives 0x10000 ^ 5 = 0x10005.
std::uint32_t FoldSize(std::uint64_t bytes) {
  const auto high = static_cast<std::uint32_t>(bytes >> 32);
  const auto low = static_cast<std::uint32_t>(bytes);
  return (high << 16) ^ low;
}

// Seconds 0 and 250 ns give 11644473600 × 10,000,000 + 2; anything below 100 ns is cut off.
std::uint64_t FileTime(std::int64_t seconds, std::uint32_t nanoseconds) {
  return static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970) * 10000000u +
         nanoseconds / 100u;
}

FingerprintMembers MachineFingerprint() {
  FingerprintMembers members;

  struct statvfs volume {};
  const bool have_volume = statvfs("/", &volume) == 0;
  if (have_volume) {
    const auto fsid = static_cast<std::uint64_t>(volume.f_fsid);
    Add(members, "svsn", static_cast<std::uint32_t>(fsid) ^ static_cast<std::uint32_t>(fsid >> 32));
  }

  for (const char* dir : {"/usr", "/etc"}) {
    struct statx st {};
    // The mask check skips a file system that does not report birth times. The break means /etc is
    // used only when /usr gives none.
    if (statx(AT_FDCWD, dir, 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) {
      continue;
    }
    const std::uint64_t time = FileTime(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    Add(members, "sdt0", static_cast<std::uint32_t>(time));
    Add(members, "sdt1", static_cast<std::uint32_t>(time >> 32));
    break;
  }

  if (have_volume) {
    Add(members, "svsz", FoldSize(static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize));
  }

  // Trim drops the file's trailing newline before the CRC.
  if (const auto id = ReadFile("/etc/machine-id")) Add(members, "guid", ValueCrc(Trim(*id)));

  if (const auto cpuinfo = ReadFile("/proc/cpuinfo")) {
    if (const auto name = CpuInfoField(*cpuinfo, "model name"))
      Add(members, "cpns", ValueCrc(*name));
    if (const auto id = CpuIdentifier(*cpuinfo)) Add(members, "cpid", ValueCrc(*id));
  }
  return members;
}

// Every member is followed by a comma, giving for example {"svsn":1,"guid":2,}. An empty list
// gives "{}".
std::u16string FingerprintScript(const FingerprintMembers& members) {
  std::u16string out = u"{";
  for (const auto& [name, value] : members) {
    out += u'"' + bridge::Widen(name) + u"\":" + bridge::Widen(std::to_string(value)) + u',';
  }
  out += u'}';
  return out;
}

}  // namespace api
