/*
 * Keeps problem reports in a PostgreSQL table through a single libpq connection, and a mutex lets
 * only one store method use that connection at a time. The constructor connects and sets the
 * statement timeout. Then, inside one transaction under an advisory lock, it creates the table or
 * adds the missing columns and index. Each store method takes the lock, reconnects if the server
 * went away, and passes its values as text parameters cleaned by Parameter. Reads go through Read,
 * which runs a statement again once after a dropped connection; the insert and the update run only
 * once. A tracking number that is already taken leads Add to draw another from the number source.
 */
#include "portal/postgres_report_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>
#include <stdexcept>

namespace portal {
namespace {

// Taken while the table is created, so that portals starting together do not race to create it.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1801807213)";  // "kelm"

// A result released with its scope.
class Result {
 public:
  // Takes ownership of the result and frees it once, in the destructor, which is why copying is
  // deleted.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  [[nodiscard]] bool Ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    // A command without rows and a query with rows both count as success; every other status is
    // treated as an error.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  [[nodiscard]] PGresult* get() const { return result_; }
  [[nodiscard]] int Rows() const { return PQntuples(result_); }
  // Copies the number of bytes libpq reports instead of reading up to a NUL.
  [[nodiscard]] std::string Value(int row, int column) const {
    return {PQgetvalue(result_, row, column),
            static_cast<std::size_t>(PQgetlength(result_, row, column))};
  }

