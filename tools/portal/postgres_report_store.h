#pragma once

#include <mutex>
#include <span>

#include "portal/report_store.h"

struct pg_conn;
struct pg_result;

namespace portal {

// Reports in a PostgreSQL database that several portals share: the table is created by the
// first of them, and tracking numbers stay unique across all of them through its unique column.
class PostgresReportStore : public ReportStore {
 public:
  // Connects to `url` (libpq's connection URI; a password is better kept in ~/.pgpass or
  // PGPASSFILE than in the URL) and creates the table when missing; throws std::runtime_error
  // with the server's reason. Statements are cancelled after `busy_timeout`.
  PostgresReportStore(const std::string& url, std::chrono::milliseconds busy_timeout,
                      NumberSource numbers);
  ~PostgresReportStore() override;
  PostgresReportStore(const PostgresReportStore&) = delete;
  PostgresReportStore& operator=(const PostgresReportStore&) = delete;

  // A NUL character, which PostgreSQL's texts cannot hold, is stored as U+FFFD.
  std::string Add(std::string_view launcher, std::string_view client, std::string_view text,
                  std::string_view remote) override;
  std::optional<Report> Find(std::string_view tracking_number) override;
  Page Search(const Filter& filter, std::uint64_t offset, std::uint64_t limit,
              std::size_t text_chars) override;
  bool SetState(std::string_view tracking_number, std::string_view state,
                std::string_view note) override;
  std::vector<DayCount> Daily(std::string_view since) override;
  // The table's size on disk with its index and out-of-line texts.
  std::uint64_t UsedBytes() override;

 private:
  // Connects again when the server went away meanwhile (a restart, a failover).
  void Reconnect();
  void SetUp();
  // Runs a statement that only reads; throws std::runtime_error.
  pg_result* Read(const char* sql, std::span<const char* const> values);

  NumberSource numbers_;
  const std::chrono::milliseconds busy_timeout_;
  std::mutex lock_;
  pg_conn* conn_ = nullptr;
};

}  // namespace portal
