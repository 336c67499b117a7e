/*
 * Maps setting names sent by the page onto the torrent engine. One fixed table gives each name a
 * value type and a route: a plain engine setting, a ratio stored as a percentage, one of the local
 * peer class's rate limits, or a name the engine has dropped. FindSetting and apply_setting both
 * search the table by exact name and treat dropped names exactly like unknown ones.
 * AllSettingNames still lists the dropped names. apply_setting takes every value as a double and
 * converts it by route and type before it changes the session.
 */
#include "torrent/session_settings.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <libtorrent/peer_class.hpp>
#include <libtorrent/settings_pack.hpp>

namespace torrent {
namespace {

// The type the page's value is converted to before use. It is separate from Route because the same
// type can reach the engine in different ways.
enum class Type { kInt, kBool, kFloat };

// Where a value goes once converted. Every route except kSetting needs its own handling in
// apply_setting.
enum class Route {
  kSetting,             // the engine setting of the same name
  kPercent,             // a ratio the engine now keeps as an integer percentage
  kLocalDownloadLimit,  // the download limit of the engine's local peer class
  kLocalUploadLimit,    // the upload limit of the engine's local peer class
  kGone,                // the engine has dropped it and nothing takes its place
};

// One table entry. The name is both the page's key and, for the kSetting and kPercent routes, the
// name passed to the engine's setting_by_name.
struct Setting {
  std::string_view name;
  Type type;
  Route route;
};

// The names the page may set, by the type the value is converted to.
constexpr std::array<Setting, 165> kSettings = {{
    {"active_dht_limit", Type::kInt, Route::kSetting},
    {"active_downloads", Type::kInt, Route::kSetting},
    {"active_limit", Type::kInt, Route::kSetting},
    {"active_lsd_limit", Type::kInt, Route::kSetting},
    {"active_seeds", Type::kInt, Route::kSetting},
    {"active_tracker_limit", Type::kInt, Route::kSetting},
    {"alert_queue_size", Type::kInt, Route::kSetting},
    {"allowed_fast_set_size", Type::kInt, Route::kSetting},
    {"auto_manage_interval", Type::kInt, Route::kSetting},
    {"auto_manage_startup", Type::kInt, Route::kSetting},
    {"auto_scrape_interval", Type::kInt, Route::kSetting},
    {"auto_scrape_min_interval", Type::kInt, Route::kSetting},
    {"cache_buffer_chunk_size", Type::kInt, Route::kSetting},
    {"cache_expiry", Type::kInt, Route::kSetting},
    {"cache_size", Type::kInt, Route::kSetting},
    {"choking_algorithm", Type::kInt, Route::kSetting},
    {"connection_speed", Type::kInt, Route::kSetting},
    {"connections_limit", Type::kInt, Route::kSetting},
    {"connections_slack", Type::kInt, Route::kSetting},
    {"decrease_est_reciprocation_rate", Type::kInt, Route::kSetting},
    {"default_cache_min_age", Type::kInt, Route::kSetting},
    {"default_est_reciprocation_rate", Type::kInt, Route::kSetting},
    {"dht_announce_interval", Type::kInt, Route::kSetting},
    {"dht_upload_rate_limit", Type::kInt, Route::kSetting},
    {"disk_cache_algorithm", Type::kInt, Route::kGone},
    {"disk_io_read_mode", Type::kInt, Route::kSetting},
    {"disk_io_write_mode", Type::kInt, Route::kSetting},
    {"download_rate_limit", Type::kInt, Route::kSetting},
    {"explicit_cache_interval", Type::kInt, Route::kGone},
    {"file_checks_delay_per_block", Type::kInt, Route::kSetting},
    {"file_pool_size", Type::kInt, Route::kSetting},
    {"half_open_limit", Type::kInt, Route::kSetting},
    {"handshake_timeout", Type::kInt, Route::kSetting},
    {"inactive_down_rate", Type::kInt, Route::kSetting},
    {"inactive_up_rate", Type::kInt, Route::kSetting},
    {"inactivity_timeout", Type::kInt, Route::kSetting},
    {"increase_est_reciprocation_rate", Type::kInt, Route::kSetting},
    {"initial_picker_threshold", Type::kInt, Route::kSetting},
    {"listen_queue_size", Type::kInt, Route::kSetting},
    {"local_download_rate_limit", Type::kInt, Route::kLocalDownloadLimit},
    {"local_service_announce_interval", Type::kInt, Route::kSetting},
    {"local_upload_rate_limit", Type::kInt, Route::kLocalUploadLimit},
    {"max_allowed_in_request_queue", Type::kInt, Route::kSetting},
    {"max_failcount", Type::kInt, Route::kSetting},
    {"max_http_recv_buffer_size", Type::kInt, Route::kSetting},
    {"max_metadata_size", Type::kInt, Route::kSetting},
    {"max_out_request_queue", Type::kInt, Route::kSetting},
    {"max_paused_peerlist_size", Type::kInt, Route::kSetting},
    {"max_peerlist_size", Type::kInt, Route::kSetting},
    {"max_pex_peers", Type::kInt, Route::kSetting},
    {"max_queued_disk_bytes", Type::kInt, Route::kSetting},
    {"max_queued_disk_bytes_low_watermark", Type::kInt, Route::kGone},
    {"max_rejects", Type::kInt, Route::kSetting},
    {"max_sparse_regions", Type::kInt, Route::kGone},
    {"max_suggest_pieces", Type::kInt, Route::kSetting},
    {"min_announce_interval", Type::kInt, Route::kSetting},
    {"min_reconnect_time", Type::kInt, Route::kSetting},
    {"mixed_mode_algorithm", Type::kInt, Route::kSetting},
    {"num_optimistic_unchoke_slots", Type::kInt, Route::kSetting},
    {"num_want", Type::kInt, Route::kSetting},
    {"optimistic_disk_retry", Type::kInt, Route::kSetting},
    {"optimistic_unchoke_interval", Type::kInt, Route::kSetting},
    {"peer_connect_timeout", Type::kInt, Route::kSetting},
    {"peer_timeout", Type::kInt, Route::kSetting},
    {"peer_turnover_interval", Type::kInt, Route::kSetting},
    {"piece_timeout", Type::kInt, Route::kSetting},
    {"read_cache_line_size", Type::kInt, Route::kSetting},
    {"read_job_every", Type::kInt, Route::kGone},
    {"recv_socket_buffer_size", Type::kInt, Route::kSetting},
    {"request_queue_time", Type::kInt, Route::kSetting},
    {"request_timeout", Type::kInt, Route::kSetting},
    {"seed_choking_algorithm", Type::kInt, Route::kSetting},
    {"seed_time_limit", Type::kInt, Route::kSetting},
    {"seeding_piece_quota", Type::kInt, Route::kSetting},
    {"send_buffer_low_watermark", Type::kInt, Route::kSetting},
    {"send_buffer_watermark", Type::kInt, Route::kSetting},
    {"send_buffer_watermark_factor", Type::kInt, Route::kSetting},
    {"send_socket_buffer_size", Type::kInt, Route::kSetting},
    {"share_mode_target", Type::kInt, Route::kSetting},
    {"ssl_listen", Type::kInt, Route::kSetting},
    {"stop_tracker_timeout", Type::kInt, Route::kSetting},
    {"suggest_mode", Type::kInt, Route::kSetting},
    {"tick_interval", Type::kInt, Route::kSetting},
    {"torrent_connect_boost", Type::kInt, Route::kSetting},
    {"tracker_backoff", Type::kInt, Route::kSetting},
    {"tracker_completion_timeout", Type::kInt, Route::kSetting},
    {"tracker_maximum_response_length", Type::kInt, Route::kSetting},
    {"tracker_receive_timeout", Type::kInt, Route::kSetting},
    {"udp_tracker_token_expiry", Type::kInt, Route::kSetting},
    {"unchoke_interval", Type::kInt, Route::kSetting},
    {"unchoke_slots_limit", Type::kInt, Route::kSetting},
    {"upload_rate_limit", Type::kInt, Route::kSetting},
    {"urlseed_pipeline_size", Type::kInt, Route::kSetting},
    {"urlseed_timeout", Type::kInt, Route::kSetting},
    {"urlseed_wait_retry", Type::kInt, Route::kSetting},
    {"utp_connect_timeout", Type::kInt, Route::kSetting},
    {"utp_fin_resends", Type::kInt, Route::kSetting},
    {"utp_gain_factor", Type::kInt, Route::kSetting},
    {"utp_loss_multiplier", Type::kInt, Route::kSetting},
    {"utp_min_timeout", Type::kInt, Route::kSetting},
    {"utp_num_resends", Type::kInt, Route::kSetting},
    {"utp_syn_resends", Type::kInt, Route::kSetting},
    {"utp_target_delay", Type::kInt, Route::kSetting},
    {"whole_pieces_threshold", Type::kInt, Route::kSetting},
    {"write_cache_line_size", Type::kInt, Route::kSetting},
    {"allow_multiple_connections_per_ip", Type::kBool, Route::kSetting},
    {"allow_reordered_disk_operations", Type::kBool, Route::kGone},
    {"always_send_user_agent", Type::kBool, Route::kSetting},
    {"announce_double_nat", Type::kBool, Route::kSetting},
    {"announce_to_all_tiers", Type::kBool, Route::kSetting},
    {"announce_to_all_trackers", Type::kBool, Route::kSetting},
    {"apply_ip_filter_to_trackers", Type::kBool, Route::kSetting},
    {"auto_manage_prefer_seeds", Type::kBool, Route::kSetting},
    {"ban_web_seeds", Type::kBool, Route::kSetting},
    {"broadcast_lsd", Type::kBool, Route::kSetting},
    {"close_redundant_connections", Type::kBool, Route::kSetting},
    {"coalesce_reads", Type::kBool, Route::kSetting},
    {"coalesce_writes", Type::kBool, Route::kSetting},
    {"disable_hash_checks", Type::kBool, Route::kSetting},
    {"dont_count_slow_torrents", Type::kBool, Route::kSetting},
    {"drop_skipped_requests", Type::kBool, Route::kGone},
    {"enable_incoming_tcp", Type::kBool, Route::kSetting},
    {"enable_incoming_utp", Type::kBool, Route::kSetting},
    {"enable_outgoing_tcp", Type::kBool, Route::kSetting},
    {"enable_outgoing_utp", Type::kBool, Route::kSetting},
    {"explicit_read_cache", Type::kBool, Route::kGone},
    {"force_proxy", Type::kBool, Route::kSetting},
    {"free_torrent_hashes", Type::kBool, Route::kGone},
    {"guided_read_cache", Type::kBool, Route::kSetting},
    {"ignore_limits_on_local_network", Type::kBool, Route::kSetting},
    {"ignore_resume_timestamps", Type::kBool, Route::kSetting},
    {"incoming_starts_queued_torrents", Type::kBool, Route::kSetting},
    {"lazy_bitfields", Type::kBool, Route::kSetting},
    {"lock_disk_cache", Type::kBool, Route::kSetting},
    {"lock_files", Type::kBool, Route::kSetting},
    {"low_prio_disk", Type::kBool, Route::kSetting},
    {"no_connect_privileged_ports", Type::kBool, Route::kSetting},
    {"no_recheck_incomplete_resume", Type::kBool, Route::kSetting},
    {"optimize_hashing_for_speed", Type::kBool, Route::kGone},
    {"prefer_udp_trackers", Type::kBool, Route::kSetting},
    {"prioritize_partial_pieces", Type::kBool, Route::kSetting},
    {"rate_limit_ip_overhead", Type::kBool, Route::kSetting},
    {"rate_limit_utp", Type::kBool, Route::kSetting},
    {"report_redundant_bytes", Type::kBool, Route::kSetting},
    {"report_true_downloaded", Type::kBool, Route::kSetting},
    {"report_web_seed_downloads", Type::kBool, Route::kSetting},
    {"seeding_outgoing_connections", Type::kBool, Route::kSetting},
    {"send_redundant_have", Type::kBool, Route::kSetting},
    {"smooth_connects", Type::kBool, Route::kSetting},
    {"strict_end_game_mode", Type::kBool, Route::kSetting},
    {"strict_super_seeding", Type::kBool, Route::kSetting},
    {"support_merkle_torrents", Type::kBool, Route::kSetting},
    {"support_share_mode", Type::kBool, Route::kSetting},
    {"upnp_ignore_nonrouters", Type::kBool, Route::kSetting},
    {"use_dht_as_fallback", Type::kBool, Route::kSetting},
    {"use_disk_cache_pool", Type::kBool, Route::kSetting},
    {"use_disk_read_ahead", Type::kBool, Route::kSetting},
    {"use_parole_mode", Type::kBool, Route::kSetting},
    {"use_read_cache", Type::kBool, Route::kSetting},
    {"utp_dynamic_sock_buf", Type::kBool, Route::kGone},
    {"volatile_read_cache", Type::kBool, Route::kSetting},
    {"peer_turnover", Type::kFloat, Route::kPercent},
    {"peer_turnover_cutoff", Type::kFloat, Route::kPercent},
    {"seed_time_ratio_limit", Type::kFloat, Route::kPercent},
    {"share_ratio_limit", Type::kFloat, Route::kPercent},
}};

// Converts a double to int by truncating toward zero and clamping to the int range. For example
// 2.9 gives 2, -2.9 gives -2, 1e12 gives INT_MAX, and infinities clamp the same way. NaN has no
// integer value, so it becomes 0.
int Truncate(double value) {
  if (std::isnan(value)) return 0;
  // Testing the range before the cast matters, because casting a double outside int's range is
  // undefined behaviour.
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

// A linear search over the table with an exact, case-sensitive comparison. It returns the first
// entry whose name matches, or nullptr when none does.
const Setting* Find(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A read-modify-write of the local peer class. Fetching the current info first keeps its other
// fields as they were when one limit changes.
void SetLocalLimit(lt::session& session, Route route, int limit) {
  lt::peer_class_info info = session.get_peer_class(lt::session::local_peer_class_id);
  // The engine takes 0 as unlimited; so did the page's older engine for anything below 1.
  (route == Route::kLocalDownloadLimit ? info.download_limit : info.upload_limit) =
      limit > 0 ? limit : 0;
  // Writing back the whole info makes the new limit take effect.
  session.set_peer_class(lt::session::local_peer_class_id, info);
}

}  // namespace

// Copies names in table order: integers, then booleans, then floats, with dropped names kept in
// place.
std::vector<std::string_view> AllSettingNames() {
  std::vector<std::string_view> names;
  for (const Setting& s : kSettings) names.push_back(s.name);
  return names;
}

// Dropped names get nullopt, the same answer as unknown names, so the page cannot tell them apart
// here.
std::optional<SettingKind> FindSetting(std::string_view name) {
  const Setting* s = Find(name);
  if (s == nullptr || s->route == Route::kGone) return std::nullopt;
  switch (s->type) {
    case Type::kInt: return SettingKind::kInt;
    case Type::kBool: return SettingKind::kBool;
    case Type::kFloat: return SettingKind::kFloat;
  }
  // Not reached for the three Type values above; it keeps every path of the function returning a
  // value.
  return std::nullopt;
}

// Looks the name up once, then dispatches on its route. Each successful route applies exactly one
// change to the session and returns.
void apply_setting(lt::session& session, std::string_view name, double value) {
  const Setting* s = Find(name);
  // The check comes before any session call, so an unknown or dropped name leaves the session
  // untouched.
  if (s == nullptr || s->route == Route::kGone) throw std::invalid_argument("name");

  switch (s->route) {
    case Route::kLocalDownloadLimit:
    case Route::kLocalUploadLimit:
      // Both local limits share one helper, which picks the download or upload field from the
      // route. Truncation happens first, so 1023.7 becomes 1023 and -4 becomes 0 inside
      // SetLocalLimit.
      SetLocalLimit(session, s->route, Truncate(value));
      return;
    // The page sends a ratio and the engine stores an integer percentage.
    case Route::kPercent: {
      // Passing the value through float first matches the single-precision rounding described for
      // floats. The result is widened back to double before scaling.
      const float ratio = static_cast<float>(value);
      lt::settings_pack pack;
      // Rounds half away from zero, then clamps. For example 1.5 gives 150, 0.125 gives 13, and
      // 0.333 gives 33.
      pack.set_int(lt::setting_by_name(lt::string_view(s->name.data(), s->name.size())), Truncate(std::round(double{ratio} * 100.0)));
      session.apply_settings(std::move(pack));
      return;
    }
    // Every setting of this route is one int or bool engine setting looked up by its own name,
    // applied in a pack that holds only that setting.
    case Route::kSetting: {
      lt::settings_pack pack;
      const int id = lt::setting_by_name(lt::string_view(s->name.data(), s->name.size()));
      if (s->type == Type::kBool) {
        // NaN differs from zero, so it counts as true.
        pack.set_bool(id, value != 0.0);
      } else {
        // Integer settings truncate toward zero, so 30.9 seconds is applied as 30.
        pack.set_int(id, Truncate(value));
      }
      session.apply_settings(std::move(pack));
      return;
    }
    // Cannot be reached, because dropped names throw above; the case is listed so the switch
    // covers every Route.
    case Route::kGone:
      break;
  }
}

}  // namespace torrent
