#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

// The machine fingerprint: up to seven numbers, each present only when its source could be
// read, always in the order svsn, sdt0, sdt1, svsz, guid, cpns, cpid.
using FingerprintMembers = std::vector<std::pair<std::string, std::uint32_t>>;

// Reads the Linux sources: the root file system's id and size (svsn, svsz), the birth time of
// /usr or else /etc (sdt0, sdt1), /etc/machine-id (guid), and the first processor's model name
// (cpns) and vendor, family, model and stepping (cpid) from /proc/cpuinfo.
[[nodiscard]] FingerprintMembers MachineFingerprint();

// The fingerprint as the page receives it: {"svsn":1,"sdt0":2,...}.
[[nodiscard]] std::u16string FingerprintScript(const FingerprintMembers& members);

// CRC-32 of a text value as the fingerprint takes it: its UTF-16 little-endian bytes with the
// terminating zero. Values of more than 256 such bytes are left out, as are empty ones.
[[nodiscard]] std::optional<std::uint32_t> ValueCrc(std::string_view utf8);

// A field of the first processor in /proc/cpuinfo text ("model name", "cpu family", ...).
[[nodiscard]] std::optional<std::string> CpuInfoField(std::string_view cpuinfo,
                                                      std::string_view key);

// The processor identifier built from /proc/cpuinfo: "GenuineIntel Family 6 Model 85 Stepping 7".
[[nodiscard]] std::optional<std::string> CpuIdentifier(std::string_view cpuinfo);

// A 64-bit size folded to 32 bits: (high << 16) XOR low, in 32-bit arithmetic.
[[nodiscard]] std::uint32_t FoldSize(std::uint64_t bytes);

// A time as a FILETIME count: 100 ns steps since 1601-01-01.
[[nodiscard]] std::uint64_t FileTime(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace api
