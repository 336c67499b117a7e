#include "portal/server.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "portal/answers.h"
#include "portal/metrics.h"
#include "portal/report_writer.h"
#include "portal/request.h"
#include "portal/studio.h"
#include "publish/manifest.h"

namespace portal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxReportText = 256 * 1024;
constexpr std::size_t kMaxVersionText = 64;
constexpr std::size_t kMaxLoggedTarget = 200;
constexpr std::size_t kMaxCachedAnswerBytes = 16 << 20;
// What a connection keeps of its read buffer between requests.
constexpr std::size_t kKeptReadBuffer = 4 << 10;
constexpr std::size_t kMaxStudioBody = 64 * 1024;
// Connections taken from the backlog in one turn beyond the one the turn was woken for.
constexpr int kAcceptBurst = 64;

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens `relative` below the directory `root` one component at a time, refusing symbolic links
// at every step, so no name leads out of the folder. Components must not be empty, "." or "..".
Fd OpenBelow(int root, std::string_view relative) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      errno = ENOENT;
      return Fd();
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  Fd dir(::dup(root));
  for (std::size_t i = 0; dir.valid() && i + 1 < parts.size(); ++i)
    dir =
        Fd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fd();
  return Fd(
      ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".torrent")) return "application/x-bittorrent";
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".zip")) return "application/zip";
  if (name.ends_with(".txt") || name.ends_with(".ini")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLoggedTarget)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F || c == '"' ? '?' : c;
  }
  if (text.size() > kMaxLoggedTarget) out += "...";
  return out;
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ErrorJson(const std::string& message) {
  return Dump(nlohmann::json{{"err", 1}, {"err_desc", message}});
}

// The problem report's answer when it is not stored.
std::string ReportError(const std::string& message) {
  return Dump(nlohmann::json{{"status", "error"}, {"error", message}});
}

class Session;

// Every open connection, so that past the cap the one waiting longest for a request can be
// closed. Sessions on every thread register here.
class Connections {
 public:
  struct Entry {
    std::weak_ptr<Session> session;
    bool waiting = true;  // for a request (a new connection, too, before it reads one)
    bool shed = false;    // chosen to be closed
    std::chrono::steady_clock::time_point since;
  };
  using Handle = std::list<Entry>::iterator;

  Handle Add(std::weak_ptr<Session> session) {
    std::lock_guard lock(lock_);
    entries_.push_back(Entry{std::move(session), true, false, std::chrono::steady_clock::now()});
    return std::prev(entries_.end());
  }
  void Remove(Handle handle) {
    std::lock_guard lock(lock_);
    entries_.erase(handle);
  }
  void SetWaiting(Handle handle, bool waiting) {
    std::lock_guard lock(lock_);
    handle->waiting = waiting;
    handle->since = std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(lock_);
    return entries_.size();
  }
  // The connection that has waited longest for a request, marked so that it is chosen once;
  // null when every connection is busy.
  std::shared_ptr<Session> TakeIdlest() {
    std::lock_guard lock(lock_);
    Entry* idlest = nullptr;
    for (Entry& e : entries_)
      if (e.waiting && !e.shed && !e.session.expired() &&
          (idlest == nullptr || e.since < idlest->since))
        idlest = &e;
    if (idlest == nullptr) return nullptr;
    idlest->shed = true;
    return idlest->session.lock();
  }

 private:
  std::mutex lock_;
  std::list<Entry> entries_;
};

}  // namespace

struct Server::State {
  explicit State(ServerConfig c)
      : config(std::move(c)),
        report_limiter(config.reports_per_address, config.report_interval),
        reports(config.database, config.reports_max_bytes, config.report_queue,
                config.report_busy_timeout) {}

  // The manifest as it is on disk, looked at again at most once a second and re-read when
  // kelm-publish replaced it.
  std::shared_ptr<const publish::Manifest> Manifest() {
    std::lock_guard lock(manifest_lock);
    RefreshManifest();
    return manifest;
  }

