/*
 * Turns one engine alert into the text the page reads: its kind name, its category bits and the
 * members of its data object. render_alert switches on the alert's runtime type, casts to the
 * matching concrete class and writes each member through an ObjectTextWriter that appends to the
 * caller's string, while the caller supplies the surrounding braces. Helper functions cover the
 * repeated shapes: a message that falls back to the error code's text, and a peer with a block and
 * a piece.
 */
#include "torrent/alert_renderer.h"

#include <cstdint>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error.hpp>

#include "torrent/object_text_writer.h"

// A few kinds, and a few members the page still reads, exist only in the engine's deprecated
// interface; they are still raised and filled.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace torrent {
namespace {

template <class T>
const T& As(const lt::alert& alert) {
  // Callers pass only an alert whose type() matched T's alert_type in the switch, so the cast
  // never yields null before it is dereferenced.
  return *lt::alert_cast<T>(&alert);
}

// A text the engine may leave empty where the error code tells the story.
std::string MessageOr(const char* message, const lt::error_code& error) {
  // A null or empty message gives the error's own text; with no error either, the result is the
  // empty string, so the member is still written.
  if (message != nullptr && *message != '\0') return message;
  return error ? error.message() : std::string();
}

// The shape shared by the block alerts: the peer's address with its port dropped, then the block
// and piece numbers, the piece cast from the engine's strong index type to int.
void PeerBlock(ObjectTextWriter& w, const lt::peer_alert& a, int block, lt::piece_index_t piece) {
  w.Address("ip", a.endpoint.address());
  w.Int("block_index", block);
  w.Int("piece_index", static_cast<int>(piece));
}

}  // namespace

// An alert whose what() is "state_changed" is named "state_changed_alert".
std::string AlertTypeName(const lt::alert& alert) { return std::string(alert.what()) + "_alert"; }

int AlertCategory(const lt::alert& alert) {
  // The category is a flag type; it goes through its 32-bit value first, so a set top bit comes
  // out as a negative int rather than being lost.
  return static_cast<int>(static_cast<std::uint32_t>(alert.category()));
}