 private:
  PGresult* result_;
};

// libpq's messages end in a newline. Trailing newlines and spaces are stripped so the reason fits
// on one line of a log or exception, and an empty message becomes "unknown error".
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
    // Each NUL makes the text two bytes longer: "a", NUL, "b" becomes five bytes, the middle three
    // being U+FFFD in UTF-8.
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// The time of arrival as the SQLite store keeps it.
constexpr const char* kReceived =
    "to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

void Exec(pg_conn* conn, const char* sql) {
  const Result result(PQexec(conn, sql));
  // Result frees the result whether or not this throws.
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
  // The final argument 1 to the next call lets libpq expand the URL given as dbname into its
  // separate settings.
  const std::array<const char*, 5> values = {"10", "kelm-portal", "UTF8", url.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  // A null handle means libpq could not allocate. A connection that fails still returns a handle,
  // and its status is checked below.
  if (conn_ == nullptr) throw std::runtime_error("postgresql: out of memory");
  // The server's notices ("relation already exists, skipping") are no news.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // Any failure from here on frees the handle before rethrowing, because the destructor does not
  // run for an object whose constructor threw.
  try {
    // The URL, which may carry a password, stays out of the message.
    if (PQstatus(conn_) != CONNECTION_OK)
      throw std::runtime_error("cannot connect to the report database: " + Reason(conn_));
    // Runs before BEGIN, and the setting lasts for the session, so the timeout also limits the
    // wait for the advisory lock below.
    SetUp();
    Exec(conn_, "BEGIN");
    try {
      // The transaction-scoped advisory lock is released by the COMMIT or ROLLBACK below. A second
      // portal starting at the same time therefore waits here until the first has finished with
      // the schema.
      Exec(conn_, kSchemaLock);
      Exec(conn_,
           "CREATE TABLE IF NOT EXISTS reports ("
           " id BIGSERIAL PRIMARY KEY,"
           " tracking_number TEXT NOT NULL UNIQUE,"
           " received TIMESTAMPTZ NOT NULL DEFAULT now(),"
           " remote TEXT NOT NULL, launcher TEXT NOT NULL, client TEXT NOT NULL,"
           " text TEXT NOT NULL)");
      // Databases from before the support desk get its columns and index. Both statements
      // lock the table even when there is nothing to do, which would hold up the other portals'
      // reports: they run only when something is missing.
      const auto missing = [&](const char* sql) {
        const Result result(PQexec(conn_, sql));
        if (!result.Ok()) throw std::runtime_error(Reason(conn_));
        // True when the catalog query found no row, meaning the column or index is absent.
        return result.Rows() == 0;
      };
      // Only note is looked up. Its absence is taken to mean both columns are missing, and IF NOT
      // EXISTS keeps the ALTER from failing if state already exists.
      if (missing("SELECT 1 FROM information_schema.columns WHERE table_schema = "
                  "current_schema() AND table_name = 'reports' AND column_name = 'note'"))
        Exec(conn_,
             "ALTER TABLE reports ADD COLUMN IF NOT EXISTS state TEXT NOT NULL DEFAULT 'new',"
             " ADD COLUMN IF NOT EXISTS note TEXT NOT NULL DEFAULT ''");
      if (missing("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND "
                  "tablename = 'reports' AND indexname = 'reports_received'"))
        Exec(conn_, "CREATE INDEX IF NOT EXISTS reports_received ON reports (received)");
      Exec(conn_, "COMMIT");
    } catch (const std::runtime_error& e) {
      // The rollback's own result is ignored, so the error reported is the one that caused the
      // rollback.
      PQclear(PQexec(conn_, "ROLLBACK"));
      throw std::runtime_error(std::string("cannot set up the report database: ") + e.what());
    }
  } catch (...) {
    PQfinish(conn_);
    throw;
  }
}

// PQfinish closes the connection and frees the handle.
PostgresReportStore::~PostgresReportStore() { PQfinish(conn_); }

// PQreset opens a new session and loses session settings, so Reconnect calls this again.
// statement_timeout takes a bare number as milliseconds: a 5 s busy timeout sends "SET
// statement_timeout = 5000".
void PostgresReportStore::SetUp() {
  // Waits for locks held by others end with the statement, like SQLite's busy timeout.
  Exec(conn_, ("SET statement_timeout = " + std::to_string(busy_timeout_.count())).c_str());
}

void PostgresReportStore::Reconnect() {
  // Costs nothing while the connection is up. The status turns bad only after a statement has
  // failed on a dropped connection, which is why Read calls this after a failure.
  if (PQstatus(conn_) == CONNECTION_OK) return;
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(Reason(conn_));
  SetUp();
}

std::string PostgresReportStore::Add(std::string_view launcher, std::string_view client,
                                     std::string_view text, std::string_view remote) {
  std::lock_guard lock(lock_);
  Reconnect();
  // Converted once, before the loop, since only the tracking number changes between attempts.
  const std::string fields[] = {Parameter(remote), Parameter(launcher), Parameter(client),
                                Parameter(text)};
  // At most kTrackingNumberTries (8) numbers are tried, one statement each.
  for (int attempt = 0; attempt < kTrackingNumberTries; ++attempt) {
    const std::string number = Parameter(numbers_());
    const char* values[] = {number.c_str(), fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                            fields[3].c_str()};
    // ON CONFLICT DO NOTHING turns a number that is already taken into an empty result instead of
    // an error, so the loop can try the next number. The insert calls PQexecParams directly rather
    // than Read, so it never runs a second time after a failure.
    const Result result(PQexecParams(
        conn_,
        "INSERT INTO reports (tracking_number, remote, launcher, client, text) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (tracking_number) DO NOTHING RETURNING id",
        5, nullptr, values, nullptr, nullptr, 0));
    if (!result.Ok()) throw std::runtime_error(Reason(conn_));
    // A returned id means the row went in under this number.
    if (result.Rows() == 1) return number;
  }
  throw std::runtime_error("no free tracking number");
}

// The caller must free the returned result; every caller does so by wrapping it in Result.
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
      Read(("SELECT tracking_number, launcher, client, text, remote, " + std::string(kReceived) +
            ", state, note FROM reports WHERE tracking_number = $1")
               .c_str(),
           values));
  // tracking_number is unique, so at most one row comes back.
  if (result.Rows() == 0) return std::nullopt;
  // The columns are selected in Report's member order, tracking_number to note, so positions 0 to
  // 7 map directly onto them.
  return Report{result.Value(0, 0), result.Value(0, 1), result.Value(0, 2), result.Value(0, 3),
                result.Value(0, 4), result.Value(0, 5), result.Value(0, 6), result.Value(0, 7)};
}

std::uint64_t PostgresReportStore::UsedBytes() {
  std::lock_guard lock(lock_);
  Reconnect();
  const Result result(Read("SELECT pg_total_relation_size('reports')", {}));
  if (result.Rows() != 1) throw std::runtime_error("postgresql: no size of the reports");
  // pg_total_relation_size's bigint arrives as decimal text.
  return std::stoull(result.Value(0, 0));
}

namespace {

// The WHERE clause of a filter and the texts its parameters take, in order.
std::string Where(const ReportStore::Filter& filter, std::vector<std::string>& values) {
  // Starting from "WHERE true" lets every condition be appended with AND.
  std::string where = " WHERE true";
  const auto add = [&](const std::string& value, const std::string& before,
                       const std::string& after, std::string bound) {
    // An empty member adds neither a condition nor a parameter, so placeholder numbers stay
    // consecutive. A filter with only text and state set gives "strpos(lower(text), lower($1)) > 0
    // AND state = $2".
    if (value.empty()) return;
    values.push_back(Parameter(bound));
    where += before + "$" + std::to_string(values.size()) + after;
  };
  add(filter.tracking_number, " AND tracking_number = ", "", filter.tracking_number);
  // strpos finds the lowered text anywhere in the lowered log and, unlike LIKE, treats % and _ as
  // ordinary characters.
  add(filter.text, " AND strpos(lower(text), lower(", ")) > 0", filter.text);
  add(filter.launcher, " AND launcher = ", "", filter.launcher);
  add(filter.client, " AND client = ", "", filter.client);
  // from is compared with midnight UTC of its day. to is compared with midnight of the following
  // day through the added interval, so both end days are included.
  add(filter.from, " AND received >= ", "::timestamptz", filter.from + "T00:00:00Z");
  add(filter.to, " AND received < ", "::timestamptz + interval '1 day'",
      filter.to + "T00:00:00Z");
  add(filter.state, " AND state = ", "", filter.state);
  return where;
}

// Each pointer points into a string of values and stays valid only while that vector is not
// changed.
std::vector<const char*> Pointers(const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  for (const std::string& value : values) pointers.push_back(value.c_str());
  return pointers;
}

}  // namespace

ReportStore::Page PostgresReportStore::Search(const Filter& filter, std::uint64_t offset,
                                              std::uint64_t limit, std::size_t text_chars) {
  std::lock_guard lock(lock_);
  Reconnect();
  std::vector<std::string> values;
  const std::string where = Where(filter, values);
  Page page;
  {
    // These pointers are built before limit and offset are pushed. A push_back can move the
    // strings, so a second pointer vector is built after it.
    const auto pointers = Pointers(values);
    const Result count(Read(("SELECT count(*) FROM reports" + where).c_str(), pointers));
    // count(*) always returns one row.
    page.total = std::stoull(count.Value(0, 0));
  }
  // Clamped to the largest bigint so the LIMIT and OFFSET parameters are valid values for
  // PostgreSQL.
  values.push_back(std::to_string(std::min<std::uint64_t>(limit, INT64_MAX)));
  values.push_back(std::to_string(std::min<std::uint64_t>(offset, INT64_MAX)));
  const std::string text =
      text_chars == 0 ? std::string("text") : "left(text, " + std::to_string(text_chars) + ")";
  const auto pointers = Pointers(values);
  // Limit and offset are the last two parameters, after the filter's; with two filter values they
  // are $3 and $4. id breaks ties between equal received times, so pages neither skip nor repeat
  // rows.
  const Result rows(Read(("SELECT tracking_number, launcher, client, " + text + ", remote, " +
                          kReceived + ", state, note FROM reports" + where +
                          " ORDER BY received DESC, id DESC LIMIT $" +
                          std::to_string(values.size() - 1) + " OFFSET $" +
                          std::to_string(values.size()))
                             .c_str(),
                         pointers));
  for (int r = 0; r < rows.Rows(); ++r)
    page.reports.push_back(Report{rows.Value(r, 0), rows.Value(r, 1), rows.Value(r, 2),
                                  rows.Value(r, 3), rows.Value(r, 4), rows.Value(r, 5),
                                  rows.Value(r, 6), rows.Value(r, 7)});
  return page;
}

bool PostgresReportStore::SetState(std::string_view tracking_number, std::string_view state,
                                   std::string_view note) {
  std::lock_guard lock(lock_);
  Reconnect();
  const std::string values[] = {Parameter(state), Parameter(note), Parameter(tracking_number)};
  const char* pointers[] = {values[0].c_str(), values[1].c_str(), values[2].c_str()};
  // Run directly, without Read's second attempt, like the insert.
  const Result result(
      PQexecParams(conn_, "UPDATE reports SET state = $1, note = $2 WHERE tracking_number = $3", 3,
                   nullptr, pointers, nullptr, nullptr, 0));
  if (!result.Ok()) throw std::runtime_error(Reason(conn_));
  // PQcmdTuples gives the number of updated rows as text; "0" means no report has that number.
  return std::string_view(PQcmdTuples(result.get())) != "0";
}

std::vector<ReportStore::DayCount> PostgresReportStore::Daily(std::string_view since) {
  std::lock_guard lock(lock_);
  Reconnect();
  // since is read as a UTC day that starts at midnight.
  const std::string from = Parameter(since) + "T00:00:00Z";
  const char* values[] = {from.c_str()};
  // One row per UTC day and client, ordered by day and then by client within a day.
  const Result rows(
      Read("SELECT to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day, client, count(*) "
           "FROM reports WHERE received >= $1::timestamptz GROUP BY day, client "
           "ORDER BY day, client",
           values));
  std::vector<DayCount> days;
  for (int r = 0; r < rows.Rows(); ++r)
    days.push_back(DayCount{rows.Value(r, 0), rows.Value(r, 1), std::stoull(rows.Value(r, 2))});
  return days;
}

}  // namespace portal
