/*
 * Runs a throwaway PostgreSQL cluster for a test. The constructor finds the newest installed
 * server programs and picks the account to run them as. It then makes a private directory under
 * /tmp, runs initdb there, and starts postgres listening only on a Unix socket in that directory.
 * Both programs go through Spawn, which forks, appends output to the directory's server.log, drops
 * to the chosen account and ties the child's life to the test process. Startup is polled with
 * PQping until the server answers, exits or runs out of time; any failure throws with the log text
 * and removes the directory. The destructor stops the server with SIGINT, escalating to SIGKILL,
 * then removes the directory.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The newest installed server's programs (Debian keeps them out of PATH).
fs::path ServerPrograms() {
  // KELM_POSTGRES_BIN overrides the search and is returned without any check.
  if (const char* dir = std::getenv("KELM_POSTGRES_BIN")) return dir;
  glob_t found{};
  fs::path best;
  // glob fails when nothing matches; best then stays empty and the throw below follows.
  if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0) {
    // Numeric order, so that 15 comes after 9.6.
    int best_version = -1;
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      const fs::path bin = fs::path(found.gl_pathv[i]).parent_path();
      // The version is read from the directory above bin, so /usr/lib/postgresql/15/bin gives 15.
      // atoi reads "9.6" as 9, so 15 wins.
      const int version = std::atoi(bin.parent_path().filename().c_str());
      if (version > best_version) {
        best_version = version;
        best = bin;
      }
    }
  }
  ::globfree(&found);
  if (best.empty()) throw std::runtime_error("no PostgreSQL server (Debian's postgresql package)");
  return best;
}

// With drop false the server runs as the current user, and uid and gid are ignored.
struct Account {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whom the server runs as: this user, or "nobody" under root.
Account ServerAccount() {
  if (::geteuid() != 0) return {};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody to run PostgreSQL as");
  return {true, nobody->pw_uid, nobody->pw_gid};
}

// Starts `argv` in `dir` as `account`, output appended to `log`. The child gets SIGINT (a fast
// shutdown for the server) when the test process dies, so no server outlives a crashed test.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log,
            const Account& account) {
  // execv needs a null-terminated char* array. The pointers point into `argv`'s strings, which
  // outlive the exec call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The log is opened in the parent so that a failure throws there. O_APPEND lets initdb and
  // postgres share one log. O_CLOEXEC closes this descriptor at exec, after dup2 has given the
  // child plain copies on 1 and 2.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "open " + log.string());
  // The parent's pid is taken before the fork so the child can tell afterwards whether its parent
  // is already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec. The death signal is set after the change of
    // user, which clears it.
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    // Groups first, then gid, then uid: once setuid drops root, the group changes would no longer
    // be permitted. A failure exits with 126.
    if (account.drop &&
        (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0))
      ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid means it is already gone.
    if (::getppid() != parent) ::_exit(1);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  // out is closed before the fork result is checked, so it is not left open when fork fails.
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  return pid;
}

// A missing file yields an empty string, so fail still throws with just its own message.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

PostgresServer::PostgresServer(std::chrono::seconds limit) {
  const fs::path bin = ServerPrograms();
  const Account account = ServerAccount();
  // Short, for the socket's path, and reachable by "nobody": not below another test's folder.
  std::string pattern = "/tmp/kelm-postgres-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, which is why a writable string buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = pattern;
  // Under root the directory goes to "nobody", so the server can create its data directory, socket
  // and log there.
  if (account.drop && ::chown(dir_.c_str(), account.uid, account.gid) != 0)
    throw std::system_error(errno, std::generic_category(), "chown " + dir_.string());
  const fs::path log = dir_ / "server.log";
  // The log is read before the directory is removed. Since the constructor throws, the destructor
  // never runs, so fail does the cleanup itself.
  const auto fail = [&](const std::string& what) {
    const std::string text = what + ":\n" + ReadAll(log);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw std::runtime_error(text);
  };

  // "-U kelm" names the cluster's superuser, and "-A trust" lets it connect without a password
  // over the socket.
  const pid_t initdb = Spawn({(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-U",
                              "kelm", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                             dir_, log, account);
  int status = 0;
  ::waitpid(initdb, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("initdb failed");

  // No network address; nothing of the server's needs to survive a crash of the test.
  pid_ = Spawn({(bin / "postgres").string(), "-D", (dir_ / "data").string(), "-k", dir_.string(),
                "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"},
               dir_, log, account);
  // Pings the default "postgres" database through the socket directory.
  const std::string ping = Conninfo();
  bool exited = false;
  const bool up = WaitFor(
      [&] {
        // Reaping inside the poll notices a server that died at start at once, instead of waiting
        // out the whole limit.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
        return exited || PQping(ping.c_str()) == PQPING_OK;
      },
      limit, 50ms);
  if (exited) {
    pid_ = -1;
    fail("the PostgreSQL server ended at start");
  }
  // A server that never answered is killed and reaped, so none outlives the failed constructor.
  if (!up) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fail("the PostgreSQL server did not answer in time");
  }
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    // SIGINT gets 20 seconds to end the server before SIGKILL.
    if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (std::getenv("KELM_KEEP_TEST_DIRS") != nullptr) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_.string() + "&user=kelm";
}

std::string PostgresServer::Conninfo(const std::string& database) const {
  return "host=" + dir_.string() + " user=kelm dbname=" + database;
}

void PostgresServer::CreateDatabase(const std::string& database) const {
  // Connects to the default "postgres" database, since the new one does not exist yet; `database`
  // is pasted into the SQL unquoted.
  PGconn* conn = PQconnectdb(Conninfo().c_str());
  PGresult* result = PQexec(conn, ("CREATE DATABASE " + database).c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // The message is copied before PQfinish frees the connection that owns it.
  const std::string reason = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("CREATE DATABASE " + database + ": " + reason);
}

}  // namespace test_support
