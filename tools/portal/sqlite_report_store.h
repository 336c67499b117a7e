#pragma once

#include <mutex>

#include "portal/report_store.h"

struct sqlite3;

namespace portal {

// Reports in one SQLite file: the embedded store of a single portal.
class SqliteReportStore : public ReportStore {
 public:
  // Opens or creates the database; throws std::runtime_error with SQLite's reason.
  SqliteReportStore(const std::string& path, std::chrono::milliseconds busy_timeout,
                    NumberSource numbers);
  ~SqliteReportStore() override;
  SqliteReportStore(const SqliteReportStore&) = delete;
  SqliteReportStore& operator=(const SqliteReportStore&) = delete;

  std::string Add(std::string_view launcher, std::string_view client, std::string_view text,
                  std::string_view remote) override;
  std::optional<Report> Find(std::string_view tracking_number) override;
  Page Search(const Filter& filter, std::uint64_t offset, std::uint64_t limit,
              std::size_t text_chars) override;
  bool SetState(std::string_view tracking_number, std::string_view state,
                std::string_view note) override;
  std::vector<DayCount> Daily(std::string_view since) override;
  // The database's pages in use (free pages left by deleted reports not counted).
  std::uint64_t UsedBytes() override;

 private:
  NumberSource numbers_;
  std::mutex lock_;  // the connection is opened without SQLite's own locking
  sqlite3* db_ = nullptr;
};

}  // namespace portal
