#pragma once

// Real peers on loopback for the torrent tests: a temporary directory, child processes (tracker,
// seeders, web server) that end with their owner, payload and .torrent generation, and waiting
// with deadlines.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace torrent_test {

using namespace std::chrono_literals;

// A fresh directory below /tmp that the peers' processes can read, removed with everything in it.
class TempDir {
 public:
  TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  test_support::TempDir dir_{"torrent"};
  std::string path_;
};

// A child started without a shell; terminated and reaped when the object goes.
class ChildProcess {
 public:
  // Output goes to `log_path`.
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path,
               const std::string& working_dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 nobody listens on right now.
[[nodiscard]] int FreePort();

// `size` pseudo-random bytes from `seed`.
void MakePayload(const std::string& path, long long size, unsigned seed);

// Writes a single-file .torrent for `payload` and returns its v1 info hash (40 hex digits).
std::string MakeTorrent(const std::string& payload, const std::string& torrent_path,
                        const std::string& tracker_url, const std::string& web_seed,
                        int piece_size = 256 * 1024);

// Lower-case hexadecimal SHA-1 of a whole file.
[[nodiscard]] std::string FileSha1(const std::string& path);

using test_support::WaitFor;

// opentracker on 127.0.0.1 serving exactly the given info hashes.
class Tracker {
 public:
  // Listens on `port` (see FreePort).
  Tracker(const TempDir& dir, int port, const std::vector<std::string>& info_hashes);
  [[nodiscard]] static std::string AnnounceUrl(int port);
  // True once the tracker answers announces of `info_hash`.
  bool WaitUntilServing(const std::string& info_hash, std::chrono::milliseconds limit);
  // True once `complete` seeds of `info_hash` have announced.
  bool WaitForSeeds(const std::string& info_hash, int complete, std::chrono::milliseconds limit);

 private:
  int port_;
  ChildProcess process_;
};

// aria2c seeding `torrent` from the directory `data_dir`, on loopback only.
class Aria2Seeder {
 public:
  Aria2Seeder(const TempDir& dir, const std::string& torrent, const std::string& data_dir,
              const std::string& name = "aria2-seed");

 private:
  ChildProcess process_;
};

// python3's http.server serving `root` on 127.0.0.1.
class WebServer {
 public:
  WebServer(const TempDir& dir, const std::string& root);
  [[nodiscard]] std::string url() const;
  bool WaitUntilUp(std::chrono::milliseconds limit) const;

 private:
  int port_;
  ChildProcess process_;
};

}  // namespace torrent_test
