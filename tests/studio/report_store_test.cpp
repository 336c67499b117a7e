// The report store and its writer, each case on SQLite and on a PostgreSQL server of the test's
// own.
#include "portal/report_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <utility>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "portal/report_writer.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using portal::ReportStore;
using test_support::PostgresServer;
using test_support::TempDir;

enum class Kind { kSqlite, kPostgres };

// Another program holding the reports' lock until it goes.
class Holder {
 public:
  virtual ~Holder() = default;
};

class SqliteHolder : public Holder {
 public:
  explicit SqliteHolder(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot lock " + path);
  }
  ~SqliteHolder() override {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class PostgresHolder : public Holder {
 public:
  explicit PostgresHolder(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    for (const char* sql : {"BEGIN", "LOCK TABLE reports IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* result = PQexec(conn_, sql);
      const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
      if (!ok) throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(conn_));
    }
  }
  ~PostgresHolder() override {
    PQclear(PQexec(conn_, "COMMIT"));
    PQfinish(conn_);
  }

 private:
  PGconn* conn_;
};

// A fresh store location of either kind.
class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kPostgres) {
      server_ = std::make_unique<PostgresServer>();
      location_ = server_->Url();
    } else {
      location_ = (dir_ / "reports.sqlite").string();
    }
  }

  std::unique_ptr<Holder> HoldLock() const {
    if (server_) return std::make_unique<PostgresHolder>(server_->Conninfo());
    return std::make_unique<SqliteHolder>(location_);
  }

  // The writer's answers as futures.
  using Result = portal::ReportWriter::Result;
  static std::future<Result> Add(portal::ReportWriter& writer, const std::string& text) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    writer.Add({{}, "1", "1.0.0", text, "192.0.2.1"},
               [promise](const Result& r) { promise->set_value(r); });
    return future;
  }

  TempDir dir_;
  std::unique_ptr<PostgresServer> server_;
  std::string location_;
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "sqlite" : "postgresql";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         KindName);

TEST_P(StoreTest, StoredUnderUniqueTrackingNumbersAndFoundAgain) {
  std::set<std::string> numbers;
  {
    const auto store = portal::OpenReportStore(location_);
    for (int i = 0; i < 200; ++i)
      numbers.insert(store->Add(
          "3", "1.2.0", "log line " + std::to_string(i) + "\n'quoted' \"text\" \xE2\x82\xAC",
          "127.0.0.1"));
  }
  EXPECT_EQ(numbers.size(), 200u);
  const auto reopened = portal::OpenReportStore(location_);  // the table is there already
  const auto report = reopened->Find(*numbers.begin());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->tracking_number, *numbers.begin());
  EXPECT_EQ(report->launcher, "3");
  EXPECT_EQ(report->client, "1.2.0");
  EXPECT_EQ(report->remote, "127.0.0.1");
  EXPECT_NE(report->text.find("'quoted' \"text\" \xE2\x82\xAC"), std::string::npos);
  EXPECT_FALSE(reopened->Find("KR-0000-0000-0000' OR '1'='1").has_value());
  EXPECT_FALSE(reopened->Find(std::string("KR-\0", 4)).has_value());

  // A NUL in a log is kept or stands as U+FFFD; what follows it is not cut off.
  const std::string number = reopened->Add("3", "1.2.0", std::string("before\0after", 12), "::1");
  const auto with_nul = reopened->Find(number);
  ASSERT_TRUE(with_nul.has_value());
  EXPECT_TRUE(with_nul->text == std::string("before\0after", 12) || with_nul->text ==
                                                                        "before\xEF\xBF\xBD"
                                                                        "after")
      << with_nul->text;
}

// No server is needed to find that there is none.
TEST(Stores, AStoreThatCannotBeOpenedSaysWhyAndNotThePassword) {
  TempDir dir;
  for (const std::string& bad :
       {(dir / "missing/dir/x.sqlite").string(),
        "postgresql://kelm:s3cret@/postgres?host=" + (dir / "no-server").string() +
            "&connect_timeout=2",
        std::string("postgres://kelm:s3cret@127.0.0.1:1/postgres?connect_timeout=2")}) {
    try {
      portal::OpenReportStore(bad);
      ADD_FAILURE() << "opened " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()), "") << bad;
    }
  }
}

