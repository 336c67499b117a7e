#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portal {

// Problem reports, each under a tracking number of its own. Implemented over SQLite (one file,
// one portal) and PostgreSQL (a server several portals share). Not thread-safe: one thread uses
// a store at a time.
class ReportStore {
 public:
  struct Report {
    std::string tracking_number, launcher, client, text, remote;
  };
  // Hands out tracking numbers to try; the store's unique column turns a number already taken,
  // here or by another portal, into another try.
  using NumberSource = std::function<std::string()>;

  virtual ~ReportStore() = default;

  // Stores a report and returns its tracking number; throws std::runtime_error on failure.
  virtual std::string Add(std::string_view launcher, std::string_view client, std::string_view text,
                          std::string_view remote) = 0;
  virtual std::optional<Report> Find(std::string_view tracking_number) = 0;
  // Bytes the reports take in the database, the unit of the portal's size cap.
  virtual std::uint64_t UsedBytes() = 0;
};

// Random "KR-XXXX-XXXX-XXXX" numbers.
std::string NewTrackingNumber();

// Tries this many numbers before giving up on a report.
constexpr int kTrackingNumberTries = 8;

// Whether `location` names a PostgreSQL database ("postgresql://..." or "postgres://...") rather
// than an SQLite file.
bool IsPostgresUrl(std::string_view location);

// Opens or creates the store at `location`, an SQLite file or a PostgreSQL URL, with its table
// when missing; throws std::runtime_error with the database's reason. A statement that finds the
// reports locked by another connection waits at most `busy_timeout`.
std::unique_ptr<ReportStore> OpenReportStore(
    const std::string& location, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5),
    ReportStore::NumberSource numbers = NewTrackingNumber);

}  // namespace portal
