#pragma once

// The studio's support desk under /studio/ on an address of its own: accounts and sessions,
// the reports with their states, the published releases and the trend of reports. Answers are
// plain data; the server only carries them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "portal/answers.h"
#include "portal/report_store.h"
#include "portal/report_writer.h"
#include "portal/swarm.h"
#include "publish/manifest.h"

namespace portal {

struct StudioRequest {
  std::string method, target;
  std::string host, origin, cookie, csrf_header;  // header values, empty when absent
  std::string body;                               // of a POST: a form
  std::string remote;                             // the client's address
  bool https = false;                             // reached through TLS (a trusted proxy said so)
};

struct StudioAnswer {
  unsigned status = 200;
  std::string type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct StudioConfig {
  std::filesystem::path users;  // the accounts file
  std::string database;         // as the portal's --database
  std::chrono::milliseconds busy_timeout{1000};
  // Login attempts: so many in a row per address and per account, then one per interval.
  int logins_per_address = 10;
  int logins_per_account = 5;
  std::chrono::seconds login_interval{60};
  std::chrono::seconds session_lifetime{12 * 3600};
  std::size_t page_size = 25;
  // The tracker's scrape URL; empty: no swarms shown. Counts are kept so long, and a tracker
  // silent for so long counts as unknown.
  std::string tracker_scrape;
  std::chrono::seconds scrape_max_age{60};
  std::chrono::milliseconds scrape_timeout{3000};
};

class Studio {
 public:
  using ManifestSource = std::function<std::shared_ptr<const publish::Manifest>()>;
  using Log = std::function<void(const std::string&)>;

  // Opens a connection of its own to the report store; throws std::runtime_error.
  Studio(StudioConfig config, std::filesystem::path publish, ManifestSource manifest, Log log);

  // Any thread; requests of several threads take turns at the store.
  StudioAnswer Handle(const StudioRequest& request);

 private:
  struct Session {
    std::string account, csrf;
    std::chrono::steady_clock::time_point expires;
  };

  StudioAnswer Login(const StudioRequest& request);
  StudioAnswer Api(const std::string& path, const Params& params, const StudioRequest& request,
                   const Session& session);
  // The filtered reports as CSV, at most about 64 MiB of it.
  StudioAnswer Export(const ReportStore::Filter& filter);
  StudioAnswer Releases();
  StudioAnswer Trends();
  std::optional<Session> SessionOf(const StudioRequest& request);
  std::string CookieHeader(const std::string& token, bool https, bool clear) const;

  const StudioConfig config_;
  const std::filesystem::path publish_;
  ManifestSource manifest_;
  Log log_;
  RateLimiter by_address_, by_account_;
  std::mutex sessions_lock_;
  std::map<std::string, Session, std::less<>> sessions_;  // by token
  std::mutex store_lock_;
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<SwarmWatch> swarms_;  // with a tracker's scrape
};

// The desk's embedded files by name ("studio.js"); nothing for unknown names.
struct StudioFile {
  std::string_view bytes, type;
};
std::optional<StudioFile> FindStudioFile(std::string_view name);

}  // namespace portal