// A number another portal took already is tried again with the next, and a store that finds
// none free refuses the report instead of reusing one.
TEST_P(StoreTest, ATrackingNumberTakenAlreadyIsNotGivenAgain) {
  const auto fixed = [](std::vector<std::string> numbers) {
    auto next = std::make_shared<std::size_t>(0);
    return [numbers, next] { return numbers[std::min(*next += 1, numbers.size()) - 1]; };
  };
  const auto first = portal::OpenReportStore(location_, 5s, fixed({"KR-0000-0000-0001"}));
  const auto second = portal::OpenReportStore(
      location_, 5s, fixed({"KR-0000-0000-0001", "KR-0000-0000-0001", "KR-0000-0000-0002"}));
  EXPECT_EQ(first->Add("1", "1", "first", "192.0.2.1"), "KR-0000-0000-0001");
  EXPECT_EQ(second->Add("1", "1", "second", "192.0.2.2"), "KR-0000-0000-0002");
  EXPECT_THROW(first->Add("1", "1", "third", "192.0.2.3"), std::runtime_error);
  EXPECT_EQ(second->Find("KR-0000-0000-0001")->text, "first");
  EXPECT_EQ(first->Find("KR-0000-0000-0002")->text, "second");
}

// Portals starting together on one database, each storing reports with numbers drawn from a
// space small enough to clash: the table is created once, and no number is given twice.
TEST_P(StoreTest, StoresOnOneDatabaseNeverShareANumber) {
  constexpr int kStores = 3, kEach = 60;
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int s = 0; s < kStores; ++s)
    runs.push_back(std::async(std::launch::async, [this, s] {
      auto random = std::make_shared<std::mt19937>(s);
      const auto store = portal::OpenReportStore(location_, 10s, [random] {
        return "KR-0000-0000-" + std::to_string(1000 + (*random)() % 2000);
      });
      std::vector<std::string> numbers;
      for (int i = 0; i < kEach; ++i)
        numbers.push_back(
            store->Add("1", "1", std::to_string(s) + "/" + std::to_string(i), "192.0.2.1"));
      return numbers;
    }));
  std::set<std::string> all;
  std::vector<std::vector<std::string>> numbers;
  for (auto& run : runs) {
    numbers.push_back(run.get());
    all.insert(numbers.back().begin(), numbers.back().end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kStores * kEach));
  const auto reader = portal::OpenReportStore(location_);
  for (int s = 0; s < kStores; ++s)
    for (int i = 0; i < kEach; i += 17) {
      const auto report = reader->Find(numbers[s][i]);
      ASSERT_TRUE(report.has_value()) << numbers[s][i];
      EXPECT_EQ(report->text, std::to_string(s) + "/" + std::to_string(i));
    }
}

