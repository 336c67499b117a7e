// The support desk of a running kelm-portal over HTTP on loopback: what it refuses (no session,
// wrong passwords and too many of them, changes without the CSRF token or from another origin)
// and what it hands out (cookies, the report as data, CSV that spreadsheets do not run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TempDir;
using test_support::WaitFor;

constexpr const char* kPassword = "correct horse battery";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One HTTP exchange on a fresh connection; everything the server sent until it closed.
std::string Http(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

int Status(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}
std::string Body(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}
// The value of a header of the answer; empty when absent.
std::string Header(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string Encode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "publish");
    std::ofstream(dir_ / "publish/manifest.json") << R"({"apps":{}})";
    // The account, made as the studio makes it: the password on standard input.
    const std::string add = std::string(KELM_PORTAL) + " user add alice --users '" +
                            (dir_ / "users").string() + "' > '" + (dir_ / "add.log").string() +
                            "' 2>&1";
    std::FILE* pipe = popen(add.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs((std::string(kPassword) + "\n").c_str(), pipe);
    ASSERT_EQ(pclose(pipe), 0) << ReadAll(dir_ / "add.log");
    ASSERT_EQ(fs::status(dir_ / "users").permissions() & fs::perms::others_read, fs::perms::none);

    port_ = FreePort();
    studio_ = FreePort();
    const std::vector<std::string> argv = {
        KELM_PORTAL, "--port", std::to_string(port_), "--database",
        (dir_ / "reports.sqlite").string(), "--studio", "127.0.0.1:" + std::to_string(studio_),
        "--users", (dir_ / "users").string(),
        // Loopback stands for a TLS-terminating proxy: X-Real-IP names the client, and
        // X-Forwarded-Proto says whether TLS was used.
        "--trusted-proxy", "127.0.0.1", (dir_ / "publish").string()};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "portal.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, KELM_PORTAL, &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitFor([&] { return Status(Get("/studio/login/")) == 200; }, 10s))
        << ReadAll(dir_ / "portal.log");
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(studio_); }

  std::string Get(const std::string& target, const std::string& headers = {}) const {
    return Http(studio_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(studio_) + "\r\n" + headers +
                             "Connection: close\r\n\r\n");
  }

  std::string Post(const std::string& target, const std::string& form,
                   const std::string& headers) const {
    return Http(studio_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(studio_) + "\r\n" + headers +
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " +
                             std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  }

  std::string LogIn(const std::string& name, const std::string& password,
                    const std::string& client = "192.0.2.1", const std::string& extra = {}) {
    return Post("/studio/login/", "name=" + Encode(name) + "&password=" + Encode(password),
                "Origin: " + Origin() + "\r\nX-Real-IP: " + client + "\r\n" + extra);
  }

  // A session's cookie header line and its CSRF token.
  std::pair<std::string, std::string> Session() {
    const std::string reply = LogIn("alice", kPassword);
    EXPECT_EQ(Status(reply), 303) << reply;
    const std::string cookie = Header(reply, "Set-Cookie");
    const std::string line = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    const auto session = json::parse(Body(Get("/studio/api/session/", line)));
    return {line, session.at("csrf").get<std::string>()};
  }

  // A problem report as the launcher page sends it to the portal; its tracking number.
  std::string Report(const std::string& text) {
    const std::string reply =
        Http(port_, "GET /launch/report/?launcher=3&client=1.2.0&text=" + Encode(text) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return json::parse(Body(reply)).at("tracking_number").get<std::string>();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0, studio_ = 0;
};

TEST_F(DeskTest, NothingButTheLoginWithoutASession) {
  const auto [cookie, csrf] = Session();
  const std::string stale = "Cookie: kelm_studio=" + std::string(64, '0') + "\r\n";
  const struct {
    std::string target;
    int status, with_session;
  } cases[] = {
      {"/studio/", 303, 200},
      {"/studio/report/?number=KR-0000-0000-0000", 303, 200},
      {"/studio/releases/", 303, 200},
      {"/studio/trends/", 303, 200},
      {"/studio/api/reports/", 401, 200},
      {"/studio/api/report/?number=KR-0000-0000-0000", 401, 404},
      {"/studio/api/export/", 401, 200},
      {"/studio/api/session/", 401, 200},
      {"/studio/api/releases/", 401, 200},
      {"/studio/api/trends/", 401, 200},
  };

  for (const auto& c : cases) {
    for (const std::string& headers : {std::string(), stale}) {
      const std::string reply = Get(c.target, headers);
      EXPECT_EQ(Status(reply), c.status) << c.target;
      if (c.status == 303) {
        EXPECT_EQ(Header(reply, "Location"), "/studio/login/");
      }
      EXPECT_EQ(Body(reply).find("csrf"), std::string::npos) << c.target;
    }
    EXPECT_EQ(Status(Get(c.target, cookie)), c.with_session) << c.target;
  }
  EXPECT_EQ(Status(Post("/studio/api/state/", "csrf=" + csrf, "Origin: " + Origin() + "\r\n")),
            401);
  EXPECT_EQ(Status(Get("/studio/static/studio.js")), 200) << "the pages' own files are public";
  // The desk is not on the portal's address, nor the portal on the desk's.
  EXPECT_EQ(Status(Http(port_, "GET /studio/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            404);
  EXPECT_EQ(Status(Get("/launch/updates/?shortname=kelm&version=0", cookie)), 404);

  // Logging out ends the session for good.
  EXPECT_EQ(Status(Post("/studio/logout/", "csrf=" + csrf, cookie + "Origin: " + Origin() +
                                                               "\r\n")),
            303);
  EXPECT_EQ(Status(Get("/studio/api/reports/", cookie)), 401);
}

TEST_F(DeskTest, TheSessionCookieIsOutOfScriptsReachAndSecureBehindTls) {
  const std::string plain = Header(LogIn("alice", kPassword), "Set-Cookie");
  EXPECT_NE(plain.find("kelm_studio="), std::string::npos) << plain;
  EXPECT_NE(plain.find("; HttpOnly"), std::string::npos) << plain;
  EXPECT_NE(plain.find("; SameSite=Strict"), std::string::npos) << plain;
  EXPECT_NE(plain.find("; Path=/studio/"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Secure"), std::string::npos) << plain;
  // Behind TLS the origin is https: the plain one is another origin then.
  const std::string https_login =
      Post("/studio/login/", "name=alice&password=" + Encode(kPassword),
           "Origin: https://127.0.0.1:" + std::to_string(studio_) +
               "\r\nX-Forwarded-Proto: https\r\nX-Real-IP: 192.0.2.2\r\n");
  EXPECT_EQ(Status(https_login), 303);
  EXPECT_NE(Header(https_login, "Set-Cookie").find("; Secure"), std::string::npos);
  EXPECT_EQ(Status(LogIn("alice", kPassword, "192.0.2.2", "X-Forwarded-Proto: https\r\n")), 403);
  // Two sessions never share a token.
  EXPECT_NE(Header(LogIn("alice", kPassword), "Set-Cookie"), plain);
}

TEST_F(DeskTest, WrongPasswordsAreRefusedAndRepeatedTriesLimited) {
  const struct {
    const char* what;
    std::string name, password;
  } wrong[] = {
      {"wrong password", "alice", "correct horse battery!"},
      {"empty password", "alice", ""},
      {"unknown account", "mallory", kPassword},
      {"name that is no account name", "alice:x", kPassword},
  };
  for (const auto& w : wrong) {
    const std::string reply = LogIn(w.name, w.password, "192.0.2.10");
    EXPECT_EQ(Status(reply), 401) << w.what;
    EXPECT_EQ(Header(reply, "Set-Cookie"), "") << w.what;
    EXPECT_NE(Body(reply).find("Wrong name or password"), std::string::npos) << w.what;
  }
  // From another origin the form is not even looked at.
  EXPECT_EQ(Status(Post("/studio/login/", "name=alice&password=" + Encode(kPassword),
                        "Origin: http://evil.example\r\nX-Real-IP: 192.0.2.11\r\n")),
            403);
  EXPECT_EQ(Status(Post("/studio/login/", "name=alice&password=" + Encode(kPassword),
                        "X-Real-IP: 192.0.2.11\r\n")),
            403);

  // One account tried from many addresses: five tries, then even the right password waits.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Status(LogIn("bob", "guess" + std::to_string(i), "198.51.100." + std::to_string(i))),
              401);
  // So for an account that exists: two wrong tries above, three more here, then even the right
  // password waits.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Status(LogIn("alice", "guess", "203.0.113." + std::to_string(i))), 401);
  const std::string limited = LogIn("alice", kPassword, "203.0.113.200");
  EXPECT_EQ(Status(limited), 429);
  EXPECT_NE(Header(limited, "Retry-After"), "");
  EXPECT_EQ(Header(limited, "Set-Cookie"), "");
  EXPECT_EQ(Status(LogIn("bob", "another", "198.51.100.99")), 429);

  // One address trying many accounts: ten tries, then it waits whatever it tries.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Status(LogIn("user" + std::to_string(i), "x", "192.0.2.77")), 401);
  EXPECT_EQ(Status(LogIn("carol", "x", "192.0.2.77")), 429);
  EXPECT_NE(ReadAll(dir_ / "portal.log").find("refused: too many attempts"), std::string::npos);
}

TEST_F(DeskTest, AStateChangeNeedsTheTokenAndTheDesksOrigin) {
  const std::string number = Report("the launcher froze");
  const auto [cookie, csrf] = Session();
  const std::string form = "number=" + number + "&state=resolved&note=done";
  const struct {
    const char* what;
    std::string form, headers;
    int status;
  } refused[] = {
      {"no token", form, cookie + "Origin: " + Origin() + "\r\n", 403},
      {"a wrong token", form + "&csrf=" + std::string(64, 'a'),
       cookie + "Origin: " + Origin() + "\r\n", 403},
      {"another origin", form + "&csrf=" + csrf, cookie + "Origin: http://evil.example\r\n", 403},
      {"no origin", form + "&csrf=" + csrf, cookie, 403},
      {"a null origin", form + "&csrf=" + csrf, cookie + "Origin: null\r\n", 403},
      {"no session", form + "&csrf=" + csrf, "Origin: " + Origin() + "\r\n", 401},
      {"an unknown state", "number=" + number + "&state=closed&csrf=" + csrf,
       cookie + "Origin: " + Origin() + "\r\n", 400},
      {"no such report", "number=KR-0000-0000-0000&state=resolved&csrf=" + csrf,
       cookie + "Origin: " + Origin() + "\r\n", 404},
  };
  for (const auto& r : refused)
    EXPECT_EQ(Status(Post("/studio/api/state/", r.form, r.headers)), r.status) << r.what;
  auto report = json::parse(Body(Get("/studio/api/report/?number=" + number, cookie)));
  EXPECT_EQ(report.at("state"), "new");

  // The token also goes as a header, as the pages' scripts may send it.
  EXPECT_EQ(Status(Post("/studio/api/state/", "number=" + number + "&state=in+progress&note=on+it",
                        cookie + "Origin: " + Origin() + "\r\nX-CSRF-Token: " + csrf + "\r\n")),
            200);
  const std::string done = Post("/studio/api/state/", form + "&csrf=" + csrf,
                                cookie + "Origin: " + Origin() + "\r\n");
  EXPECT_EQ(Status(done), 200) << done;
  report = json::parse(Body(Get("/studio/api/report/?number=" + number, cookie)));
  EXPECT_EQ(report.at("state"), "resolved");
  EXPECT_EQ(report.at("note"), "done");
  EXPECT_NE(ReadAll(dir_ / "portal.log").find("studio: alice set " + number + " to \"resolved\""),
            std::string::npos)
      << "every change is logged with its account";
  // A form too large is not read.
  EXPECT_EQ(Status(Post("/studio/api/state/", std::string(70 * 1024, 'a'), cookie)), 413);
}

TEST_F(DeskTest, AReportsTextIsDataNeverMarkupOrAFormula) {
  const std::string markup = "<script>alert(1)</script><img src=x onerror=alert(2)>";
  const std::string number = Report(markup + "\n=HYPERLINK(\"http://evil.example\")");
  const std::string formula_launcher = Report("-2+3");
  const auto [cookie, csrf] = Session();

  const std::string reply = Get("/studio/api/report/?number=" + number, cookie);
  EXPECT_EQ(Header(reply, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(Header(reply, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(json::parse(Body(reply)).at("text"),
            markup + "\n=HYPERLINK(\"http://evil.example\")");
  // The report's page is the same file for every report: nothing of the report is in it.
  const std::string page = Get("/studio/report/?number=" + number, cookie);
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Body(page).find("alert(1)"), std::string::npos);
  EXPECT_EQ(Body(page).find("onerror"), std::string::npos);

  const struct {
    const char* what;
    std::string query;
    std::vector<std::string> numbers;
  } lists[] = {
      {"by number", "number=" + number, {number}},
      {"by text", "text=HYPERLINK", {number}},
      {"by version", "client=1.2.0", {formula_launcher, number}},
      {"by a version nobody has", "client=9", {}},
  };
  for (const auto& l : lists) {
    const auto list = json::parse(Body(Get("/studio/api/reports/?" + l.query, cookie)));
    std::vector<std::string> numbers;
    for (const auto& r : list.at("reports")) numbers.push_back(r.at("tracking_number"));
    EXPECT_EQ(numbers, l.numbers) << l.what;
  }
  for (const char* bad : {"from=2026-02-30", "to=yesterday", "state=closed", "page=0",
                                 "page=x"})
    EXPECT_EQ(Status(Get(std::string("/studio/api/reports/?") + bad, cookie)), 400) << bad;

  const std::string csv = Get("/studio/api/export/?client=1.2.0", cookie);
  EXPECT_EQ(Header(csv, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(Header(csv, "Content-Disposition").find("attachment"), std::string::npos);
  const std::string body = Body(csv);
  EXPECT_TRUE(body.starts_with("tracking_number,received,launcher,client,state,note,text\r\n"));
  EXPECT_NE(body.find(",'-2+3\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n=HYPERLINK(\"\"http://evil.example\"\")\"\r\n"), std::string::npos)
      << "a formula on a later line of a quoted field is no cell of its own: " << body;
}

}  // namespace
