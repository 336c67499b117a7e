#pragma once

// kelm-portal's HTTP side: the launcher page's JSONP requests and the publish folder's files
// (with ranges, so the portal is also the torrents' web seed), over Boost.Beast.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace portal {

struct ServerConfig {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;  // 0: any free port (see Server::port)
  std::filesystem::path publish;
  // kelm-publish's key store: the keys of versions published ahead of their release, handed out
  // by /launch/key/ from their release time on. Must lie outside `publish`.
  std::filesystem::path keys;
  // Problem reports: an SQLite file, or a PostgreSQL URL ("postgresql://...") that several
  // portals may share.
  std::string database = "kelm-portal.sqlite";
  std::string files_url;              // empty: http://ADDRESS:PORT/files/
  std::size_t max_request = 1 << 20;  // request line and headers, bytes
  int threads = 2;
  bool log = true;  // one line per request on standard output
  // Open connections; past it the one waiting longest for a request is closed for the new one.
  std::size_t max_connections = 1024;
  // Problem reports: `reports_per_address` in a row from one address (0: no limit), then one
  // more per `report_interval`; refused once the database reaches `reports_max_bytes`.
  int reports_per_address = 10;
  std::chrono::seconds report_interval{60};
  std::uint64_t reports_max_bytes = std::uint64_t{1} << 30;
  // Peers whose X-Real-IP / X-Forwarded-For name the client (the reverse proxies in front).
  std::vector<std::string> trusted_proxies;
  // /metrics in Prometheus's text format on an address of its own; empty: not served.
  std::string metrics_address;
  unsigned short metrics_port = 0;  // 0: any free port (see Server::metrics_port)
  // The support desk (/studio/) on an address of its own; empty: not served.
  std::string studio_address;
  unsigned short studio_port = 0;          // 0: any free port (see Server::studio_port)
  std::string users = "kelm-portal.users";  // its accounts (kelm-portal user add)
  std::string tracker_scrape;  // the desk shows the swarms the tracker's scrape counts; empty: not
  std::size_t report_queue = 64;    // reports waiting to be stored
  std::chrono::milliseconds report_busy_timeout{1000};  // a database locked by others
};

class Server {
 public:
  // Binds and listens; throws std::runtime_error (address in use, unusable folders).
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] unsigned short port() const;
  // 0 without a metrics address.
  [[nodiscard]] unsigned short metrics_port() const;
  // 0 without a studio address.
  [[nodiscard]] unsigned short studio_port() const;
  // Serves until Stop (from any thread) or SIGINT/SIGTERM when `handle_signals`.
  void Run(bool handle_signals);
  void Stop();

  struct State;  // the listener, the I/O context and what every connection shares

 private:
  std::unique_ptr<State> state_;
};

}  // namespace portal