  std::string Answer(Question question, const Params& params) {
    std::lock_guard lock(manifest_lock);
    RefreshManifest();
    return answers.Get(question, *manifest, files_url, params, std::time(nullptr));
  }

  // The news answer, made again only when news.json changed, looked at at most once a second:
  // on release day every launcher asks for it.
  std::shared_ptr<const std::string> News() {
    std::lock_guard lock(news_lock);
    const auto now = std::chrono::steady_clock::now();
    if (news && now - news_checked < std::chrono::seconds(1)) return news;
    news_checked = now;
    struct stat st {};
    const fs::path path = config.publish / "news.json";
    const Stamp seen = ::stat(path.c_str(), &st) == 0
                           ? Stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}
                           : Stamp{};
    if (news && seen == news_stamp) return news;
    news = std::make_shared<const std::string>(NewsAnswer(path));
    news_stamp = seen;
    return news;
  }

  void RefreshManifest() {
    const auto now = std::chrono::steady_clock::now();
    if (manifest && now - manifest_checked < std::chrono::seconds(1)) return;
    manifest_checked = now;
    struct stat st {};
    const fs::path path = config.publish / publish::kManifestName;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const Stamp seen =
        exists ? Stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec} : Stamp{};
    if (manifest && seen == manifest_stamp) return;
    try {
      manifest = std::make_shared<const publish::Manifest>(publish::LoadManifest(config.publish));
      manifest_stamp = seen;
    } catch (const std::exception& e) {
      Log(std::string("manifest not reloaded: ") + e.what());
      if (!manifest) manifest = std::make_shared<const publish::Manifest>();
    }
    answers.Clear();
  }

  void Log(const std::string& line) {
    if (!config.log) return;
    std::lock_guard lock(log_lock);
    std::cout << line << '\n' << std::flush;
  }

  ServerConfig config;
  std::string files_url;
  std::vector<asio::ip::address> trusted_proxies;
  Fd publish_dir;
  RateLimiter report_limiter;
  using Stamp = std::tuple<ino_t, off_t, std::int64_t, long>;
  std::mutex manifest_lock;  // guards the four members below
  std::shared_ptr<const publish::Manifest> manifest;
  Stamp manifest_stamp{};
  std::chrono::steady_clock::time_point manifest_checked;
  AnswerCache answers{kMaxCachedAnswerBytes};
  std::mutex news_lock;  // guards the three members below
  std::shared_ptr<const std::string> news;
  Stamp news_stamp{};
  std::chrono::steady_clock::time_point news_checked;
  std::mutex log_lock;
  Metrics metrics;
  Connections connections;  // outlives the sessions, which die with the I/O contexts below
  // One I/O context per thread, each connection on one of them: no locking between threads
  // below the shared state above.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_context = 0;
  // The portal's own address first, then the metrics' and the studio's when asked for.
  enum class Kind { kPortal, kMetrics, kStudio };
  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> pause;  // after a failed accept
    Kind kind = Kind::kPortal;
  };
  std::vector<Listener> listeners;
  std::unique_ptr<Studio> studio;  // with a studio address
  // Goes first, while the I/O contexts its answers are posted to still exist.
  ReportWriter reports;
};

namespace {

// One connection: requests read with bounded headers, answered in order, kept alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::State& state, Server::State::Kind kind)
      : stream_(std::move(socket)),
        state_(state),
        metrics_(kind == Server::State::Kind::kMetrics),
        studio_(kind == Server::State::Kind::kStudio),
        send_timer_(stream_.get_executor()) {
    beast::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "?" : endpoint.address().to_string();
    remote_ = peer_;
    if (!ec) {
      auto address = endpoint.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      for (const auto& proxy : state_.trusted_proxies)
        from_proxy_ = from_proxy_ || proxy == address;
    }
  }
  ~Session() {
    if (registered_) state_.connections.Remove(connection_);
  }

