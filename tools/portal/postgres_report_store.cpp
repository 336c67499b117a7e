#include "portal/postgres_report_store.h"

#include <libpq-fe.h>

#include <array>
#include <stdexcept>

namespace portal {
namespace {

// Taken while the table is created, so that portals starting together do not race to create it.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1801807213)";  // "kelm"

// A result released with its scope.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  [[nodiscard]] bool Ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  [[nodiscard]] int Rows() const { return PQntuples(result_); }
  [[nodiscard]] std::string Value(int row, int column) const {
    return {PQgetvalue(result_, row, column),
            static_cast<std::size_t>(PQgetlength(result_, row, column))};
  }

 private:
  PGresult* result_;
};

std::string Reason(pg_conn* conn) {
  std::string reason = PQerrorMessage(conn);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return "postgresql: " + (reason.empty() ? std::string("unknown error") : reason);
}

// A text parameter: NUL-terminated, so a NUL inside becomes U+FFFD.
std::string Parameter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

void Exec(pg_conn* conn, const char* sql) {
  const Result result(PQexec(conn, sql));
  if (!result.Ok()) throw std::runtime_error(Reason(conn));
}

}  // namespace

PostgresReportStore::PostgresReportStore(const std::string& url,
                                         std::chrono::milliseconds busy_timeout,
                                         NumberSource numbers)
    : numbers_(std::move(numbers)), busy_timeout_(busy_timeout) {
  // The URL's own settings come later and win over these defaults.
  const std::array<const char*, 5> keys = {"connect_timeout", "application_name", "client_encoding",
                                           "dbname", nullptr};
  const std::array<const char*, 5> values = {"10", "kelm-portal", "UTF8", url.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn_ == nullptr) throw std::runtime_error("postgresql: out of memory");
  // The server's notices ("relation already exists, skipping") are no news.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  try {
    // The URL, which may carry a password, stays out of the message.
    if (PQstatus(conn_) != CONNECTION_OK)
      throw std::runtime_error("cannot connect to the report database: " + Reason(conn_));
    SetUp();
    Exec(conn_, "BEGIN");
    try {
      Exec(conn_, kSchemaLock);
      Exec(conn_,
           "CREATE TABLE IF NOT EXISTS reports ("
           " id BIGSERIAL PRIMARY KEY,"
           " tracking_number TEXT NOT NULL UNIQUE,"
           " received TIMESTAMPTZ NOT NULL DEFAULT now(),"
           " remote TEXT NOT NULL, launcher TEXT NOT NULL, client TEXT NOT NULL,"
           " text TEXT NOT NULL)");
      Exec(conn_, "COMMIT");
    } catch (const std::runtime_error& e) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw std::runtime_error(std::string("cannot set up the report database: ") + e.what());
    }
  } catch (...) {
    PQfinish(conn_);
    throw;
  }
}

PostgresReportStore::~PostgresReportStore() { PQfinish(conn_); }

void PostgresReportStore::SetUp() {
  // Waits for locks held by others end with the statement, like SQLite's busy timeout.
  Exec(conn_, ("SET statement_timeout = " + std::to_string(busy_timeout_.count())).c_str());
}

void PostgresReportStore::Reconnect() {
  if (PQstatus(conn_) == CONNECTION_OK) return;
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(Reason(conn_));
  SetUp();
}

std::string PostgresReportStore::Add(std::string_view launcher, std::string_view client,
                                     std::string_view text, std::string_view remote) {
  std::lock_guard lock(lock_);
  Reconnect();
  const std::string fields[] = {Parameter(remote), Parameter(launcher), Parameter(client),
                                Parameter(text)};
  for (int attempt = 0; attempt < kTrackingNumberTries; ++attempt) {
    const std::string number = Parameter(numbers_());
    const char* values[] = {number.c_str(), fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                            fields[3].c_str()};
    const Result result(PQexecParams(
        conn_,
        "INSERT INTO reports (tracking_number, remote, launcher, client, text) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (tracking_number) DO NOTHING RETURNING id",
        5, nullptr, values, nullptr, nullptr, 0));
    if (!result.Ok()) throw std::runtime_error(Reason(conn_));
    if (result.Rows() == 1) return number;
  }
  throw std::runtime_error("no free tracking number");
}

PGresult* PostgresReportStore::Read(const char* sql, std::span<const char* const> values) {
  for (int attempt = 0;; ++attempt) {
    PGresult* result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
    PQclear(result);
    // A connection the server dropped since the last report is found out here, by the first
    // statement of each report, which only reads and so may simply run again.
    if (attempt > 0 || PQstatus(conn_) == CONNECTION_OK) throw std::runtime_error(Reason(conn_));
    Reconnect();
  }
}

std::optional<ReportStore::Report> PostgresReportStore::Find(std::string_view tracking_number) {
  std::lock_guard lock(lock_);
  Reconnect();
  const std::string number = Parameter(tracking_number);
  const char* values[] = {number.c_str()};
  const Result result(
      Read("SELECT tracking_number, launcher, client, text, remote FROM reports "
           "WHERE tracking_number = $1",
           values));
  if (result.Rows() == 0) return std::nullopt;
  return Report{result.Value(0, 0), result.Value(0, 1), result.Value(0, 2), result.Value(0, 3),
                result.Value(0, 4)};
}

std::uint64_t PostgresReportStore::UsedBytes() {
  std::lock_guard lock(lock_);
  Reconnect();
  const Result result(Read("SELECT pg_total_relation_size('reports')", {}));
  if (result.Rows() != 1) throw std::runtime_error("postgresql: no size of the reports");
  return std::stoull(result.Value(0, 0));
}

}  // namespace portal
