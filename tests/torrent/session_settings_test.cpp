/*
 * Tests apply_setting, which sets one engine setting on an lt::session from a name and a double,
 * converting the number to the setting's type. It also tests FindSetting, which tells whether a
 * name is accepted and which kind it has. Each fixture owns a session with no listen interfaces
 * and with DHT, local discovery, UPnP and NAT-PMP off. Stored values are read back through
 * get_settings by name. The cases cover integer truncation and clamping, nonzero booleans, ratios
 * scaled to percentages, local peer-class rate limits and rejected names.
 */
#include "torrent/session_settings.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace torrent {
namespace {

// A session that opens no sockets.
lt::session QuietSession() {
  // An empty listen_interfaces string leaves the session with no listening socket.
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  return lt::session(lt::session_params(std::move(pack)));
}

class SessionSettingsTest : public testing::Test {
 protected:
  int Int(const char* name) {
    return session_.get_settings().get_int(lt::setting_by_name(name));
  }
  bool Bool(const char* name) {
    return session_.get_settings().get_bool(lt::setting_by_name(name));
  }

  lt::session session_ = QuietSession();
};

TEST_F(SessionSettingsTest, IntegersAreTruncatedTowardZero) {
  const struct {
    const char* name;
    double value;
    int stored;
  } cases[] = {
      {"connections_limit", 199.9, 199},
      {"active_downloads", -1.5, -1},
      {"download_rate_limit", 65536, 65536},
      {"upload_rate_limit", 1024.7, 1024},
      {"mixed_mode_algorithm", 0, 0},
      {"active_downloads", 1e12, 2147483647},
      {"cache_size", 512, 512},
  };
  // Conversion truncates toward zero and clamps: 199.9 becomes 199, -1.5 becomes -1, and 1e12 is
  // held at the largest int, 2147483647.
  for (const auto& c : cases) {
    apply_setting(session_, c.name, c.value);
    EXPECT_EQ(Int(c.name), c.stored) << c.name << " " << c.value;
  }
}

// Any value other than zero is stored as true, including 0.5, -2 and NaN.
TEST_F(SessionSettingsTest, BooleansAreTrueUnlessZero) {
  const struct {
    const char* name;
    double value;
    bool stored;
  } cases[] = {
      {"enable_incoming_utp", 0.5, true},  {"enable_incoming_utp", 0, false},
      {"enable_outgoing_utp", -2, true},   {"enable_outgoing_utp", 0, false},
      {"announce_to_all_trackers", 1, true}, {"announce_to_all_tiers", NAN, true},
  };
  for (const auto& c : cases) {
    apply_setting(session_, c.name, c.value);
    EXPECT_EQ(Bool(c.name), c.stored) << c.name << " " << c.value;
  }
}

// Ratio settings are given as fractions and stored as percent: 2.5 becomes 250, 7 becomes 700,
// 0.04 becomes 4 and 0.9 becomes 90.
TEST_F(SessionSettingsTest, RatiosBecomeTheEnginesPercentages) {
  apply_setting(session_, "share_ratio_limit", 2.5);
  apply_setting(session_, "seed_time_ratio_limit", 7);
  apply_setting(session_, "peer_turnover", 0.04);
  apply_setting(session_, "peer_turnover_cutoff", 0.9);
  EXPECT_EQ(Int("share_ratio_limit"), 250);
  EXPECT_EQ(Int("seed_time_ratio_limit"), 700);
  EXPECT_EQ(Int("peer_turnover"), 4);
  EXPECT_EQ(Int("peer_turnover_cutoff"), 90);
}

// These two names are applied as limits of the local peer class; 300000.9 truncates to 300000, and
// both zero and a negative value leave a limit of 0.
TEST_F(SessionSettingsTest, LocalRateLimitsGoToTheLocalPeerClass) {
  apply_setting(session_, "local_download_rate_limit", 300000.9);
  apply_setting(session_, "local_upload_rate_limit", 200000);
  lt::peer_class_info local = session_.get_peer_class(lt::session::local_peer_class_id);
  EXPECT_EQ(local.download_limit, 300000);
  EXPECT_EQ(local.upload_limit, 200000);

  apply_setting(session_, "local_download_rate_limit", 0);
  apply_setting(session_, "local_upload_rate_limit", -5);
  local = session_.get_peer_class(lt::session::local_peer_class_id);
  EXPECT_EQ(local.download_limit, 0);
  EXPECT_EQ(local.upload_limit, 0);
}

TEST_F(SessionSettingsTest, UnknownAndDroppedNamesAreRejected) {
  const char* rejected[] = {
      // not settable by name
      "Connections_limit", "connections_limit ", "", "user_agent", "listen_interfaces",
      "no_such_setting",
      // gone from the engine without a replacement
      "disk_cache_algorithm", "explicit_cache_interval", "max_queued_disk_bytes_low_watermark",
      "max_sparse_regions", "read_job_every", "allow_reordered_disk_operations",
      "drop_skipped_requests", "explicit_read_cache", "free_torrent_hashes",
      "optimize_hashing_for_speed", "utp_dynamic_sock_buf"};
  // Read before the loop to show that no rejected call, including the misspelled forms of this
  // name, changed the real setting.
  const int before = Int("connections_limit");
  for (const char* name : rejected) {
    try {
      apply_setting(session_, name, 1);
      ADD_FAILURE() << name << " accepted";
    } catch (const std::invalid_argument& e) {
      // A rejected name throws invalid_argument whose text is just "name", and FindSetting returns
      // nothing for it.
      EXPECT_STREQ(e.what(), "name");
    }
    EXPECT_FALSE(FindSetting(name).has_value()) << name;
  }
  EXPECT_EQ(Int("connections_limit"), before);
}

// Spot-checks that FindSetting reports the kind that apply_setting converts to, across int, bool
// and ratio names, with local_upload_rate_limit counted as an int.
TEST(SettingNamesTest, EveryAcceptedNameHasItsType) {
  const struct {
    const char* name;
    SettingKind kind;
  } cases[] = {
      {"active_dht_limit", SettingKind::kInt},     {"whole_pieces_threshold", SettingKind::kInt},
      {"local_upload_rate_limit", SettingKind::kInt}, {"ssl_listen", SettingKind::kInt},
      {"allow_multiple_connections_per_ip", SettingKind::kBool},
      {"volatile_read_cache", SettingKind::kBool}, {"lock_files", SettingKind::kBool},
      {"peer_turnover", SettingKind::kFloat},      {"share_ratio_limit", SettingKind::kFloat},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FindSetting(c.name).has_value()) << c.name;
    EXPECT_EQ(*FindSetting(c.name), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace torrent

namespace torrent {
namespace {

TEST_F(SessionSettingsTest, EveryAcceptedNameReachesTheEngine) {
  int accepted = 0;
  // Applying 1 to every accepted name must not throw; of the 165 names that AllSettingNames lists,
  // 154 are accepted and 11 are skipped.
  for (const std::string_view name : AllSettingNames()) {
    if (!FindSetting(name)) continue;
    ++accepted;
    EXPECT_NO_THROW(apply_setting(session_, name, 1)) << name;
  }
  EXPECT_EQ(accepted, 154);
  EXPECT_EQ(AllSettingNames().size(), 165u);
}

}  // namespace
}  // namespace torrent