  // Called on the accepting thread, once.
  void Start() {
    connection_ = state_.connections.Add(weak_from_this());
    registered_ = true;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  // Closes the connection if it still waits for a request; from any thread.
  void Shed() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->Close();
    });
  }

 private:
  void Read() {
    if (!stream_.socket().is_open()) return;  // shed before its first read
    waiting_ = true;
    state_.connections.SetWaiting(connection_, true);
    // A problem report is a long request; the buffer it grew is given back before the wait, so
    // thousands of launchers kept alive between their requests hold a few KiB each, not the
    // longest request each has ever sent.
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    std::string().swap(target_);  // kept for the log line only, and that is written
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_.config.max_request));
    stream_.expires_after(kIdleTimeout);
    // Only the header is read: no request here carries a body.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    waiting_ = false;
    state_.connections.SetWaiting(connection_, false);
    started_ = std::chrono::steady_clock::now();
    method_ = "-";
    target_ = "-";
    remote_ = peer_;
    route_ = Route::kOther;
    head_ = false;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        (ec == asio::error::eof)) {
      return Close();
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return SendText(http::status::request_header_fields_too_large, ErrorJson("request too large"),
                      "application/json", false);
    if (ec == http::error::body_limit || ec == http::error::unexpected_body)
      return SendText(http::status::payload_too_large, ErrorJson("requests carry no body"),
                      "application/json", false);
    if (ec)
      return SendText(http::status::bad_request, ErrorJson("malformed request"), "application/json",
                      false);
    const auto& req = parser_->get();
    if (studio_ && req.method() == http::verb::post) return ReadForm();
    if (const auto refusal = CheckHead(*parser_)) {
      method_ = std::string(req.method_string());
      target_ = std::string(req.target());
      return SendText(static_cast<http::status>(refusal->status), ErrorJson(refusal->message),
                      "application/json", false);
    }
    try {
      Handle(req);
    } catch (const std::exception& e) {
      // Whatever went wrong is this request's alone: answer it and go on serving.
      state_.Log(std::string("request failed: ") + e.what());
      SendText(http::status::internal_server_error, ErrorJson("internal error"), "application/json",
               false);
    }
  }

  // The desk's forms are the only bodies the portal reads: small, with a length given.
  void ReadForm() {
    const auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    remote_ = ClientAddress(req, peer_, from_proxy_);
    route_ = Route::kStudio;
    const auto length = parser_->content_length();
    if (req.find(http::field::transfer_encoding) != req.end() || !length)
      return SendText(http::status::length_required, ErrorJson("a form needs a Content-Length"),
                      "application/json", false);
    if (*length > kMaxStudioBody)
      return SendText(http::status::payload_too_large, ErrorJson("form too large"),
                      "application/json", false);
    const bool https = HttpsBehindProxy(req);
    form_parser_.emplace(std::move(*parser_));
    form_parser_->body_limit(kMaxStudioBody);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *form_parser_,
                     [self = shared_from_this(), https](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       auto& form = self->form_parser_->get();
                       self->keep_alive_ = form.keep_alive();
                       std::string body = std::move(form.body());
                       try {
                         self->Studio(form.base(), std::move(body), https);
                       } catch (const std::exception& e) {
                         self->state_.Log(std::string("request failed: ") + e.what());
                         self->SendText(http::status::internal_server_error,
                                        ErrorJson("internal error"), "application/json", false);
                       }
                     });
  }

  // A trusted proxy that terminated TLS says so; from anyone else the header proves nothing.
  bool HttpsBehindProxy(const http::request_header<>& req) const {
    return from_proxy_ && beast::iequals(req["X-Forwarded-Proto"], "https");
  }

  void Studio(const http::request_header<>& req, std::string body, bool https) {
    StudioRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.host = std::string(req[http::field::host]);
    request.origin = std::string(req[http::field::origin]);
    request.cookie = std::string(req[http::field::cookie]);
    request.csrf_header = std::string(req["X-CSRF-Token"]);
    request.body = std::move(body);
    request.remote = remote_;
    request.https = https;
    StudioAnswer answer = state_.studio->Handle(request);
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), 11);
    res->set(http::field::content_type, answer.type);
    // The desk's pages run their own scripts alone and are framed by no one.
    res->set("Content-Security-Policy",
             "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
             "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    res->set("X-Frame-Options", "DENY");
    res->set("Referrer-Policy", "same-origin");
    for (const auto& [name, value] : answer.headers) res->insert(name, value);
    res->body() = std::move(answer.body);
    Write(std::move(res), keep_alive_);
  }

  void Handle(const http::request<http::empty_body>& req) {
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    remote_ = ClientAddress(req, peer_, from_proxy_);
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    if (studio_) {
      route_ = Route::kStudio;
      return Studio(req.base(), {}, HttpsBehindProxy(req));
    }
    if (req.method() != http::verb::get && !head_)
      return SendText(http::status::method_not_allowed, ErrorJson("only GET and HEAD"),
                      "application/json", keep_alive_);

    const std::string_view target = req.target();
    const std::size_t question = target.find('?');
    std::string path;
    if (!PercentDecode(target.substr(0, question), path, false))
      return SendText(http::status::bad_request, ErrorJson("malformed path"), "application/json",
                      keep_alive_);
    const Params params = ParseQuery(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    if (!path.ends_with('/')) path += '/';
    // Each listener counts what it does not serve as "other".
    route_ = RouteOf(path);
    if (metrics_ ? route_ != Route::kMetrics : route_ == Route::kMetrics) route_ = Route::kOther;
    if (metrics_) {
      if (route_ != Route::kMetrics)
        return SendText(http::status::not_found, ErrorJson("not found"), "application/json",
                        keep_alive_);
      return SendText(http::status::ok, state_.metrics.Text(state_.connections.size()),
                      "text/plain; version=0.0.4; charset=utf-8", keep_alive_);
    }

    if (path.starts_with("/launch/"))
      for (const auto& [key, value] : params)
        if (!ValidUtf8(key) || !ValidUtf8(value))
          return SendText(http::status::bad_request, ErrorJson("query texts must be UTF-8"),
                          "application/json", keep_alive_);
    if (path == "/launch/updates/") return Jsonp(params, state_.Answer(Question::kUpdates, params));
    if (path == "/launch/permission/")
      return Jsonp(params, state_.Answer(Question::kPermission, params));
    if (path == "/launch/json/news/kelm/")
      return Jsonp(params, *state_.News());
    if (path == "/launch/report/") return Report(params);
    if (path == "/launch/key/") {
      unsigned status = 0;
      const std::string answer =
          KeyAnswer(*state_.Manifest(), state_.config.keys, params, std::time(nullptr), status);
      // Counted once it is certain to be sent: a bad callback is refused below.
      const auto callback = params.find("callback");
      if (status == 200 && (callback == params.end() || ValidCallback(callback->second)))
        state_.metrics.KeyHandedOut();
      return Jsonp(params, answer, static_cast<http::status>(status));
    }
    if (path.starts_with("/files/") && path.size() > 7) {
      path.pop_back();  // the slash added above
      return SendFile(path.substr(7), req[http::field::range]);
    }
    if (path == "/")
      return SendText(http::status::ok, "kelm-portal\n", "text/plain; charset=utf-8", keep_alive_);
    SendText(http::status::not_found, ErrorJson("not found"), "application/json", keep_alive_);
  }

  // The report is stored by the report writer; the answer goes out when it is done with it,
  // and this thread serves other connections meanwhile.
  void Report(const Params& params) {
    const auto get = [&](const char* key) {
      const auto it = params.find(key);
      return it == params.end() ? std::string("0") : it->second;
    };
    const std::string launcher = get("launcher"), client = get("client");
    const auto text = params.find("text");
    const auto invalid = [&](const char* why) {
      state_.metrics.ReportRefused(ReportRefusal::kInvalid);
      Jsonp(params, ReportError(why));
    };
    if (text == params.end()) return invalid("the report has no text");
    if (text->second.size() > kMaxReportText) return invalid("the report is too long");
    if (launcher.size() > kMaxVersionText || client.size() > kMaxVersionText)
      return invalid("version texts are too long");
    // A report whose answer could not be delivered is not stored.
    const auto callback = params.find("callback");
    if (callback != params.end() && !ValidCallback(callback->second)) {
      state_.metrics.ReportRefused(ReportRefusal::kInvalid);
      return SendText(http::status::bad_request,
                      ErrorJson("callback must be a plain script identifier"),
                      "application/json; charset=utf-8", keep_alive_);
    }
    std::chrono::seconds retry_after{};
    if (!state_.report_limiter.Take(remote_, std::chrono::steady_clock::now(), &retry_after)) {
      state_.metrics.ReportRefused(ReportRefusal::kRateLimited);
      return Jsonp(params,
                   ReportError("too many reports from this address; try again in " +
                               std::to_string(retry_after.count()) + " seconds"),
                   http::status::too_many_requests,
                   {{http::field::retry_after, std::to_string(retry_after.count())}});
    }
    state_.reports.Add(ReportStore::Report{{}, launcher, client, text->second, remote_},
                       [self = shared_from_this(), params](const ReportWriter::Result& result) {
                         asio::post(self->stream_.get_executor(),
                                    [self, params, result] { self->Reported(params, result); });
                       });
  }

  void Reported(const Params& params, const ReportWriter::Result& result) {
    using Outcome = ReportWriter::Outcome;
    switch (result.outcome) {
      case Outcome::kStored:
        state_.metrics.ReportStored();
        return Jsonp(params, Dump(nlohmann::json{{"status", "ok"},
                                                 {"tracking_number", result.tracking_number}}));
      case Outcome::kStoreFull:
        state_.metrics.ReportRefused(ReportRefusal::kStoreFull);
        state_.Log("report refused: the report store is full");
        return Jsonp(params, ReportError("the report store is full; try again later"),
                     http::status::service_unavailable);
      case Outcome::kQueueFull:
        state_.metrics.ReportRefused(ReportRefusal::kQueueFull);
        return Jsonp(params, ReportError("too many reports at once; try again later"),
                     http::status::service_unavailable);
      case Outcome::kFailed:
        break;
    }
    state_.metrics.ReportRefused(ReportRefusal::kStoreFailed);
    state_.Log("report not stored: " + result.error);
    Jsonp(params, ReportError("the report could not be stored"));
  }

  using Headers = std::vector<std::pair<http::field, std::string>>;

  void Jsonp(const Params& params, const std::string& json, http::status status = http::status::ok,
             const Headers& headers = {}) {
    const auto callback = params.find("callback");
    if (callback == params.end())
      return SendText(status, json, "application/json; charset=utf-8", keep_alive_, headers);
    if (!ValidCallback(callback->second))
      return SendText(http::status::bad_request,
                      ErrorJson("callback must be a plain script identifier"),
                      "application/json; charset=utf-8", keep_alive_);
    SendText(status, "/**/" + callback->second + "(" + json + ");",
             "application/javascript; charset=utf-8", keep_alive_, headers);
  }

  void SendText(http::status status, std::string body, std::string_view type, bool keep_alive,
                const Headers& headers = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, type);
    for (const auto& [field, value] : headers) res->set(field, value);
    res->body() = std::move(body);
    Write(std::move(res), keep_alive);
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res, bool keep_alive) {
    res->set(http::field::server, "kelm-portal");
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(keep_alive);
    res->prepare_payload();
    const std::size_t size = res->body().size();
    if (head_) {
      res->body().clear();
      res->content_length(size);  // that of the GET answer
    }
    stream_.expires_after(kSendTimeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep_alive, size](beast::error_code ec, std::size_t) {
          self->Finished(res->result_int(), ec ? 0 : size);
          if (ec || !keep_alive) return self->Close();
          self->Read();
        });
  }

  void SendFile(const std::string& relative, std::string_view range) {
    Fd file = OpenBelow(state_.publish_dir.get(), relative);
    if (!file.valid() && (errno == EMFILE || errno == ENFILE)) {
      if (auto idlest = state_.connections.TakeIdlest()) idlest->Shed();
      return SendText(http::status::service_unavailable, ErrorJson("busy; try again"),
                      "application/json", false, {{http::field::retry_after, "1"}});
    }
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return SendText(http::status::not_found, ErrorJson("not found"), "application/json",
                      keep_alive_);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ByteRange part{0, size == 0 ? 0 : size - 1};
    const RangeKind kind = ParseRange(range, size, part);
    if (kind == RangeKind::kUnsatisfiable) {
      return SendText(
          http::status::range_not_satisfiable,
          ErrorJson("range past the end of the file (" + std::to_string(size) + " bytes)"),
          "application/json", keep_alive_,
          {{http::field::content_range, "bytes */" + std::to_string(size)}});
    }
    const std::uint64_t first = part.first, last = part.last;
    header_.emplace(kind == RangeKind::kPart ? http::status::partial_content : http::status::ok,
                    11);
    header_->set(http::field::server, "kelm-portal");
    header_->set(http::field::content_type, ContentType(relative));
    header_->set(http::field::accept_ranges, "bytes");
    if (kind == RangeKind::kPart)
      header_->set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                   std::to_string(last) + "/" +
                                                   std::to_string(size));
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    header_->content_length(length);
    header_->keep_alive(keep_alive_);
    file_ = std::move(file);
    offset_ = static_cast<off_t>(first);
    remaining_ = head_ ? 0 : length;
    sent_ = 0;
    stream_.expires_after(kSendTimeout);
    http::async_write(stream_, *header_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->Finished(self->header_->result_int(), 0);
                          return self->Close();
                        }
                        self->stream_.expires_never();
                        self->Pump();
                      });
  }

  // The file's bytes go from the page cache to the socket without passing through this process.
  void Pump() {
    auto& socket = stream_.socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    while (remaining_ > 0) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 8u << 20));
      const ssize_t n = ::sendfile(socket.native_handle(), file_.get(), &offset_, chunk);
      if (n > 0) {
        remaining_ -= static_cast<std::uint64_t>(n);
        sent_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (errno == EINTR) continue;
        send_timer_.expires_after(kSendTimeout);
        send_timer_.async_wait([weak = weak_from_this()](beast::error_code timer_ec) {
          if (timer_ec) return;
          if (auto self = weak.lock()) self->stream_.socket().cancel();
        });
        socket.async_wait(tcp::socket::wait_write,
                          [self = shared_from_this()](beast::error_code wait_ec) {
                            self->send_timer_.cancel();
                            if (wait_ec) return self->Close();
                            self->Pump();
                          });
        return;
      }
      // The file shrank under us or the peer went away: the answer cannot be completed.
      file_.reset();
      Finished(header_->result_int(), sent_);
      return Close();
    }
    file_.reset();
    Finished(header_->result_int(), sent_);
    if (!keep_alive_) return Close();
    Read();
  }

  // Problem reports carry the player's log in their query; the request log keeps the path only.
  std::string LoggedTarget() const {
    const std::size_t question = target_.find('?');
    if (target_.starts_with("/launch/report") && question != std::string::npos)
      return target_.substr(0, question) + "?...";
    return target_;
  }

  void Finished(unsigned status, std::uint64_t bytes) {
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_);
    state_.metrics.Request(route_, status, elapsed);
    if (route_ == Route::kFiles) state_.metrics.FileBytes(bytes);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1fms", elapsed.count());
    state_.Log(std::string(when) + " " + remote_ + " \"" + Printable(method_) + " " +
               Printable(LoggedTarget()) + "\" " + std::to_string(status) + " " +
               std::to_string(bytes) + " " + ms);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Server::State& state_;
  const bool metrics_;  // on the metrics' listener
  const bool studio_;   // on the studio's listener
  std::optional<http::request_parser<http::string_body>> form_parser_;
  Connections::Handle connection_;
  bool registered_ = false;
  bool waiting_ = true;  // for a request; on this connection's thread
  asio::steady_timer send_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::empty_body>> header_;
  std::string peer_;         // the other end of the connection
  bool from_proxy_ = false;  // a trusted proxy, which names the client of each request
  std::string remote_;       // the client of the current request
  std::string method_, target_;
  Route route_ = Route::kOther;
  bool keep_alive_ = false;
  bool head_ = false;
  Fd file_;
  off_t offset_ = 0;
  std::uint64_t remaining_ = 0, sent_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// At the cap, the connection that has waited longest for a request makes room for the new one;
