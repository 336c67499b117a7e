/*
 * Serves the support desk. Handle decodes the path and serves embedded static files and the login
 * page without a session. Every other path needs a live session cookie: pages redirect to the
 * login page when it is missing, while API calls and POSTs are refused. A POST must also pass the
 * Origin check and carry the session's CSRF token before it can log out or change a report's
 * state. Reads go through Api to the report store under store_lock_, to the manifest and publish
 * folder for releases, or to the daily counts for trends. Sessions are kept in memory in sessions_
 * under sessions_lock_, and two rate limiters guard the logins.
 */
#include "portal/studio.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "portal/accounts.h"
#include "portal/studio_files.h"
#include "portal/studio_request.h"

namespace portal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The session cookie's name, both when it is set and when it is read back from requests.
constexpr std::string_view kCookie = "kelm_studio";
// Once this many sessions exist, Login first drops the expired ones and then, if the map is still
// full, drops all of them.
constexpr std::size_t kMaxSessions = 10000;
// Report text is cut to this many characters in list answers; the export passes 0 instead.
constexpr std::size_t kListTextChars = 160;
constexpr std::uint64_t kExportPage = 500;
// 64 << 20 bytes is 64 MiB; a row is only added while the CSV is at or below this size, so the
// answer can pass the limit by one row and the closing notice.
constexpr std::size_t kMaxExportBytes = 64 << 20;
constexpr std::size_t kMaxNote = 4096;
// Trends covers this many UTC days, counting today as one of them.
constexpr int kTrendDays = 30;

// Writes compact JSON (indent -1) without escaping non-ASCII; invalid UTF-8 in store data is
// replaced rather than throwing.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

StudioAnswer Json(unsigned status, const json& value) {
  return StudioAnswer{status, "application/json; charset=utf-8", Dump(value), {}};
}

StudioAnswer Error(unsigned status, const std::string& message) {
  return Json(status, json{{"error", message}});
}

// 303 makes the browser follow with a GET, so a POST such as login or logout is not repeated on
// reload.
StudioAnswer Redirect(const std::string& location) {
  return StudioAnswer{303, "text/plain; charset=utf-8", "", {{"Location", location}}};
}

// The file's bytes as the page's type says; the login page gets `message` in its slot.
StudioAnswer Page(std::string_view name, unsigned status = 200, std::string_view message = {}) {
  const auto file = FindStudioFile(name);
  if (!file) return Error(404, "not found");
  std::string body(file->bytes);
  // 14 is the length of "<!--message-->"; with an empty message the marker is simply removed.
  if (const std::size_t slot = body.find("<!--message-->"); slot != std::string::npos)
    body.replace(slot, 14, message);  // fixed texts only, never request data
  return StudioAnswer{status, std::string(file->type), std::move(body), {}};
}

StudioAnswer CsvAnswer(std::string csv) {
  return StudioAnswer{200,
                      "text/csv; charset=utf-8",
                      std::move(csv),
                      {{"Content-Disposition", "attachment; filename=\"reports.csv\""}}};
}

// The UTC date `days_back` whole days of 86400 seconds before now; for example, 0 gives today and
// 29 gives the first day of the trend window.
std::string Today(int days_back) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm utc{};
  gmtime_r(&when, &utc);
  // "YYYY-MM-DD" is 10 characters plus the terminator, so 16 is enough.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

json ReportJson(const ReportStore::Report& r) {
  return json{{"tracking_number", r.tracking_number},
              {"received", r.received},
              {"launcher", r.launcher},
              {"client", r.client},
              {"state", r.state},
              {"note", r.note},
              {"text", r.text}};
}

// Bytes of the regular files below `dir`, symbolic links not followed; 0 when it is missing.
std::uint64_t TreeBytes(const fs::path& dir) {
  std::error_code ec;
  std::uint64_t bytes = 0;
  // Any error stops the walk, so a missing or unreadable folder gives 0 or a partial sum and never
  // an exception.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
  return bytes;
}