// Texts that do not compress, so that the database grows by what is stored.
std::string Incompressible(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

TEST_P(StoreTest, TheWriterRefusesReportsPastTheStoresSize) {
  using Outcome = portal::ReportWriter::Outcome;
  constexpr std::uint64_t kCap = 256 * 1024;
  int stored = 0;
  {
    portal::ReportWriter writer(location_, kCap, 4, 1000ms);
    for (int i = 0; i < 12; ++i) {
      const auto result = Add(writer, Incompressible(60 * 1024, i)).get();
      if (result.outcome == Outcome::kStored) {
        ++stored;
        EXPECT_TRUE(result.tracking_number.starts_with("KR-"));
      } else {
        EXPECT_EQ(result.outcome, Outcome::kStoreFull) << i << ": " << result.error;
      }
    }
  }
  EXPECT_GE(stored, 2);
  EXPECT_LT(stored, 12);
  // PostgreSQL stores a long text in pieces a few to a page: a page or so more than the text.
  const std::uint64_t slack = GetParam() == Kind::kPostgres ? 24 * 1024 : 0;
  EXPECT_LE(portal::OpenReportStore(location_)->UsedBytes(), kCap + slack);
}

// A database server that dropped the writer's connection (restarted, failed over, or an
// administrator ended it) costs no report: the writer connects again.
TEST_P(StoreTest, ADroppedConnectionIsMadeAgain) {
  if (GetParam() == Kind::kSqlite) GTEST_SKIP() << "an SQLite file has no connection to lose";
  using Outcome = portal::ReportWriter::Outcome;
  portal::ReportWriter writer(location_, 1 << 30, 4, 1000ms);
  ASSERT_EQ(Add(writer, "before").get().outcome, Outcome::kStored);
  PGconn* admin = PQconnectdb(server_->Conninfo().c_str());
  PGresult* ended = PQexec(admin,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE application_name = 'kelm-portal'");
  EXPECT_EQ(PQresultStatus(ended), PGRES_TUPLES_OK) << PQerrorMessage(admin);
  EXPECT_EQ(PQntuples(ended), 1);
  PQclear(ended);
  PQfinish(admin);
  for (const char* text : {"after", "and on"}) {
    const auto result = Add(writer, text).get();
    EXPECT_EQ(result.outcome, Outcome::kStored) << text << ": " << result.error;
  }
}

// Another program holding the reports' lock delays only the reports, and those are answered
// within the busy timeout; a full queue is answered at once.
TEST_P(StoreTest, ALockedDatabaseDelaysOnlyTheWriter) {
  using Outcome = portal::ReportWriter::Outcome;
  portal::ReportWriter writer(location_, 1 << 30, 2, 200ms);
  ASSERT_EQ(Add(writer, "before").get().outcome, Outcome::kStored);
  {
    const auto holder = HoldLock();
    std::vector<std::future<Result>> waiting;
    for (int i = 0; i < 6; ++i) waiting.push_back(Add(writer, "while locked"));
    int failed = 0, refused = 0;
    for (auto& result : waiting) {
      ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the writer never answered";
      const auto outcome = result.get().outcome;
      failed += outcome == Outcome::kFailed;
      refused += outcome == Outcome::kQueueFull;
    }
    EXPECT_GE(failed, 1);
    EXPECT_GE(refused, 1) << "the queue holds two";
    EXPECT_EQ(failed + refused, 6);
  }
  const auto after = Add(writer, "after").get();
  EXPECT_EQ(after.outcome, Outcome::kStored) << after.error;
  EXPECT_TRUE(portal::OpenReportStore(location_)->Find(after.tracking_number).has_value());
}

// The support desk's queries. Reports get arrival times of the test's choosing, written straight
// into the table as another program would.
class DeskQueryTest : public StoreTest {
 protected:
  void Exec(const std::string& sql) {
    if (server_) {
      PGconn* conn = PQconnectdb(server_->Conninfo().c_str());
      PGresult* result = PQexec(conn, sql.c_str());
      const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      const std::string error = PQerrorMessage(conn);
      PQclear(result);
      PQfinish(conn);
      if (!ok) throw std::runtime_error(sql + ": " + error);
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(location_.c_str(), &db);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string reason = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + reason);
  }

  // Stores a report under `number`, received at `when` ("YYYY-MM-DDTHH:MM:SSZ").
  void Put(portal::ReportStore& store, const std::string& number, const std::string& launcher,
           const std::string& client, const std::string& text, const std::string& when) {
    numbers_.push_back(number);
    store.Add(launcher, client, text, "192.0.2.9");
    Exec("UPDATE reports SET received = '" + when + "' WHERE tracking_number = '" + number + "'");
  }

  std::unique_ptr<ReportStore> OpenWithNumbers() {
    auto next = std::make_shared<std::size_t>(0);
    return portal::OpenReportStore(location_, 5s,
                                   [this, next] { return numbers_.at((*next)++); });
  }

  static std::vector<std::string> Numbers(const ReportStore::Page& page) {
    std::vector<std::string> numbers;
    for (const auto& r : page.reports) numbers.push_back(r.tracking_number);
    return numbers;
  }

  std::vector<std::string> numbers_;
};

INSTANTIATE_TEST_SUITE_P(Stores, DeskQueryTest, ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         KindName);

TEST_P(DeskQueryTest, FiltersFindTheReportsNewestFirst) {
  const auto store = OpenWithNumbers();
  Put(*store, "KR-0000-0000-000A", "3", "1.0.0", "Crash in RENDERER\nsecond line",
      "2026-11-01T10:00:00Z");
  Put(*store, "KR-0000-0000-000B", "3", "1.1.0", "patch failed: crc", "2026-11-02T23:59:59Z");
  Put(*store, "KR-0000-0000-000C", "4", "1.1.0", "<b>markup</b> 100%_done",
      "2026-11-03T00:00:00Z");
  Put(*store, "KR-0000-0000-000D", "4", "1.2.0", "renderer gone", "2026-11-05T12:00:00Z");
  // Same second as D, stored later: listed before it.
  Put(*store, "KR-0000-0000-000E", "4", "1.2.0", "it's fine", "2026-11-05T12:00:00Z");
  ASSERT_TRUE(store->SetState("KR-0000-0000-000C", "resolved", "fixed in 1.2.0"));
  EXPECT_FALSE(store->SetState("KR-0000-0000-0FFF", "resolved", ""));

  using F = ReportStore::Filter;
  const auto with = [](std::initializer_list<std::pair<std::string F::*, std::string>> fields) {
    F filter;
    for (const auto& [member, value] : fields) filter.*member = value;
    return filter;
  };
  const struct {
    const char* what;
    F filter;
    std::vector<std::string> expected;  // last letters of the numbers
  } cases[] = {
      {"everything", F{}, {"E", "D", "C", "B", "A"}},
      {"a number, exactly", with({{&F::tracking_number, "KR-0000-0000-000B"}}), {"B"}},
      {"a number is not a pattern", with({{&F::tracking_number, "KR-0000-0000-000%"}}), {}},
      {"a number in other case", with({{&F::tracking_number, "kr-0000-0000-000b"}}), {}},
      {"text, ignoring case", with({{&F::text, "renderer"}}), {"D", "A"}},
      {"text with pattern characters", with({{&F::text, "100%_"}}), {"C"}},
      {"text with a quote", with({{&F::text, "it's"}}), {"E"}},
      {"text that is nowhere", with({{&F::text, "'; DROP TABLE reports; --"}}), {}},
      {"launcher version", with({{&F::launcher, "3"}}), {"B", "A"}},
      {"client version", with({{&F::client, "1.1.0"}}), {"C", "B"}},
      {"both versions", with({{&F::launcher, "4"}, {&F::client, "1.1.0"}}), {"C"}},
      {"a range of days, both ends whole", with({{&F::from, "2026-11-02"}, {&F::to, "2026-11-03"}}),
       {"C", "B"}},
      {"from a day on", with({{&F::from, "2026-11-04"}}), {"E", "D"}},
      {"up to a day", with({{&F::to, "2026-11-01"}}), {"A"}},
      {"a state", with({{&F::state, "resolved"}}), {"C"}},
      {"the state of new reports", with({{&F::state, "new"}}), {"E", "D", "B", "A"}},
  };
  for (const auto& c : cases) {
    const auto page = store->Search(c.filter, 0, 100, 0);
    std::vector<std::string> expected;
    for (const auto& letter : c.expected) expected.push_back("KR-0000-0000-000" + letter);
    EXPECT_EQ(Numbers(page), expected) << c.what;
    EXPECT_EQ(page.total, expected.size()) << c.what;
  }

  // Pages of two; the total counts every match.
  const auto second = store->Search({}, 2, 2, 5);
  EXPECT_EQ(Numbers(second),
            (std::vector<std::string>{"KR-0000-0000-000C", "KR-0000-0000-000B"}));
  EXPECT_EQ(second.total, 5u);
  EXPECT_EQ(second.reports[0].text, "<b>ma") << "cut to five characters";
  EXPECT_EQ(second.reports[0].state, "resolved");
  EXPECT_EQ(second.reports[0].note, "fixed in 1.2.0");
  EXPECT_EQ(second.reports[0].received, "2026-11-03T00:00:00Z");
  EXPECT_TRUE(store->Search({}, 10, 2, 0).reports.empty());

  const auto found = store->Find("KR-0000-0000-000A");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->text, "Crash in RENDERER\nsecond line");
  EXPECT_EQ(found->state, "new");
  EXPECT_EQ(found->received, "2026-11-01T10:00:00Z");

  const auto days = store->Daily("2026-11-02");
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, "2026-11-02");
  EXPECT_EQ(days[0].client, "1.1.0");
  EXPECT_EQ(days[0].count, 1u);
  EXPECT_EQ(days[2].day, "2026-11-05");
  EXPECT_EQ(days[2].client, "1.2.0");
  EXPECT_EQ(days[2].count, 2u);
}

