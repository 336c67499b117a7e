/*
 * Keeps problem reports in one SQLite file behind the ReportStore interface. The constructor opens
 * or creates the file and, inside one write transaction, creates the reports table, adds the state
 * and note columns to older tables and indexes the received time. Every public method takes lock_
 * before touching the connection, so calls from several threads are serialised here. Each call
 * prepares its statements through the local Statement wrapper, which finalizes them when its scope
 * ends, and a failed step becomes a std::runtime_error carrying SQLite's message.
 */
#include "portal/sqlite_report_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <stdexcept>

namespace portal {
namespace {

// A prepared statement released with its scope.
class Statement {
 public:
  // Throws on a statement that fails to prepare, so no caller ever steps a null handle; the
  // message is the connection's last error.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void Bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, because the string_view need not
    // outlive the call or end in a null byte.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  int Step() { return sqlite3_step(stmt_); }
  std::int64_t Integer(int i) { return sqlite3_column_int64(stmt_, i); }
  // Copies sqlite3_column_bytes bytes rather than stopping at the first null, so embedded nulls
  // survive; a NULL column gives an empty string.
  std::string Column(int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SqliteReportStore::SqliteReportStore(const std::string& path,
                                     std::chrono::milliseconds busy_timeout, NumberSource numbers)
    : numbers_(std::move(numbers)) {
  // NOMUTEX leaves the connection without SQLite's own locking; lock_ in every public method takes
  // its place.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle in db_, which must be closed; a null db_ means none
    // was allocated.
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + reason);
  }
  // While another connection, such as a second portal on the same file, holds the lock, SQLite
  // retries for up to this many milliseconds before a step fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  // Closes the connection before throwing, because a constructor that throws never runs the
  // destructor.
  const auto exec = [&](const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string reason = error ? error : "?";
      sqlite3_free(error);
      sqlite3_close(db_);
      throw std::runtime_error("cannot set up " + path + ": " + reason);
    }
  };
  // The whole set-up holds the write lock: two portals starting on one file would otherwise both
  // see a column missing and both add it.
  exec("BEGIN IMMEDIATE");
  // received defaults to UTC ISO text, so comparing it as a string orders it in time; Where and
  // Daily rely on that.
  exec("CREATE TABLE IF NOT EXISTS reports ("
       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
       " tracking_number TEXT NOT NULL UNIQUE,"
       " received TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),"
       " remote TEXT NOT NULL, launcher TEXT NOT NULL, client TEXT NOT NULL,"
       " text TEXT NOT NULL)");
  // Databases from before the support desk get its columns; SQLite has no ADD COLUMN IF NOT
  // EXISTS, so the table's columns are looked at first.
  bool has_state = false;
  {
    // Scoped so the statement is finalized before the ALTER below changes the schema.
    Statement columns(db_, "SELECT name FROM pragma_table_info('reports')");
    while (columns.Step() == SQLITE_ROW) has_state = has_state || columns.Column(0) == "state";
  }
  // Both columns are added in one step, so finding state is taken to mean note exists too.
  if (!has_state)
    exec("ALTER TABLE reports ADD COLUMN state TEXT NOT NULL DEFAULT 'new';"
         "ALTER TABLE reports ADD COLUMN note TEXT NOT NULL DEFAULT '';");
  exec("CREATE INDEX IF NOT EXISTS reports_received ON reports (received)");
  exec("COMMIT");
}

SqliteReportStore::~SqliteReportStore() { sqlite3_close(db_); }

std::string SqliteReportStore::Add(std::string_view launcher, std::string_view client,
                                   std::string_view text, std::string_view remote) {
  std::lock_guard lock(lock_);
  // A number that is already taken fails the UNIQUE constraint with SQLITE_CONSTRAINT and a fresh
  // one is drawn. Any other error ends the loop at once, and after kTrackingNumberTries collisions
  // the report is refused.
  for (int attempt = 0; attempt < kTrackingNumberTries; ++attempt) {
    const std::string number = numbers_();
    Statement insert(db_,
                     "INSERT INTO reports (tracking_number, remote, launcher, client, text) "
                     "VALUES (?, ?, ?, ?, ?)");
    insert.Bind(1, number);
    insert.Bind(2, remote);
    insert.Bind(3, launcher);
    insert.Bind(4, client);
    insert.Bind(5, text);
    const int rc = insert.Step();
    if (rc == SQLITE_DONE) return number;
    if (rc != SQLITE_CONSTRAINT)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  throw std::runtime_error("no free tracking number");
}

std::optional<ReportStore::Report> SqliteReportStore::Find(std::string_view tracking_number) {
  std::lock_guard lock(lock_);
  Statement select(db_,
                   "SELECT tracking_number, launcher, client, text, remote, received, state, "
                   "note FROM reports WHERE tracking_number = ?");
  select.Bind(1, tracking_number);
  // tracking_number is UNIQUE, so at most one row can match.
  if (select.Step() != SQLITE_ROW) return std::nullopt;
  return Report{select.Column(0), select.Column(1), select.Column(2), select.Column(3),
                select.Column(4), select.Column(5), select.Column(6), select.Column(7)};
}

// Counts live bytes as allocated pages minus freelist pages, times the page size. For example,
// 1000 pages of 4096 bytes with 200 free give 800 × 4096 = 3,276,800. The min keeps the
// subtraction from wrapping.
std::uint64_t SqliteReportStore::UsedBytes() {
  std::lock_guard lock(lock_);
  const auto pragma = [&](const char* sql) {
    Statement statement(db_, sql);
    if (statement.Step() != SQLITE_ROW)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return std::stoull(statement.Column(0));
  };
  const std::uint64_t pages = pragma("PRAGMA page_count");
  const std::uint64_t free_pages = pragma("PRAGMA freelist_count");
  return (pages - std::min(pages, free_pages)) * pragma("PRAGMA page_size");
}

}  // namespace portal

namespace portal {
namespace {

// The WHERE clause of a filter and the texts its parameters take, in order.
std::string Where(const ReportStore::Filter& filter, std::vector<std::string>& values) {
  // "WHERE 1" lets every condition begin with AND, and with no filter fields set it matches every
  // row.
  std::string where = " WHERE 1";
  const auto add = [&](const std::string& value, const char* clause, std::string bound) {
    // An empty field adds neither a clause nor a value, which keeps values in step with the ?
    // marks.
    if (value.empty()) return;
    where += clause;
    values.push_back(std::move(bound));
  };
  add(filter.tracking_number, " AND tracking_number = ?", filter.tracking_number);
  // lower on both sides makes this a case-insensitive substring match.
  add(filter.text, " AND instr(lower(text), lower(?)) > 0", filter.text);
  add(filter.launcher, " AND launcher = ?", filter.launcher);
  add(filter.client, " AND client = ?", filter.client);
  // from and to are bare dates widened to the first and last second of the day, so a to of D still
  // includes reports received late on D.
  add(filter.from, " AND received >= ?", filter.from + "T00:00:00Z");
  add(filter.to, " AND received <= ?", filter.to + "T23:59:59Z");
  add(filter.state, " AND state = ?", filter.state);
  return where;
}

}  // namespace

ReportStore::Page SqliteReportStore::Search(const Filter& filter, std::uint64_t offset,
                                            std::uint64_t limit, std::size_t text_chars) {
  std::lock_guard lock(lock_);
  std::vector<std::string> values;
  const std::string where = Where(filter, values);
  Page page;
  {
    // The total ignores limit and offset, so the caller can tell how many pages there are.
    Statement count(db_, ("SELECT count(*) FROM reports" + where).c_str());
    for (std::size_t i = 0; i < values.size(); ++i) count.Bind(static_cast<int>(i + 1), values[i]);
    if (count.Step() != SQLITE_ROW)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    page.total = static_cast<std::uint64_t>(count.Integer(0));
  }
  // A text_chars of 0 returns the full text; otherwise substr cuts it to that many characters.
  const std::string text = text_chars == 0 ? std::string("text")
                                           : "substr(text, 1, " +
                                                 std::to_string(text_chars) + ")";
  Statement select(db_, ("SELECT tracking_number, launcher, client, " + text +
                         ", remote, received, state, note FROM reports" + where +
                         " ORDER BY received DESC, id DESC LIMIT ? OFFSET ?")
                            .c_str());
  int i = 1;
  for (const std::string& value : values) select.Bind(i++, value);
  // SQLite binds signed 64-bit integers, so larger values are clamped to INT64_MAX rather than
  // wrapping to negatives.
  select.Bind(i++, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  select.Bind(i++, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
  int rc;
  // Rows come newest first, and id orders reports received in the same second.
  while ((rc = select.Step()) == SQLITE_ROW)
    page.reports.push_back(Report{select.Column(0), select.Column(1), select.Column(2),
                                  select.Column(3), select.Column(4), select.Column(5),
                                  select.Column(6), select.Column(7)});
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  return page;
}

bool SqliteReportStore::SetState(std::string_view tracking_number, std::string_view state,
                                 std::string_view note) {
  std::lock_guard lock(lock_);
  Statement update(db_, "UPDATE reports SET state = ?, note = ? WHERE tracking_number = ?");
  update.Bind(1, state);
  update.Bind(2, note);
  update.Bind(3, tracking_number);
  if (update.Step() != SQLITE_DONE)
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  // sqlite3_changes counts the rows updated, so the result is false when no report has that
  // number.
  return sqlite3_changes(db_) > 0;
}

std::vector<ReportStore::DayCount> SqliteReportStore::Daily(std::string_view since) {
  std::lock_guard lock(lock_);
  // The first ten characters of received are the day, and the counts are grouped per day and
  // client.
  Statement select(db_,
                   "SELECT substr(received, 1, 10) AS day, client, count(*) FROM reports "
                   "WHERE received >= ? GROUP BY day, client ORDER BY day, client");
  // since is a bare date and is matched from the first second of that day.
  select.Bind(1, std::string(since) + "T00:00:00Z");
  std::vector<DayCount> days;
  int rc;
  while ((rc = select.Step()) == SQLITE_ROW)
    days.push_back(
        DayCount{select.Column(0), select.Column(1), static_cast<std::uint64_t>(select.Integer(2))});
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  return days;
}

}  // namespace portal