// The v1 info hash of a torrent in the publish folder (`relative` as the manifest names it);
// nothing when it is missing, too large or not a torrent.
std::optional<std::string> TorrentHash(const fs::path& publish, const std::string& relative) {
  constexpr std::uintmax_t kMaxTorrent = 64 << 20;
  // Normalising first catches climbs hidden inside the path: "a/../../x" becomes "../x", and a
  // path that now starts with ".." is refused, as is an absolute path.
  const fs::path path = fs::path(relative).lexically_normal();
  if (relative.empty() || path.is_absolute() || path.begin()->string() == "..") return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(publish / path, ec);
  // A missing file sets `ec`; the size cap keeps the buffer below at 64 MiB at most.
  if (ec || size > kMaxTorrent) return std::nullopt;
  std::ifstream in(publish / path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return InfoHashOf(bytes);
}

// Two lowercase digits per byte, high nibble first; for example, byte 0xAB gives "ab".
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    out += kHex[static_cast<unsigned char>(ch) >> 4];
    out += kHex[static_cast<unsigned char>(ch) & 15];
  }
  return out;
}

// Chosen by the suffix of the name exactly as given, so the test is case-sensitive; any other
// suffix is served as octet-stream.
std::string_view TypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::optional<StudioFile> FindStudioFile(std::string_view name) {
  std::string upper(name);
  // The table holds upper-case names, so "Studio.js" and "studio.js" find the same file, while the
  // type still comes from the name as requested.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The table ends at the entry whose name is null.
  for (const detail::RawResource* r = detail::kRawResources; r->name != nullptr; ++r)
    if (upper == r->name)
      return StudioFile{std::string_view(reinterpret_cast<const char*>(r->begin),
                                         static_cast<std::size_t>(r->end - r->begin)),
                        TypeOf(name)};
  return std::nullopt;
}

// The limiters and the store are built from config_, which is declared before them and so is
// already set when they are initialised.
Studio::Studio(StudioConfig config, fs::path publish, ManifestSource manifest, Log log)
    : config_(std::move(config)),
      publish_(std::move(publish)),
      manifest_(std::move(manifest)),
      log_(std::move(log)),
      by_address_(config_.logins_per_address, config_.login_interval),
      by_account_(config_.logins_per_account, config_.login_interval),
      store_(OpenReportStore(config_.database, config_.busy_timeout)),
      swarms_(config_.tracker_scrape.empty()
                  ? nullptr
                  : std::make_unique<SwarmWatch>(config_.tracker_scrape, config_.scrape_max_age,
                                                 config_.scrape_timeout)) {
  // A broken accounts file is found at start rather than at the first login.
  const auto accounts = LoadAccounts(config_.users);
  // An empty or unreadable accounts file only logs a hint; the desk still starts, but no login can
  // succeed.
  if (accounts.empty())
    log_("studio: no accounts in " + config_.users.string() +
         "; add one with kelm-portal user add NAME --users " + config_.users.string());
}

std::string Studio::CookieHeader(const std::string& token, bool https, bool clear) const {
  std::string cookie = std::string(kCookie) + "=" + token +
                       "; Path=/studio/; HttpOnly; SameSite=Strict";
  // Clearing sends the empty token with Max-Age=0 so the browser deletes the cookie; otherwise the
  // cookie lives as long as the session, 43200 seconds by default.
  if (clear)
    cookie += "; Max-Age=0";
  else
    cookie += "; Max-Age=" + std::to_string(config_.session_lifetime.count());
  if (https) cookie += "; Secure";
  return cookie;
}

