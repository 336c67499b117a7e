/*
 * Makes random tracking numbers, checks handling states, and opens the kind of report store that a
 * location names.
 */
#include "portal/report_store.h"

#include <cstdio>
#include <random>

#include "portal/postgres_report_store.h"
#include "portal/sqlite_report_store.h"

namespace portal {

std::string NewTrackingNumber() {
  // Each thread has its own random_device, so threads drawing numbers at the same time never share
  // one.
  static thread_local std::random_device device;
  char text[32];
  // Each of the three draws keeps its low 16 bits, printed as four upper-case hex digits: 0x2A
  // becomes "002A".
  std::snprintf(text, sizeof text, "KR-%04X-%04X-%04X", device() & 0xFFFF, device() & 0xFFFF,
                device() & 0xFFFF);
  return text;
}

bool ValidState(std::string_view state) {
  // Compares against each of kStates' three entries; a match must be exact, including case.
  for (const std::string_view known : kStates)
    if (state == known) return true;
  return false;
}

bool IsPostgresUrl(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<ReportStore> OpenReportStore(const std::string& location,
                                             std::chrono::milliseconds busy_timeout,
                                             ReportStore::NumberSource numbers) {
  // Any location without one of the two URL prefixes is opened as an SQLite file path.
  if (IsPostgresUrl(location))
    return std::make_unique<PostgresReportStore>(location, busy_timeout, std::move(numbers));
  return std::make_unique<SqliteReportStore>(location, busy_timeout, std::move(numbers));
}

}  // namespace portal
