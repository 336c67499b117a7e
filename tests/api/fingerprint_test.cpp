#include "api/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace api {
namespace {

constexpr char kCpuInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
    "stepping\t: 4\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: AuthenticAMD\n"
    "model name\t: Other\n";

// An ARM machine names neither its model nor its vendor this way.
constexpr char kArmCpuInfo[] =
    "processor\t: 0\n"
    "BogoMIPS\t: 48.00\n"
    "CPU implementer\t: 0x41\n";

TEST(Fingerprint, CpuFieldsComeFromTheFirstProcessor) {
  EXPECT_EQ(CpuInfoField(kCpuInfo, "model name"), "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(CpuInfoField(kCpuInfo, "model"), "85");
  EXPECT_EQ(CpuIdentifier(kCpuInfo), "GenuineIntel Family 6 Model 85 Stepping 4");
  EXPECT_EQ(CpuInfoField(kArmCpuInfo, "model name"), std::nullopt);
  EXPECT_EQ(CpuIdentifier(kArmCpuInfo), std::nullopt);
}

TEST(Fingerprint, ValuesAreCheckedAsUtf16WithTheirTerminatingZero) {
  // zlib.crc32 over the bytes 61 00 00 00, and over "Кот" and its zero in UTF-16LE.
  EXPECT_EQ(ValueCrc("a"), 0xA2DE4F7Au);
  EXPECT_EQ(ValueCrc("Кот"), 0x81F22EEEu);
  EXPECT_EQ(ValueCrc(""), std::nullopt);
  // 127 characters and the zero fill the 256 bytes a value may take; one more is too long.
  EXPECT_TRUE(ValueCrc(std::string(127, 'x')).has_value());
  EXPECT_EQ(ValueCrc(std::string(128, 'x')), std::nullopt);
}

TEST(Fingerprint, SizesFoldAndTimesCountFrom1601) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t folded;
  };
  const Case cases[] = {
      {0, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x100000000u, 0x10000u},
      {0x0000000200000003u, 0x20003u},
      {0xFFFF000000000000u, 0},  // the shift drops what does not fit in 32 bits
      {0x000001D1A94A2000u, 0x01D10000u ^ 0xA94A2000u},  // 2 TB
  };
  for (const Case& c : cases) EXPECT_EQ(FoldSize(c.bytes), c.folded) << c.bytes;
  EXPECT_EQ(FileTime(0, 0), 116444736000000000u);
  EXPECT_EQ(FileTime(1, 250), 116444736010000002u);
}

TEST(Fingerprint, MembersKeepTheirOrderAndReachThePageAsAnObject) {
  const std::array<std::string, 7> order = {"svsn", "sdt0", "sdt1", "svsz", "guid", "cpns", "cpid"};
  const FingerprintMembers members = MachineFingerprint();
  auto at = order.begin();
  for (const auto& [name, value] : members) {
    at = std::find(at, order.end(), name);
    ASSERT_NE(at, order.end()) << name << " out of order or unknown";
  }
  EXPECT_EQ(FingerprintScript({{"svsn", 1}, {"sdt0", 4294967295u}, {"guid", 0}}),
            u"{\"svsn\":1,\"sdt0\":4294967295,\"guid\":0,}");
  EXPECT_EQ(FingerprintScript({}), u"{}");
}

}  // namespace
}  // namespace api
