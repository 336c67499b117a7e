/*
 * Downloads a torrent file over HTTP or HTTPS, following redirects. DownloadTorrentFile loops over
 * addresses. For each one, Get parses the URL, resolves the host and connects, over plain TCP or
 * TLS with certificate and host-name checks. The shared Exchange template then sends one GET and
 * reads the reply with a cap on body size. Each request uses its own io_context and runs
 * synchronously on the calling thread. Failures are reported through the error_code argument,
 * never by throwing.
 */
#include "torrent/torrent_file_fetch.h"

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/version.hpp>

namespace torrent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTimeout = std::chrono::seconds(30);
// 32 MiB, that is 33,554,432 bytes. A longer body makes the read fail with an error instead of
// returning a truncated file.
constexpr std::uint64_t kMaxTorrentFileSize = 32u << 20;
// The number of redirects followed. A further 3xx reply is then treated like any other status
// other than 200.
constexpr int kMaxRedirects = 5;

struct Url {
  std::string scheme;
  std::string host;
  int port = 0;
  // The fragment is removed, and a target that starts with '?' or is empty gets a leading "/".
  std::string target;  // path and query, at least "/"
};

// scheme://[user@]host[:port][/target]; IPv6 hosts in brackets.
bool ParseUrl(const std::string& url, Url& out) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  out.scheme = url.substr(0, scheme_end);
  const auto authority_begin = scheme_end + 3;
  auto target_begin = url.find_first_of("/?#", authority_begin);
  if (target_begin == std::string::npos) target_begin = url.size();
  std::string authority = url.substr(authority_begin, target_begin - authority_begin);
  // Only the part after the last '@' is the host. A user name and password are dropped and never
  // sent.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty()) return false;
  // An empty port, as in "host:", stays 0, and Get then uses the scheme's default port.
  out.port = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || out.port > 65535) return false;
    out.port = out.port * 10 + (c - '0');
  }
  out.target = url.substr(target_begin);
  if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return true;
}

// The address a redirect's Location names, relative to the address that answered.
std::string RedirectTarget(const std::string& from, const std::string& location) {
  // Any location containing "://" is used exactly as sent, whatever its scheme. Get then rejects
  // schemes other than http and https.
  if (location.find("://") != std::string::npos) return location;
  const auto authority_end = from.find_first_of("/?#", from.find("://") + 3);
  const std::string origin = from.substr(0, authority_end);
  if (location.starts_with('/')) return origin + location;
  std::string base = authority_end == std::string::npos ? "/" : from.substr(authority_end);
  base.erase(base.find_first_of("?#") == std::string::npos ? base.size() : base.find_first_of("?#"));
  // Keeps the path up to and including its last '/', so the location replaces only the final
  // segment.
  base.erase(base.rfind('/') + 1);
  return origin + base + location;
}

// A status of 0 means no reply was read, and `error` then says why.
struct Reply {
  unsigned status = 0;
  std::string location;
  std::vector<char> body;
};

template <class Stream>
Reply Exchange(Stream& stream, const std::string& host, const std::string& target,
               boost::system::error_code& error) {
  // HTTP/1.1. Asking for "close" makes the server end the connection after one reply, since
  // nothing is reused.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, "libtorrent/" LIBTORRENT_VERSION);
  request.set(http::field::connection, "close");
  Reply reply;
  http::write(stream, request, error);
  if (error) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<char>> parser;
  // Without this limit a server could send an unbounded body into memory.
  parser.body_limit(kMaxTorrentFileSize);
  http::read(stream, buffer, parser, error);
  if (error) return reply;
  auto& response = parser.get();
  reply.status = response.result_int();
  // A reply without a Location header gives an empty string, which DownloadTorrentFile reads as
  // "no redirect".
  reply.location = std::string(response[http::field::location]);
  reply.body = std::move(response.body());
  return reply;
}

Reply Get(const std::string& url, boost::system::error_code& error) {
  Url parsed;
  if (!ParseUrl(url, parsed)) {
    error = lt::errors::url_parse_error;
    return {};
  }
  const bool tls = parsed.scheme == "https";
  if (!tls && parsed.scheme != "http") {
    error = lt::errors::unsupported_url_protocol;
    return {};
  }
  const std::string& host = parsed.host;
  const std::string& path = parsed.target;
  // Ports 443 and 80 are the defaults for https and http.
  const int port = parsed.port > 0 ? parsed.port : (tls ? 443 : 80);
  // The Host header names the port only when the URL gave one.
  const std::string host_field = parsed.port > 0 ? host + ":" + std::to_string(port) : host;

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) return {};

  if (!tls) {
    beast::tcp_stream stream(ioc);
    stream.expires_after(kTimeout);
    stream.connect(endpoints, error);
    if (error) return {};
    return Exchange(stream, host_field, path, error);
  }

  asio::ssl::context context(asio::ssl::context::tls_client);
  // Loads the system's trusted certificate authorities. Without them every server certificate
  // would fail verification.
  context.set_default_verify_paths(error);
  if (error) return {};
  context.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
  // Sends the host name during the handshake, so servers with several certificates on one address
  // pick the right one. It must be set before the handshake.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    error = boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                      asio::error::get_ssl_category());
    return {};
  }
  // Beyond a valid chain, the certificate must name the host that was asked for.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_after(kTimeout);
  beast::get_lowest_layer(stream).connect(endpoints, error);
  if (error) return {};
  stream.handshake(asio::ssl::stream_base::client, error);
  if (error) return {};
  return Exchange(stream, host_field, path, error);
}

}  // namespace

std::vector<char> DownloadTorrentFile(const std::string& url, boost::system::error_code& error) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // Cleared on each pass so that a value left from an earlier request cannot fail this one.
    error.clear();
    Reply reply = Get(current, error);
    if (error) return {};
    // Only a 3xx reply that carries a Location header is followed. A 3xx reply without one ends
    // with that status as the error.
    if (reply.status >= 300 && reply.status < 400 && !reply.location.empty() &&
        redirects < kMaxRedirects) {
      current = RedirectTarget(current, reply.location);
      continue;
    }
    if (reply.status != 200) {
      // Any other status becomes an error in libtorrent's HTTP category, with the status as its
      // value. A 404 reply, for example, gives error value 404.
      error = boost::system::error_code(static_cast<int>(reply.status), lt::http_category());
      return {};
    }
    return std::move(reply.body);
  }
}

}  // namespace torrent