// Returns a copy of the session, so callers can use it after the lock is released.
std::optional<Studio::Session> Studio::SessionOf(const StudioRequest& request) {
  const auto token = CookieValue(request.cookie, kCookie);
  if (!token) return std::nullopt;
  std::lock_guard lock(sessions_lock_);
  const auto it = sessions_.find(*token);
  if (it == sessions_.end()) return std::nullopt;
  // An expired session is removed when it is next looked up; until then it only takes space, which
  // Login's sweep reclaims.
  if (it->second.expires < std::chrono::steady_clock::now()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

StudioAnswer Studio::Handle(const StudioRequest& request) {
  const std::size_t question = request.target.find('?');
  std::string path;
  // Only the part before '?' is decoded; the query goes to ParseQuery as it is.
  if (!PercentDecode(std::string_view(request.target).substr(0, question), path, false))
    return Error(400, "malformed path");
  const Params params = ParseQuery(question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.target).substr(question + 1));
  // Adding a trailing slash lets "/studio/login" and "/studio/login/" match the same route; every
  // comparison below uses the slashed form.
  if (!path.ends_with('/')) path += '/';
  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD")
    return Error(405, "only GET, HEAD and POST");

  if (path.starts_with("/studio/static/") && !post) {
    // Drops the 15-character "/studio/static/" prefix and the added slash:
    // "/studio/static/studio.js/" (25 characters) gives substr(15, 9) = "studio.js". A name that
    // still holds '/' points into a subfolder and is refused.
    const std::string name = path.substr(15, path.size() - 16);
    if (name.find('/') != std::string::npos) return Error(404, "not found");
    return Page(name);
  }
  if (path == "/studio/login/") {
    if (post) return Login(request);
    return Page("login.html");
  }
  const auto session = SessionOf(request);
  const bool api = path.starts_with("/studio/api/");
  if (!session) {
    // API calls and POSTs get a 401 that scripts can read; page visits are redirected to the login
    // page instead.
    if (api || post) return Error(401, "log in first");
    return Redirect("/studio/login/");
  }
  if (post) {
    // A state change must come from the desk's own pages: the browser names their origin, and
    // only they can read the session's CSRF token.
    if (!SameOrigin(request.origin, request.host, request.https))
      return Error(403, "a change from another origin");
    const Params form = ParseQuery(request.body);
    const auto csrf = form.find("csrf");
    // The form's "csrf" field wins; the header value is used only when the form has none.
    const std::string_view token =
        csrf != form.end() ? std::string_view(csrf->second) : std::string_view(request.csrf_header);
    if (!SameSecret(token, session->csrf)) return Error(403, "missing or wrong CSRF token");
    if (path == "/studio/logout/") {
      {
        std::lock_guard lock(sessions_lock_);
        // The dereference holds because SessionOf has just found a session under this same cookie.
        sessions_.erase(*CookieValue(request.cookie, kCookie));
      }
      log_("studio: " + session->account + " logged out");
      StudioAnswer answer = Redirect("/studio/login/");
      answer.headers.emplace_back("Set-Cookie", CookieHeader("", request.https, true));
      return answer;
    }
    if (path != "/studio/api/state/") return Error(404, "not found");
    const auto get = [&](const char* key) {
      const auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    // Missing fields come back empty, so an absent state fails ValidState and an absent number
    // finds no report.
    const std::string number = get("number"), state = get("state"), note = get("note");
    if (!ValidState(state)) return Error(400, "unknown state");
    if (note.size() > kMaxNote || !ValidUtf8(note) || !ValidUtf8(number))
      return Error(400, "the note is too long or not UTF-8");
    bool found;
    {
      std::lock_guard lock(store_lock_);
      found = store_->SetState(number, state, note);
    }
    if (!found) return Error(404, "no such report");
    log_("studio: " + session->account + " set " + number + " to \"" + state + "\"" +
         (note.empty() ? std::string() : " with a note of " + std::to_string(note.size()) +
                                              " bytes"));
    return Json(200, json{{"tracking_number", number}, {"state", state}, {"note", note}});
  }
  if (api) return Api(path, params, request, *session);
  if (path == "/studio/") return Page("reports.html");
  if (path == "/studio/report/") return Page("report.html");
  if (path == "/studio/releases/") return Page("releases.html");
  if (path == "/studio/trends/") return Page("trends.html");
  return Error(404, "not found");
}

StudioAnswer Studio::Login(const StudioRequest& request) {
  if (!SameOrigin(request.origin, request.host, request.https))
    return Page("login.html", 403, "<p class=\"error\" role=\"alert\">Log in from this page.</p>");
  const Params form = ParseQuery(request.body);
  const auto field = [&](const char* key) {
    const auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string name = field("name"), password = field("password");
  // The same instant is passed to both limiters, so one attempt is charged to each at the same
  // time.
  const auto now = RateLimiter::Clock::now();
  std::chrono::seconds wait{};
  const bool valid_name = ValidAccountName(name);
  // Because of short-circuiting, an address that is already refused does not use up its account's
  // allowance; invalid names are limited by address only.
  if (!by_address_.Take(request.remote, now, &wait) ||
      (valid_name && !by_account_.Take("account " + name, now, &wait))) {
    log_("studio: login as " + (valid_name ? name : std::string("?")) + " from " +
         request.remote + " refused: too many attempts");
    StudioAnswer answer =
        Page("login.html", 429,
             "<p class=\"error\" role=\"alert\">Too many attempts; wait a minute and try "
             "again.</p>");
    answer.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return answer;
  }
  std::string hash;
  if (valid_name) {
    // The accounts file is read on each login, so accounts added or changed in the file take
    // effect without a restart.
    const auto accounts = LoadAccounts(config_.users);
    if (const auto it = accounts.find(name); it != accounts.end()) hash = it->second;
  }
  // For an unknown name the hash stays empty, but CheckPassword still runs; an empty password is
  // refused even when the check passes.
  if (!CheckPassword(hash, password) || password.empty()) {
    log_("studio: login as " + (valid_name ? name : std::string("?")) + " from " +
         request.remote + " failed");
    return Page("login.html", 401,
                "<p class=\"error\" role=\"alert\">Wrong name or password.</p>");
  }
  const std::string token = RandomToken();
  {
    std::lock_guard lock(sessions_lock_);
    const auto now_steady = std::chrono::steady_clock::now();
    if (sessions_.size() >= kMaxSessions)
      std::erase_if(sessions_, [&](const auto& s) { return s.second.expires < now_steady; });
    // If no session has expired the map is still full, so every session is dropped and all users
    // must log in again.
    if (sessions_.size() >= kMaxSessions) sessions_.clear();
    // The CSRF token is a second random token, separate from the cookie token; the pages read it
    // through /studio/api/session/.
    sessions_[token] = Session{name, RandomToken(), now_steady + config_.session_lifetime};
  }
  log_("studio: " + name + " logged in from " + request.remote);
  StudioAnswer answer = Redirect("/studio/");
  answer.headers.emplace_back("Set-Cookie", CookieHeader(token, request.https, false));
  return answer;
}

StudioAnswer Studio::Api(const std::string& path, const Params& params, const StudioRequest&,
                         const Session& session) {
  if (path == "/studio/api/session/")
    return Json(200, json{{"account", session.account}, {"csrf", session.csrf}});
  if (path == "/studio/api/reports/" || path == "/studio/api/export/") {
    // ParseListRequest rejects page 0, so page - 1 cannot wrap; with page 3 and page_size 25 the
    // offset is 50.
    const auto list = ParseListRequest(params);
    if (!list) return Error(400, "bad filter");
    if (path == "/studio/api/export/") return Export(list->filter);
    ReportStore::Page page;
    {
      std::lock_guard lock(store_lock_);
      page = store_->Search(list->filter, (list->page - 1) * config_.page_size,
                            config_.page_size, kListTextChars);
    }
    json reports = json::array();
    for (const auto& r : page.reports) reports.push_back(ReportJson(r));
    return Json(200, json{{"total", page.total},
                          {"page", list->page},
                          {"page_size", config_.page_size},
                          {"reports", std::move(reports)}});
  }
  if (path == "/studio/api/report/") {
    const auto number = params.find("number");
    // Only the parameter's presence is checked here; an unknown number gives the 404 below.
    if (number == params.end()) return Error(400, "which report?");
    std::optional<ReportStore::Report> report;
    {
      std::lock_guard lock(store_lock_);
      report = store_->Find(number->second);
    }
    if (!report) return Error(404, "no such report");
    return Json(200, ReportJson(*report));
  }
  if (path == "/studio/api/releases/") return Releases();
  if (path == "/studio/api/trends/") return Trends();
  return Error(404, "not found");
}

StudioAnswer Studio::Export(const ReportStore::Filter& filter) {
  std::string out = "tracking_number,received,launcher,client,state,note,text\r\n";
  // A page at a time, and no more than a bounded answer: logs may be long.
  for (std::uint64_t offset = 0;; offset += kExportPage) {
    ReportStore::Page page;
    {
      std::lock_guard lock(store_lock_);
      page = store_->Search(filter, offset, kExportPage, 0);
    }
    for (const auto& r : page.reports) {
      if (out.size() > kMaxExportBytes) {
        out += CsvField("(more reports match: narrow the filter)") + "\r\n";
        return CsvAnswer(std::move(out));
      }
      out += CsvField(r.tracking_number) + "," + CsvField(r.received) + "," +
             CsvField(r.launcher) + "," + CsvField(r.client) + "," + CsvField(r.state) + "," +
             CsvField(r.note) + "," + CsvField(r.text) + "\r\n";
    }
    // A short page means there are no more rows; when the total is an exact multiple of 500, one
    // more query returns an empty page and ends the loop.
    if (page.reports.size() < kExportPage) break;
  }
  return CsvAnswer(std::move(out));
}

StudioAnswer Studio::Releases() {
  // One snapshot of the manifest serves the whole answer, even if the source changes meanwhile.
  const auto manifest = manifest_();
  // The torrents' info hashes first, so one look at the swarms covers them all.
  std::map<std::string, std::string> hashes;  // by the manifest's torrent path
  if (swarms_)
    for (const auto& [name, app] : manifest->apps)
      for (const auto& v : app.versions)
        for (const std::string* torrent : {&v.torrent, &v.patch})
          if (!torrent->empty() && !hashes.contains(*torrent))
            if (auto hash = TorrentHash(publish_, *torrent)) hashes[*torrent] = std::move(*hash);
  std::map<std::string, SwarmCounts> counts;
  if (swarms_) {
    std::vector<std::string> all;
    for (const auto& [torrent, hash] : hashes) all.push_back(hash);
    // A single Look for every hash; the counts come back keyed by the raw info hash, not by path.
    counts = swarms_->Look(std::move(all));
  }
  // The swarm of one torrent: null when unknown (no answer yet, the tracker silent or not
  // knowing the torrent).
  const auto swarm = [&](const std::string& torrent) -> json {
    const auto hash = hashes.find(torrent);
    if (hash == hashes.end()) return nullptr;
    const auto found = counts.find(hash->second);
    // The counts start as null and stay null when the tracker reported nothing for this hash.
    json out{{"info_hash", Hex(hash->second)}, {"seeders", nullptr}, {"leechers", nullptr},
             {"completed", nullptr}};
    if (found != counts.end()) {
      out["seeders"] = found->second.seeders;
      out["leechers"] = found->second.leechers;
      out["completed"] = found->second.completed;
    }
    return out;
  };
  json apps = json::array();
  for (const auto& [name, app] : manifest->apps) {
    json versions = json::array();
    std::string previous;
    for (const auto& v : app.versions) {
      // kelm-publish lays out <app>/<version>/ (the full data) and
      // <app>/patches/<from>-<to>/ (the patch archive and its item list).
      json entry{{"version", v.version},
                 {"full_bytes", TreeBytes(publish_ / name / v.version)},
                 {"patch_bytes", nullptr}};
      if (swarms_) {
        entry["full_swarm"] = swarm(v.torrent);
        entry["patch_swarm"] = v.patch.empty() ? json(nullptr) : swarm(v.patch);
      }
      // The first version has no previous one, so its patch_bytes stays null; the folder is named
      // "<previous>-<version>", for example "1.0-1.1".
      if (!v.patch.empty() && !previous.empty()) {
        std::error_code ec;
        const fs::path archive = publish_ / name / "patches" / (previous + "-" + v.version) /
                                 fs::path(v.patch_name);
        const auto bytes = fs::file_size(archive, ec);
        // When the patch archive itself cannot be sized, the size of the whole patch folder is
        // used instead.
        entry["patch_bytes"] = ec ? TreeBytes(publish_ / name / "patches" /
                                              (previous + "-" + v.version))
                                  : bytes;
      }
      versions.push_back(std::move(entry));
      previous = v.version;
    }
    apps.push_back(json{{"app", name}, {"folder", app.folder}, {"versions", std::move(versions)}});
  }
  return Json(200, json{{"apps", std::move(apps)}, {"tracker", swarms_ != nullptr}});
}

StudioAnswer Studio::Trends() {
  // With 30 days, `since` is 29 days back, so the window is today plus the 29 days before it.
  const std::string since = Today(kTrendDays - 1);
  std::vector<ReportStore::DayCount> counts;
  {
    std::lock_guard lock(store_lock_);
    counts = store_->Daily(since);
  }
  json days = json::array();
  std::map<std::string, int> index;
  for (int back = kTrendDays - 1; back >= 0; --back) {
    // Columns run from oldest to newest: 29 days back is column 0 and today is column 29.
    index[Today(back)] = kTrendDays - 1 - back;
    days.push_back(Today(back));
  }
  std::map<std::string, std::vector<std::uint64_t>> series;
  for (const auto& c : counts) {
    const auto day = index.find(c.day);
    if (day == index.end()) continue;
    auto& row = series[c.client];
    // A client's row is filled with 30 zeros on first use; resizing again keeps the counts already
    // there.
    row.resize(kTrendDays);
    // Counts outside the window were skipped above, and several entries for the same client and
    // day add up.
    row[static_cast<std::size_t>(day->second)] += c.count;
  }
  json clients = json::array();
  for (const auto& [client, row] : series) clients.push_back(json{{"client", client}, {"counts", row}});
  return Json(200, json{{"days", std::move(days)}, {"clients", std::move(clients)}});
}

}  // namespace portal