void render_alert(const lt::alert& alert, std::string& out) {
  // Every member is appended to `out` through this one writer, in the order the case writes them,
  // which is the order the page sees.
  ObjectTextWriter w(out);
  switch (alert.type()) {
    case lt::torrent_removed_alert::alert_type:
      // Removed and deleted torrents are identified by the best of their info hashes, the v2 hash
      // when the torrent has one.
      w.Hash("info_hash", As<lt::torrent_removed_alert>(alert).info_hashes.get_best());
      break;
    case lt::read_piece_alert::alert_type: {
      const auto& a = As<lt::read_piece_alert>(alert);
      // The error goes first, before the piece number and size; Error picks the member names it
      // writes under.
      w.Error(a.error);
      w.Int("piece", static_cast<int>(a.piece));
      w.Int("size", a.size);
      break;
    }
    case lt::file_completed_alert::alert_type:
      w.Int("index", static_cast<int>(As<lt::file_completed_alert>(alert).index));
      break;
    case lt::file_renamed_alert::alert_type: {
      const auto& a = As<lt::file_renamed_alert>(alert);
      w.String("name", a.new_name());
      w.Int("index", static_cast<int>(a.index));
      break;
    }
    case lt::file_rename_failed_alert::alert_type: {
      const auto& a = As<lt::file_rename_failed_alert>(alert);
      w.Int("index", static_cast<int>(a.index));
      w.Error(a.error);
      break;
    }
    case lt::performance_alert::alert_type:
      w.Int("warning_code", As<lt::performance_alert>(alert).warning_code);
      break;
    case lt::state_changed_alert::alert_type: {
      const auto& a = As<lt::state_changed_alert>(alert);
      // Both the new and the previous state are written, so the page can react to the transition
      // itself.
      w.State("state", a.state);
      w.State("prev_state", a.prev_state);
      break;
    }
    case lt::tracker_error_alert::alert_type: {
      const auto& a = As<lt::tracker_error_alert>(alert);
      w.String("url", a.tracker_url());
      w.Int("times_in_row", a.times_in_row);
      // Only an HTTP-category error carries an HTTP status: a tracker answering 404 gives
      // status_code 404, a socket or parse error gives 0, and the full error is written next
      // either way.
      w.Int("status_code", a.error.category() == lt::http_category() ? a.error.value() : 0);
      w.Error(a.error);
      w.String("msg", a.failure_reason());
      break;
    }
    case lt::tracker_warning_alert::alert_type: {
      const auto& a = As<lt::tracker_warning_alert>(alert);
      w.String("url", a.tracker_url());
      w.String("msg", a.warning_message());
      break;
    }
    case lt::scrape_reply_alert::alert_type: {
      const auto& a = As<lt::scrape_reply_alert>(alert);
      w.String("url", a.tracker_url());
      w.Int("incomplete", a.incomplete);
      w.Int("complete", a.complete);
      break;
    }
    case lt::scrape_failed_alert::alert_type: {
      const auto& a = As<lt::scrape_failed_alert>(alert);
      w.String("url", a.tracker_url());
      // Scrape and web seed failures may come with an empty message; MessageOr then falls back to
      // the error text.
      w.String("msg", MessageOr(a.error_message(), a.error));
      break;
    }
    case lt::tracker_reply_alert::alert_type: {
      const auto& a = As<lt::tracker_reply_alert>(alert);
      w.String("url", a.tracker_url());
      w.Int("num_peers", a.num_peers);
      break;
    }
    case lt::dht_reply_alert::alert_type: {
      const auto& a = As<lt::dht_reply_alert>(alert);
      // A DHT reply reports its peer count under the same url and num_peers members as a tracker
      // reply.
      w.String("url", a.tracker_url());
      w.Int("num_peers", a.num_peers);
      break;
    }
    case lt::tracker_announce_alert::alert_type: {
      const auto& a = As<lt::tracker_announce_alert>(alert);
      w.String("url", a.tracker_url());
      // The announce event is written as its numeric value.
      w.Int("event", static_cast<int>(a.event));
      break;
    }
    case lt::hash_failed_alert::alert_type:
      w.Int("piece_index", static_cast<int>(As<lt::hash_failed_alert>(alert).piece_index));
      break;
    // These three kinds carry nothing but the peer; they share the peer_alert base, so one cast to
    // it serves all of them.
    case lt::peer_ban_alert::alert_type:
    case lt::peer_unsnubbed_alert::alert_type:
    case lt::lsd_peer_alert::alert_type:
      w.Address("ip", static_cast<const lt::peer_alert&>(alert).endpoint.address());
      break;
    case lt::peer_error_alert::alert_type: {
      const auto& a = As<lt::peer_error_alert>(alert);
      w.Address("ip", a.endpoint.address());
      w.Error(a.error);
      break;
    }
    case lt::peer_connect_alert::alert_type: {
      const auto& a = As<lt::peer_connect_alert>(alert);
      w.Address("ip", a.endpoint.address());
      w.Int("socket_type", static_cast<int>(a.socket_type));
      break;
    }
    case lt::peer_disconnected_alert::alert_type: {
      const auto& a = As<lt::peer_disconnected_alert>(alert);
      w.Address("ip", a.endpoint.address());
      w.Error(a.error);
      break;
    }
    case lt::invalid_request_alert::alert_type: {
      const auto& a = As<lt::invalid_request_alert>(alert);
      w.Address("ip", a.endpoint.address());
      // The bad request is written as piece, start offset and length, the piece cast from its
      // strong index type.
      w.Request("request", static_cast<int>(a.request.piece), a.request.start, a.request.length);
      break;
    }
    case lt::piece_finished_alert::alert_type:
      w.Int("piece_index", static_cast<int>(As<lt::piece_finished_alert>(alert).piece_index));
      break;
    case lt::request_dropped_alert::alert_type: {
      const auto& a = As<lt::request_dropped_alert>(alert);
      // The block kinds that differ only in type reuse PeerBlock; block_downloading writes its
      // speed text in between and so stays separate.
      PeerBlock(w, a, a.block_index, a.piece_index);
      break;
    }
    case lt::block_timeout_alert::alert_type: {
      const auto& a = As<lt::block_timeout_alert>(alert);
      PeerBlock(w, a, a.block_index, a.piece_index);
      break;
    }
    case lt::block_finished_alert::alert_type: {
      const auto& a = As<lt::block_finished_alert>(alert);
      PeerBlock(w, a, a.block_index, a.piece_index);
      break;
    }
    case lt::block_downloading_alert::alert_type: {
      const auto& a = As<lt::block_downloading_alert>(alert);
      w.Address("ip", a.endpoint.address());
      // peer_speedmsg may be null; an empty string is written in that case.
      w.String("peer_speedmsg", a.peer_speedmsg != nullptr ? a.peer_speedmsg : "");
      w.Int("block_index", a.block_index);
      w.Int("piece_index", static_cast<int>(a.piece_index));
      break;
    }
    case lt::unwanted_block_alert::alert_type: {
      const auto& a = As<lt::unwanted_block_alert>(alert);
      PeerBlock(w, a, a.block_index, a.piece_index);
      break;
    }
    case lt::storage_moved_alert::alert_type:
      // storage_path() is the new location after the move.
      w.String("path", As<lt::storage_moved_alert>(alert).storage_path());
      break;
    case lt::storage_moved_failed_alert::alert_type:
      w.Error(As<lt::storage_moved_failed_alert>(alert).error);
      break;
    case lt::torrent_deleted_alert::alert_type:
      w.Hash("info_hash", As<lt::torrent_deleted_alert>(alert).info_hashes.get_best());
      break;
    case lt::torrent_delete_failed_alert::alert_type: {
      const auto& a = As<lt::torrent_delete_failed_alert>(alert);
      w.Error(a.error);
      w.Hash("info_hash", a.info_hashes.get_best());
      break;
    }
    case lt::save_resume_data_failed_alert::alert_type:
      w.Error(As<lt::save_resume_data_failed_alert>(alert).error);
      break;
    case lt::url_seed_alert::alert_type: {
      const auto& a = As<lt::url_seed_alert>(alert);
      w.String("url", a.server_url());
      w.String("msg", MessageOr(a.error_message(), a.error));
      break;
    }
    case lt::file_error_alert::alert_type: {
      const auto& a = As<lt::file_error_alert>(alert);
      w.String("file", a.filename());
      w.Error(a.error);
      break;
    }
    case lt::metadata_failed_alert::alert_type:
      w.Error(As<lt::metadata_failed_alert>(alert).error);
      break;
    case lt::udp_error_alert::alert_type: {
      const auto& a = As<lt::udp_error_alert>(alert);
      // The UDP error's endpoint is written as its address alone.
      w.Address("endpoint", a.endpoint.address());
      w.Error(a.error);
      break;
    }
    case lt::external_ip_alert::alert_type:
      w.Address("external_address", As<lt::external_ip_alert>(alert).external_address);
      break;
    case lt::listen_failed_alert::alert_type: {
      const auto& a = As<lt::listen_failed_alert>(alert);
      w.Address("endpoint", a.address);
      // A failed listen writes the operation that failed and the socket kind as ints after the
      // error.
      w.Error(a.error);
      w.Int("operation", static_cast<int>(a.op));
      w.Int("sock_type", static_cast<int>(a.socket_type));
      break;
    }
    case lt::listen_succeeded_alert::alert_type: {
      const auto& a = As<lt::listen_succeeded_alert>(alert);
      w.Address("endpoint", a.address);
      w.Int("sock_type", static_cast<int>(a.socket_type));
      break;
    }
    case lt::portmap_error_alert::alert_type: {
      const auto& a = As<lt::portmap_error_alert>(alert);
      // mapping is the engine's index of the port mapping and map_type its transport, both as
      // plain ints.
      w.Int("mapping", static_cast<int>(a.mapping));
      w.Int("map_type", static_cast<int>(a.map_transport));
      w.Error(a.error);
      break;
    }
    case lt::portmap_alert::alert_type: {
      const auto& a = As<lt::portmap_alert>(alert);
      w.Int("mapping", static_cast<int>(a.mapping));
      w.Int("external_port", a.external_port);
      w.Int("map_type", static_cast<int>(a.map_transport));
      break;
    }
    case lt::portmap_log_alert::alert_type: {
      const auto& a = As<lt::portmap_log_alert>(alert);
      w.Int("map_type", static_cast<int>(a.map_transport));
      w.String("msg", a.log_message());
      break;
    }
    case lt::fastresume_rejected_alert::alert_type:
      w.Error(As<lt::fastresume_rejected_alert>(alert).error);
      break;
    case lt::peer_blocked_alert::alert_type: {
      const auto& a = As<lt::peer_blocked_alert>(alert);
      w.Address("ip", a.endpoint.address());
      w.Int("reason", a.reason);
      break;
    }
    case lt::dht_announce_alert::alert_type: {
      const auto& a = As<lt::dht_announce_alert>(alert);
      // The announcing node's address and port are written as separate members, unlike the peer
      // kinds, which drop the port.
      w.Address("ip", a.ip);
      w.Int("port", a.port);
      w.Hash("info_hash", a.info_hash);
      break;
    }
    case lt::dht_get_peers_alert::alert_type:
      w.Hash("info_hash", As<lt::dht_get_peers_alert>(alert).info_hash);
      break;
    case lt::stats_alert::alert_type: {
      const auto& a = As<lt::stats_alert>(alert);
      using S = lt::stats_alert;
      // transferred holds one byte count per channel for the last interval, indexed by the
      // stats_alert channel constants; ten channels are written under short names.
      w.Int("ul_payload", a.transferred[S::upload_payload]);
      w.Int("ul_proto", a.transferred[S::upload_protocol]);
      w.Int("dl_payload", a.transferred[S::download_payload]);
      w.Int("dl_proto", a.transferred[S::download_protocol]);
      w.Int("ul_ip", a.transferred[S::upload_ip_protocol]);
      w.Int("ul_dht", a.transferred[S::upload_dht_protocol]);
      w.Int("ul_tr", a.transferred[S::upload_tracker_protocol]);
      w.Int("dl_ip", a.transferred[S::download_ip_protocol]);
      w.Int("dl_dht", a.transferred[S::download_dht_protocol]);
      w.Int("dl_tr", a.transferred[S::download_tracker_protocol]);
      w.Int("interval", a.interval);
      break;
    }
    case lt::anonymous_mode_alert::alert_type: {
      const auto& a = As<lt::anonymous_mode_alert>(alert);
      w.Int("kind", a.kind);
      w.String("str", a.str);
      break;
    }
    case lt::trackerid_alert::alert_type: {
      const auto& a = As<lt::trackerid_alert>(alert);
      w.String("url", a.tracker_url());
      w.String("trackerid", a.tracker_id());
      break;
    }
    case lt::torrent_error_alert::alert_type:
      // Torrent and certificate alerts carry only their error code.
      w.Error(As<lt::torrent_error_alert>(alert).error);
      break;
    case lt::torrent_need_cert_alert::alert_type:
      w.Error(As<lt::torrent_need_cert_alert>(alert).error);
      break;
    case lt::incoming_connection_alert::alert_type: {
      const auto& a = As<lt::incoming_connection_alert>(alert);
      w.Int("socket_type", static_cast<int>(a.socket_type));
      w.Address("ip", a.endpoint.address());
      break;
    }
    case lt::add_torrent_alert::alert_type:
      w.Error(As<lt::add_torrent_alert>(alert).error);
      break;
    case lt::state_update_alert::alert_type: {
      // The statuses are built into a separate list and written raw; two statuses give [{…},{…},]
      // and none gives [].
      std::string list = "[";
      for (const lt::torrent_status& status : As<lt::state_update_alert>(alert).status) {
        list += '{';
        // A temporary writer on `list` puts each status's members between the braces just
        // appended.
        ObjectTextWriter(list).StatusMembers(status);
        list += "},";
      }
      list += ']';
      w.Raw("status", list);
      break;
    }
    case lt::dht_error_alert::alert_type: {
      const auto& a = As<lt::dht_error_alert>(alert);
      w.Error(a.error);
      w.Int("operation", static_cast<int>(a.op));
      break;
    }
    case lt::i2p_alert::alert_type:
      w.Error(As<lt::i2p_alert>(alert).error);
      break;
    // Falling here leaves the caller's braces empty, so the page gets {} as the alert's data.
    default:
      break;
  }
}

}  // namespace torrent