// A database from before the desk is given its columns when a portal opens it; its reports
// count as new.
TEST_P(DeskQueryTest, AnOlderDatabaseIsUpgradedOnOpening) {
  if (server_)
    Exec("CREATE TABLE reports (id BIGSERIAL PRIMARY KEY, tracking_number TEXT NOT NULL UNIQUE,"
         " received TIMESTAMPTZ NOT NULL DEFAULT now(), remote TEXT NOT NULL,"
         " launcher TEXT NOT NULL, client TEXT NOT NULL, text TEXT NOT NULL)");
  else
    Exec("CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " tracking_number TEXT NOT NULL UNIQUE, received TEXT NOT NULL, remote TEXT NOT NULL,"
         " launcher TEXT NOT NULL, client TEXT NOT NULL, text TEXT NOT NULL)");
  Exec("INSERT INTO reports (tracking_number, received, remote, launcher, client, text) VALUES"
       " ('KR-0000-0000-0001', '2026-10-01T08:00:00Z', '192.0.2.1', '2', '1.0.0', 'old')");
  for (int opening = 0; opening < 2; ++opening) {  // the second finds the columns there
    const auto store = portal::OpenReportStore(location_);
    const auto old = store->Find("KR-0000-0000-0001");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->state, opening == 0 ? "new" : "in progress");
    EXPECT_EQ(old->received, "2026-10-01T08:00:00Z");
    ASSERT_TRUE(store->SetState("KR-0000-0000-0001", "in progress", "asked for the log"));
  }
}

}  // namespace
