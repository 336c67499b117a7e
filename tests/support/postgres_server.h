#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace test_support {

// A PostgreSQL server of the test's own: a fresh cluster in a folder of its own under /tmp,
// listening on a Unix socket there and on no network address, stopped and removed with the
// object. PostgreSQL refuses to run as root, so under root it runs as "nobody". Its user "kelm"
// is trusted without a password.
class PostgresServer {
 public:
  // Throws std::runtime_error, with the server's log, when it is not up within `limit`.
  explicit PostgresServer(std::chrono::seconds limit = std::chrono::seconds(60));
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The URL of `database` ("postgres" is there from the start).
  [[nodiscard]] std::string Url(const std::string& database = "postgres") const;
  // libpq's key=value form of the same.
  [[nodiscard]] std::string Conninfo(const std::string& database = "postgres") const;
  // Creates `database`; throws std::runtime_error.
  void CreateDatabase(const std::string& database) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace test_support
