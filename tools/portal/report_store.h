#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace portal {

// Problem reports in an SQLite database, each under a tracking number of its own.
class ReportStore {
 public:
  struct Report {
    std::string tracking_number, launcher, client, text, remote;
  };

  // Opens or creates the database; throws std::runtime_error with SQLite's reason. A statement
  // that finds the database locked by another connection waits at most `busy_timeout`.
  explicit ReportStore(const std::string& path,
                       std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  ~ReportStore();
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Stores a report and returns its tracking number; throws std::runtime_error on failure.
  std::string Add(std::string_view launcher, std::string_view client, std::string_view text,
                  std::string_view remote);
  std::optional<Report> Find(std::string_view tracking_number);
  // Bytes of the database's pages in use (free pages left by deleted reports not counted).
  std::uint64_t UsedBytes();

 private:
  std::mutex lock_;  // one connection, used by every server thread in turn
  sqlite3* db_ = nullptr;
};

}  // namespace portal
