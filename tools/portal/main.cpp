// kelm-portal: the web server the launcher page asks for updates, permission, news and problem
// reports, and the HTTP source (web seed) of the published files.
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "portal/accounts.h"
#include "portal/server.h"
#include "portal/swarm.h"

namespace {

// Printed to standard output for --help, and to standard error on any usage error.
constexpr const char* kUsage = R"(usage: kelm-portal [options] PUBLISH
       kelm-portal user add NAME [--users FILE]

Serves the publish folder PUBLISH written by kelm-publish.

Requests of the launcher page (JSONP: the answer is wrapped in the call named by the query
parameter "callback", which must be a plain script identifier; without it, plain JSON; jQuery's
cache-buster "_" is ignored):
  /launch/updates/?shortname=APP&version=V
      {"err":0,"data":{"updates":[...],"config":{...}}}: for a version on the patch chain the
      patch updates from it to the latest in order, for "0" or an unknown version one full-data
      update of the latest; "config" is the latest version's record. Unknown APP: "err" 1.
  /launch/permission/?shortname=APP&version=V
      {"data":{"has_updates":true|false,"message":""}}
  /launch/key/?shortname=APP&version=V
      {"err":0,"data":{"version":V,"key":HEX,"release_at":T}}: the key of a version published
      ahead of its release (kelm-publish --release-at), from --keys, once its release time T
      has come; before it 403, for other versions 404, without the key 503 (all "err" 1).
      Until T the updates answers leave the version out; a player on the latest released
      version gets it as "data"."preload" ({... "preload":true,"release_at":T}) to pre-load
  /launch/json/news/kelm/
      {"news":[...]} from PUBLISH/news.json ({"news":[{"id","icon","title","display_date",
      "text","description","author","author_link","comment_link","comment_count"}...]});
      no file, no news
  /launch/report/?launcher=V&client=V&text=LOG
      stores the report in the database; {"status":"ok","tracking_number":"KR-..."} (unique
      across every portal sharing a PostgreSQL database) or
      {"status":"error","error":"..."}: with status 429 (and Retry-After) when the address
      has sent too many, 503 when the database has reached --reports-max-bytes or too many
      reports wait to be stored; reports are stored by a thread of their own, so the other
      requests never wait for the database
Files:
  /files/PATH      PUBLISH/PATH with Range requests (one range) and keep-alive: the web seed
                   that kelm-publish's --web-seed names. Symbolic links, "..", "." and empty
                   path segments are refused; directories are not listed.
Requests are GET or HEAD without a body; the request line and headers are limited in size,
query texts of /launch/ requests must be UTF-8 (400 otherwise), and a Transfer-Encoding is
refused with 400 and the connection closed. Past --max-connections the connection that has
waited longest for a request is closed to make room; when none waits, the new one gets 503.
One line per request goes to standard output: time, client address, request, status, bytes,
duration.

options:
  --listen ADDRESS      address to listen on (default 127.0.0.1)
  --port N              port (default 8080; 0 picks a free one, printed at start)
  --database PATH|URL   where problem reports are stored: an SQLite file (default
                        ./kelm-portal.sqlite; must lie outside PUBLISH), or a PostgreSQL URL
                        postgresql://[USER@]HOST[:PORT]/DBNAME[?PARAMS] that several portals
                        may share (keep the password in ~/.pgpass or PGPASSFILE rather than on
                        the command line); the table "reports" is created when missing
  --keys DIR            kelm-publish's key store (--keys there), outside PUBLISH: the keys
                        /launch/key/ hands out
  --files-url URL       URL of /files/ as players reach it, used in the update records'
                        torrent links (default http://ADDRESS:PORT/files/); set it when the
                        portal sits behind another web server or a CDN serves the files
  --max-request BYTES   limit of request line plus headers (default 1048576)
  --threads N           server threads (default 2)
  --max-connections N   open connections (default 1024)
  --reports-per-address N
                        problem reports one address may send in a row (default 10; 0: no
                        limit); IPv6 addresses count by their /64
  --report-interval SECONDS
                        after those, one more report per SECONDS (default 60)
  --reports-max-bytes BYTES
                        size of the report database past which reports are refused (default
                        1073741824)
  --trusted-proxy ADDRESS
                        a reverse proxy in front (nginx): for requests from this address the
                        client is the one its X-Real-IP names, or else the last address of its
                        X-Forwarded-For; that address counts for --reports-per-address and
                        goes into the log and the stored report. Repeat for several proxies.
                        From any other peer these headers are ignored
  --metrics [ADDRESS:]PORT
                        serve /metrics (Prometheus's text format) on an address of its own,
                        127.0.0.1 unless given ("[::1]:9464" for IPv6; port 0 picks a free
                        one, printed at start): requests by route and status, their latency,
                        bytes sent from /files/, open connections, reports stored and refused,
                        keys handed out.
                        Not served without this option
  --studio [ADDRESS:]PORT
                        serve the support desk /studio/ on an address of its own, 127.0.0.1
                        unless given (port 0 picks a free one, printed at start): the reports
                        with search, filters, states and CSV export, the published releases and
                        the trend of reports, behind a login. Put it behind a TLS-terminating
                        proxy listed in --trusted-proxy that sets X-Forwarded-Proto: https when
                        it is reached from elsewhere; the session cookie is then marked Secure
                        and changes must come from the https origin
  --tracker-scrape URL  the tracker's scrape (http://tracker.example:6969/scrape): the desk's
                        releases show per version the swarm of the full data and of the patch
                        (seeders, leechers, completed), asked on a thread of its own at most once
                        a minute; a tracker that does not answer within 3 s shows "unknown".
                        No swarms without this option
  --users FILE          the desk's accounts (default ./kelm-portal.users), made with
                        kelm-portal user add NAME --users FILE
  --quiet               no request log
  --help                this text

In production run it behind a TLS-terminating web server (the page asks over HTTPS) and point
--files-url at wherever the files are served.
)";

// [ADDRESS:]PORT, the address 127.0.0.1 unless given; false when malformed.
bool ParseEndpoint(const std::string& value, std::string& host, unsigned short& port_number) {
  const std::size_t colon = value.rfind(':');
  host = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
  // The brackets of an IPv6 address are removed, so `host` becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  char* end = nullptr;
  // The `*end` check rejects trailing text such as "80x"; negative values and values past 65535
  // are rejected as well.
  const long v = std::strtol(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  port_number = static_cast<unsigned short>(v);
  return true;
}

// One line from standard input; from a terminal without echoing it.
std::string ReadPassword(const char* prompt) {
  // Only at a terminal is a prompt shown and echo turned off; piped input is read as one line with
  // no prompt.
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    // The prompt goes to standard error, leaving standard output for the command's result line.
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    // The copy has ECHO cleared; TCSAFLUSH discards any input typed before the switch.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // The saved settings are restored, and a newline is printed because the user's Enter was not
  // echoed.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  // This drops the '\r' of input with CRLF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// kelm-portal user add NAME [--users FILE]
int UserCommand(int argc, char** argv) {
  // The default accounts file is the same relative name as the server's --users default.
  std::string users = "kelm-portal.users", name;
  // argv[1] is "user" and argv[2] should be "add", so the name and options start at index 3. The
  // first word not starting with '-' is the name; a second name, an unknown option or a --users
  // without its value is a usage error.
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--users" && i + 1 < argc)
      users = argv[++i];
    else if (name.empty() && !arg.starts_with("-"))
      name = arg;
    else
      return std::cerr << kUsage, 2;
  }
  // Checked after the loop, this also catches a bare "user" and any verb other than "add".
  if (argc < 3 || std::string(argv[2]) != "add" || name.empty()) return std::cerr << kUsage, 2;
  if (!portal::ValidAccountName(name)) {
    std::cerr << "kelm-portal: account names are 1 to 64 of A-Z a-z 0-9 . _ -\n";
    return 2;
  }
  const std::string password = ReadPassword("Password: ");
  // The confirmation is asked for only at a terminal.
  if (::isatty(STDIN_FILENO) && ReadPassword("Again: ") != password) {
    std::cerr << "kelm-portal: the passwords differ\n";
    return 1;
  }
  // The length is counted in bytes, not characters.
  if (password.size() < 10) {
    std::cerr << "kelm-portal: the password needs at least 10 characters\n";
    return 1;
  }
  try {
    // For an existing name this replaces the password.
    portal::SetAccount(users, name, password);
  } catch (const std::exception& e) {
    std::cerr << "kelm-portal: " << e.what() << "\n";
    return 1;
  }
  std::cout << "kelm-portal: " << name << " can log in to /studio/ (" << users << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "user" as the first argument selects the account command; everything else runs the server.
  if (argc >= 2 && std::string(argv[1]) == "user") return UserCommand(argc, argv);
  portal::ServerConfig config;
  std::string publish;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the '-' branch and gets the
    // usage text.
    const bool has_value = i + 1 < argc;
    // The lambda consumes the next argument itself, and exits with 2 on trailing text or a value
    // outside [min, max].
    const auto number = [&](long min, long max) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < min || v > max) {
        std::cerr << "kelm-portal: " << arg << " needs a number from " << min << " to " << max
                  << "\n";
        std::exit(2);
      }
      return v;
    };
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--listen" && has_value) {
      config.address = argv[++i];
    } else if (arg == "--port" && has_value) {
      config.port = static_cast<unsigned short>(number(0, 65535));
    } else if (arg == "--database" && has_value) {
      config.database = argv[++i];
    } else if (arg == "--keys" && has_value) {
      config.keys = argv[++i];
    } else if (arg == "--files-url" && has_value) {
      config.files_url = argv[++i];
    } else if (arg == "--max-request" && has_value) {
      // Accepted range: 1 KiB to 64 MiB.
      config.max_request = static_cast<std::size_t>(number(1024, 64L << 20));
    } else if (arg == "--threads" && has_value) {
      config.threads = static_cast<int>(number(1, 256));
    } else if (arg == "--max-connections" && has_value) {
      config.max_connections = static_cast<std::size_t>(number(1, 1000000));
    } else if (arg == "--reports-per-address" && has_value) {
      config.reports_per_address = static_cast<int>(number(0, 1000000));
    } else if (arg == "--report-interval" && has_value) {
      // Accepted range: one second to 365 days.
      config.report_interval = std::chrono::seconds(number(1, 86400 * 365));
    } else if (arg == "--reports-max-bytes" && has_value) {
      // 0 is accepted here.
      config.reports_max_bytes = static_cast<std::uint64_t>(number(0, LONG_MAX));
    } else if (arg == "--trusted-proxy" && has_value) {
      // Repeating the option adds further proxies.
      config.trusted_proxies.emplace_back(argv[++i]);
    } else if (arg == "--metrics" && has_value) {
      if (!ParseEndpoint(argv[++i], config.metrics_address, config.metrics_port)) {
        std::cerr << "kelm-portal: --metrics needs [ADDRESS:]PORT\n";
        return 2;
      }
    } else if (arg == "--studio" && has_value) {
      if (!ParseEndpoint(argv[++i], config.studio_address, config.studio_port)) {
        std::cerr << "kelm-portal: --studio needs [ADDRESS:]PORT\n";
        return 2;
      }
    } else if (arg == "--users" && has_value) {
      config.users = argv[++i];
    } else if (arg == "--tracker-scrape" && has_value) {
      config.tracker_scrape = argv[++i];
      // The URL is checked here, so a bad value stops the program before any server starts.
      if (!portal::ParseHttpUrl(config.tracker_scrape)) {
        std::cerr << "kelm-portal: --tracker-scrape needs an http:// URL\n";
        return 2;
      }
    } else if (arg == "--quiet") {
      config.log = false;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << kUsage;
      return 2;
    } else if (publish.empty()) {
      publish = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (publish.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  config.publish = publish;
  // Files go out with sendfile, which has no MSG_NOSIGNAL: a client that resets its connection
  // mid-file (a web seed's client that has what it wants) would otherwise end the process.
  // The write fails with EPIPE instead, and that connection alone is closed.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection may hold a socket and a file; take what the hard limit allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // The soft limit is raised to the hard limit. Reading it back shows what actually took effect,
    // even if `setrlimit` failed.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The warning threshold is two descriptors per connection plus 64 more; an unlimited count
    // never warns.
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 2 * config.max_connections + 64)
      std::cerr << "kelm-portal: only " << files.rlim_cur << " descriptors for "
                << config.max_connections
                << " connections; idle connections are closed when they run out\n";
  }
  try {
    // The server is built before anything is printed, so `port()`, `metrics_port()` and
    // `studio_port()` report the ports actually bound, including those picked for port 0.
    portal::Server server(config);
    // The default files URL is built from the listening address, which on a wildcard address is
    // not one players can reach.
    if (config.files_url.empty() && (config.address == "0.0.0.0" || config.address == "::"))
      std::cerr
          << "kelm-portal: listening on all addresses; give --files-url so that torrent links "
             "name an address players can reach\n";
    std::cout << "kelm-portal: serving " << publish << " on http://" << config.address << ":"
              << server.port() << "/" << std::endl;
    if (!config.metrics_address.empty()) {
      // An address containing ':' is IPv6 and is put in brackets in the printed URL.
      const bool v6 = config.metrics_address.find(':') != std::string::npos;
      std::cout << "kelm-portal: metrics on http://"
                << (v6 ? "[" + config.metrics_address + "]" : config.metrics_address) << ":"
                << server.metrics_port() << "/metrics" << std::endl;
    }
    if (!config.studio_address.empty()) {
      const bool v6 = config.studio_address.find(':') != std::string::npos;
      std::cout << "kelm-portal: studio on http://"
                << (v6 ? "[" + config.studio_address + "]" : config.studio_address) << ":"
                << server.studio_port() << "/studio/" << std::endl;
    }
    server.Run(true);
  } catch (const std::exception& e) {
    // Failures of the server's construction or of `Run` end here with exit status 1.
    std::cerr << "kelm-portal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