// when every connection is busy the new one is told so and closed.
void Admit(Server::State& state, tcp::socket socket, Server::State::Kind kind) {
  if (state.connections.size() >= state.config.max_connections) {
    if (auto idlest = state.connections.TakeIdlest()) {
      idlest->Shed();
    } else {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nServer: kelm-portal\r\nRetry-After: 1\r\n"
          "Content-Type: application/json\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
          "{\"err\":1,\"err_desc\":\"busy; try again\"}";
      // A fresh connection's send buffer is empty: this never blocks.
      [[maybe_unused]] const ssize_t sent =
          ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      beast::error_code ec;
      socket.close(ec);
      return;
    }
  }
  std::make_shared<Session>(std::move(socket), state, kind)->Start();
}

void Accept(Server::State& state, Server::State::Listener& listener) {
  asio::io_context& context = *state.contexts[state.next_context++ % state.contexts.size()];
  listener.acceptor->async_accept(
      context, [&state, &listener](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !listener.acceptor->is_open()) return;
        if (!ec) {
          Admit(state, std::move(socket), listener.kind);
          // Take what else waits in the backlog now: one connection per turn of a loop that
          // also serves a thousand others falls behind when every launcher connects at once.
          for (int more = 0; more < kAcceptBurst; ++more) {
            beast::error_code more_ec;
            tcp::socket next =
                listener.acceptor->accept(*state.contexts[state.next_context++ % state.contexts.size()], more_ec);
            if (more_ec) break;  // nothing waits (the acceptor does not block), or a failure the next turn sees
            Admit(state, std::move(next), listener.kind);
          }
          return Accept(state, listener);
        }
        // Out of descriptors or memory: try again a little later instead of spinning, at once
        // when an idle connection gives its descriptor back.
        state.Log(std::string("accept: ") + ec.message());
        auto pause = std::chrono::milliseconds(100);
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          if (auto idlest = state.connections.TakeIdlest()) {
            idlest->Shed();
            pause = std::chrono::milliseconds(5);
          }
        }
        listener.pause->expires_after(pause);
        listener.pause->async_wait([&state, &listener](beast::error_code wait_ec) {
          if (!wait_ec) Accept(state, listener);
        });
      });
}

