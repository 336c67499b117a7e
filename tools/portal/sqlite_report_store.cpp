#include "portal/sqlite_report_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace portal {
namespace {

// A prepared statement released with its scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }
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
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + reason);
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  char* error = nullptr;
  if (sqlite3_exec(db_,
                   "CREATE TABLE IF NOT EXISTS reports ("
                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " tracking_number TEXT NOT NULL UNIQUE,"
                   " received TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),"
                   " remote TEXT NOT NULL, launcher TEXT NOT NULL, client TEXT NOT NULL,"
                   " text TEXT NOT NULL)",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = error ? error : "?";
    sqlite3_free(error);
    sqlite3_close(db_);
    throw std::runtime_error("cannot set up " + path + ": " + reason);
  }
}

SqliteReportStore::~SqliteReportStore() { sqlite3_close(db_); }

std::string SqliteReportStore::Add(std::string_view launcher, std::string_view client,
                                   std::string_view text, std::string_view remote) {
  std::lock_guard lock(lock_);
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
                   "SELECT tracking_number, launcher, client, text, remote FROM reports "
                   "WHERE tracking_number = ?");
  select.Bind(1, tracking_number);
  if (select.Step() != SQLITE_ROW) return std::nullopt;
  return Report{select.Column(0), select.Column(1), select.Column(2), select.Column(3),
                select.Column(4)};
}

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
