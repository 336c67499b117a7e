#pragma once

// The swarms of the published torrents as a tracker's scrape tells them: the v1 info hash of a
// .torrent, the bencoded scrape answer read within bounds, and a watcher on a thread of its own
// that asks the tracker now and then, so the desk shows the last counts without ever waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portal {

struct SwarmCounts {
  std::int64_t seeders = 0, leechers = 0, completed = 0;
  bool operator==(const SwarmCounts&) const = default;
};

// The SHA-1 of a .torrent's bencoded "info" dictionary (20 bytes); nothing when the file is not
// a torrent.
std::optional<std::string> InfoHashOf(std::string_view torrent);

// A tracker's scrape answer: counts by info hash (20 bytes). Entries without the three counts
// are left out; nothing when the answer is not a bencoded dictionary with "files", holds a
// "failure reason", nests too deeply, has too many entries or numbers beyond 64 bits.
std::optional<std::map<std::string, SwarmCounts>> ParseScrape(std::string_view answer);

// The scrape URL with its "info_hash" parameters, each hash percent-encoded.
std::string ScrapeTarget(std::string_view url, const std::vector<std::string>& hashes);

// An http:// scrape URL split up; nothing for other schemes or a malformed one.
struct HttpUrl {
  std::string host, port, target;  // target: path and query, at least "/"
};
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

class SwarmWatch {
 public:
  // `url`: the tracker's scrape, e.g. "http://tracker:6969/scrape" (see ParseHttpUrl; throws
  // std::invalid_argument otherwise). Counts are kept `max_age`; a tracker that has not answered
  // within `timeout` counts as unknown until the next try.
  SwarmWatch(std::string url, std::chrono::seconds max_age, std::chrono::milliseconds timeout);
  ~SwarmWatch();
  SwarmWatch(const SwarmWatch&) = delete;
  SwarmWatch& operator=(const SwarmWatch&) = delete;

  // Any thread, never waits for the tracker: the last counts of those `hashes` it knows (all of
  // them once the tracker answered, those it did not name as empty swarms). Asks the
  // watcher's thread for new ones when they are older than `max_age` or the hashes changed.
  std::map<std::string, SwarmCounts> Look(std::vector<std::string> hashes);

 private:
  void Run();
  std::optional<std::map<std::string, SwarmCounts>> Scrape(const std::vector<std::string>& hashes);

  const HttpUrl url_;
  const std::chrono::seconds max_age_;
  const std::chrono::milliseconds timeout_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool asked_ = false;
  bool busy_ = false;                                      // a scrape of in_flight_ is under way
  std::vector<std::string> wanted_, in_flight_, scraped_;  // sorted
  std::chrono::steady_clock::time_point scraped_at_{};
  std::map<std::string, SwarmCounts> counts_;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace portal
