#pragma once

// kelm-portal's HTTP side: the launcher page's JSONP requests and the publish folder's files
// (with ranges, so the portal is also the torrents' web seed), over Boost.Beast.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace portal {

struct ServerConfig {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;  // 0: any free port (see Server::port)
  std::filesystem::path publish;
  std::filesystem::path database = "kelm-portal.sqlite";
  std::string files_url;              // empty: http://ADDRESS:PORT/files/
  std::size_t max_request = 1 << 20;  // request line and headers, bytes
  int threads = 2;
  bool log = true;  // one line per request on standard output
};

class Server {
 public:
  // Binds and listens; throws std::runtime_error (address in use, unusable folders).
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] unsigned short port() const;
  // Serves until Stop (from any thread) or SIGINT/SIGTERM when `handle_signals`.
  void Run(bool handle_signals);
  void Stop();

  struct State;  // the listener, the I/O context and what every connection shares

 private:
  std::unique_ptr<State> state_;
};

}  // namespace portal