// Binds a listener on the first I/O context; throws std::runtime_error.
Server::State::Listener Listen(Server::State& s, const std::string& host, unsigned short port,
                               Server::State::Kind kind) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("bad listen address " + host);
  const tcp::endpoint endpoint(address, port);
  Server::State::Listener listener;
  listener.kind = kind;
  listener.acceptor = std::make_unique<tcp::acceptor>(*s.contexts.front());
  listener.pause = std::make_unique<asio::steady_timer>(*s.contexts.front());
  listener.acceptor->open(endpoint.protocol(), ec);
  if (!ec) listener.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.acceptor->bind(endpoint, ec);
  if (!ec) listener.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // The accepts that drain the backlog must not wait for a connection that is not there.
  if (!ec) listener.acceptor->non_blocking(true, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  return listener;
}

}  // namespace

Server::Server(ServerConfig config) {
  if (!fs::is_directory(config.publish))
    throw std::runtime_error("no publish folder " + config.publish.string());
  // The database must not be served as a file of the publish folder.
  const fs::path publish = fs::canonical(config.publish);
  if (!IsPostgresUrl(config.database)) {
    const fs::path database = fs::weakly_canonical(config.database);
    const auto mismatch =
        std::mismatch(publish.begin(), publish.end(), database.begin(), database.end());
    if (mismatch.first == publish.end())
      throw std::runtime_error("the database " + database.string() +
                               " lies inside the publish folder");
  }
  if (!config.keys.empty()) {
    const fs::path keys = fs::weakly_canonical(config.keys);
    if (std::mismatch(publish.begin(), publish.end(), keys.begin(), keys.end()).first ==
        publish.end())
      throw std::runtime_error("the key store " + keys.string() +
                               " lies inside the publish folder");
  }
  state_ = std::make_unique<State>(std::move(config));
  State& s = *state_;
  for (const std::string& proxy : s.config.trusted_proxies) {
    beast::error_code ec;
    auto address = asio::ip::make_address(proxy, ec);
    if (ec) throw std::runtime_error("bad trusted proxy address " + proxy);
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    s.trusted_proxies.push_back(address);
  }
  s.publish_dir = Fd(::open(publish.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!s.publish_dir.valid()) throw std::runtime_error("cannot open " + publish.string());

  for (int i = 0; i < std::max(1, s.config.threads); ++i) {
    s.contexts.push_back(std::make_unique<asio::io_context>(1));
    s.keep_running.push_back(asio::make_work_guard(*s.contexts.back()));
  }
  s.listeners.push_back(Listen(s, s.config.address, s.config.port, State::Kind::kPortal));
  if (!s.config.metrics_address.empty())
    s.listeners.push_back(
        Listen(s, s.config.metrics_address, s.config.metrics_port, State::Kind::kMetrics));
  if (!s.config.studio_address.empty()) {
    StudioConfig studio;
    studio.users = s.config.users;
    studio.database = s.config.database;
    studio.busy_timeout = s.config.report_busy_timeout;
    studio.tracker_scrape = s.config.tracker_scrape;
    s.studio = std::make_unique<Studio>(
        studio, s.config.publish, [&s] { return s.Manifest(); },
        // Who did what at the desk is kept also when requests are not logged (--quiet).
        [&s](const std::string& line) {
          std::lock_guard lock(s.log_lock);
          std::cout << line << '\n' << std::flush;
        });
    s.listeners.push_back(
        Listen(s, s.config.studio_address, s.config.studio_port, State::Kind::kStudio));
  }
  const bool v6 = s.listeners.front().acceptor->local_endpoint().address().is_v6();
  s.files_url = s.config.files_url.empty()
                    ? "http://" + (v6 ? "[" + s.config.address + "]" : s.config.address) + ":" +
                          std::to_string(port()) + "/files/"
                    : s.config.files_url;
  if (!s.files_url.ends_with('/')) s.files_url += '/';
  // The listeners' vector is complete: the handlers keep references to its elements.
  for (auto& listener : s.listeners) Accept(s, listener);
}

Server::~Server() = default;

unsigned short Server::port() const {
  return state_->listeners.front().acceptor->local_endpoint().port();
}

unsigned short Server::metrics_port() const {
  for (const auto& listener : state_->listeners)
    if (listener.kind == State::Kind::kMetrics) return listener.acceptor->local_endpoint().port();
  return 0;
}

unsigned short Server::studio_port() const {
  for (const auto& listener : state_->listeners)
    if (listener.kind == State::Kind::kStudio) return listener.acceptor->local_endpoint().port();
  return 0;
}

void Server::Run(bool handle_signals) {
  State& s = *state_;
  std::optional<asio::signal_set> signals;
  if (handle_signals) {
    signals.emplace(*s.contexts.front(), SIGINT, SIGTERM);
    signals->async_wait([this](beast::error_code, int) { Stop(); });
  }
  // A handler that throws ends only what it was doing; the thread goes on serving.
  const auto run = [&s](asio::io_context& context) {
    while (true) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        s.Log(std::string("handler failed: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.contexts.size(); ++i)
    threads.emplace_back([&s, i, &run] { run(*s.contexts[i]); });
  run(*s.contexts.front());
  for (std::thread& t : threads) t.join();
}

void Server::Stop() {
  State& s = *state_;
  asio::post(*s.contexts.front(), [&s] {
    beast::error_code ec;
    for (auto& listener : s.listeners) listener.acceptor->close(ec);
    for (auto& context : s.contexts) context->stop();
  });
}

}  // namespace portal
