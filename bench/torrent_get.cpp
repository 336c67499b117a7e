// Downloads one torrent with the launcher's torrent client and exits when it is complete:
//   kelm-torrent-get ROOT_DIR TORRENT_NAME [TIMEOUT_SECONDS]
// TORRENT_NAME is relative to ROOT_DIR, where the payload goes too. Listens on 127.0.0.1 only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "torrent/client_impl.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT_DIR TORRENT_NAME [TIMEOUT_SECONDS]\n", argv[0]);
    return 2;
  }
  const auto limit = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 600);
  const auto start = std::chrono::steady_clock::now();
  torrent::ClientImpl client(argv[1], 1, 1 | 64, "127.0.0.1");
  client.listen_on(0, 0);
  client.add_file(argv[2], "");
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.process_alerts([&](int, const std::string& type, const std::string& message,
                              const std::string&) {
      if (type == "torrent_finished_alert") finished = true;
      if (type == "torrent_error_alert" || type == "file_error_alert") {
        std::fprintf(stderr, "%s: %s\n", type.c_str(), message.c_str());
      }
    });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s after %.2f s\n", finished ? "finished" : "timed out", seconds);
  return finished ? 0 : 1;
}
