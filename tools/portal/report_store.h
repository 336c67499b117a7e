#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portal {

// Problem reports, each under a tracking number of its own. Implemented over SQLite (one file,
// one portal) and PostgreSQL (a server several portals share). Not thread-safe: one thread uses
// a store at a time.
class ReportStore {
 public:
  struct Report {
    std::string tracking_number, launcher, client, text, remote;
    // Filled by the support desk's queries: "2026-12-13T15:00:00Z" (UTC), where its handling
    // stands (one of kStates) and the note of whoever set it.
    std::string received{}, state = "new", note{};
  };
  // Which reports the support desk lists; empty members do not filter. Dates are "YYYY-MM-DD"
  // (UTC), both ends included; `text` is found anywhere in the log, ignoring ASCII case.
  struct Filter {
    std::string tracking_number, text, launcher, client, from, to, state;
  };
  struct Page {
    std::uint64_t total = 0;      // matching reports, on every page
    std::vector<Report> reports;  // newest first
  };
  // Reports received on one day (UTC) from one client version.
  struct DayCount {
    std::string day, client;
    std::uint64_t count = 0;
  };
  // Hands out tracking numbers to try; the store's unique column turns a number already taken,
  // here or by another portal, into another try.
  using NumberSource = std::function<std::string()>;

  virtual ~ReportStore() = default;

  // Stores a report and returns its tracking number; throws std::runtime_error on failure.
  virtual std::string Add(std::string_view launcher, std::string_view client, std::string_view text,
                          std::string_view remote) = 0;
  virtual std::optional<Report> Find(std::string_view tracking_number) = 0;
  // The reports matching `filter`, newest first, from `offset` on, at most `limit`; texts cut to
  // `text_chars` characters (0: whole).
  virtual Page Search(const Filter& filter, std::uint64_t offset, std::uint64_t limit,
                      std::size_t text_chars) = 0;
  // Sets where a report's handling stands; false when there is no such report.
  virtual bool SetState(std::string_view tracking_number, std::string_view state,
                        std::string_view note) = 0;
  // Reports per day and client version from the day `since` ("YYYY-MM-DD") on, by day.
  virtual std::vector<DayCount> Daily(std::string_view since) = 0;
  // Bytes the reports take in the database, the unit of the portal's size cap.
  virtual std::uint64_t UsedBytes() = 0;
};

// Where a report's handling stands.
inline constexpr std::array<std::string_view, 3> kStates = {"new", "in progress", "resolved"};
bool ValidState(std::string_view state);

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
