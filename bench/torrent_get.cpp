// Downloads one torrent with the launcher's torrent client and exits when it is complete:
//   kelm-torrent-get ROOT_DIR TORRENT_NAME [TIMEOUT_SECONDS [SEED_UNTIL [NAME=VALUE...]]]
// TORRENT_NAME is relative to ROOT_DIR, where the payload goes too. Listens on 127.0.0.1 only.
// With SEED_UNTIL it goes on seeding after the download, as an open launcher does, until a file
// of that name exists (or the time is up); "-" for none. NAME=VALUE are engine settings as the
// page sets them (request_queue_time=1).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "torrent/client_impl.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s ROOT_DIR TORRENT_NAME [TIMEOUT_SECONDS [SEED_UNTIL [NAME=VALUE...]]]\n",
                 argv[0]);
    return 2;
  }
  const auto limit = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 600);
  const auto start = std::chrono::steady_clock::now();
  torrent::ClientImpl client(argv[1], 1, 1 | 64, "127.0.0.1");
  client.listen_on(0, 0);
  for (int i = 5; i < argc; ++i) {
    const std::string setting = argv[i];
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "not NAME=VALUE: %s\n", setting.c_str());
      return 2;
    }
    client.set_session_option(setting.substr(0, equals), std::atof(setting.c_str() + equals + 1));
  }
  client.add_file(argv[2], "");
  const std::string seed_until = argc > 4 && std::string(argv[4]) != "-" ? argv[4] : "";
  bool finished = false;
  bool seeding = false;
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  while (std::chrono::steady_clock::now() - start < limit) {
    if (finished && (seed_until.empty() || std::filesystem::exists(seed_until))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.process_alerts([&](int, const std::string& type, const std::string& message,
                              const std::string&) {
      if (type == "torrent_finished_alert") finished = true;
      if (type == "torrent_error_alert" || type == "file_error_alert") {
        std::fprintf(stderr, "%s: %s\n", type.c_str(), message.c_str());
      }
    });
    if (finished && !seeding) {
      seeding = true;
      std::printf("finished after %.2f s\n", elapsed());
      std::fflush(stdout);
    }
  }
  if (!finished) std::printf("timed out after %.2f s\n", elapsed());
  return finished ? 0 : 1;
}
