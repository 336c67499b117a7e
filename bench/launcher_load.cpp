// Simulated launchers for bench/release_day.py: N keep-alive HTTP/1.1 connections, each from an
// address of its own on loopback, asking what the launcher page asks, and in its order: the
// updates of its application, the news, the play permission, and every --report-every-th round
// a problem report (--reports-per-second across all launchers, as players press the button now
// and then, whoever's round ends next sends it). Requests go out as jQuery's JSONP requests do (callback, cache-buster "_").
// Runs until --seconds pass or SIGINT/SIGTERM, then prints one JSON object with latencies,
// requests per second and errors.
//   kelm-launcher-load --port P [--host 127.0.0.1] [--launchers 2000] [--seconds 60]
//                      [--threads 2] [--app kelm] [--versions 1.0.0,1.0.0,0]
//                      [--reports-per-second 5]
//                      [--think-ms 0] [--sources 127.1.0.0]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and read by every worker thread. Once it is true, loops end, answered
// launchers queue no further request and dropped connections are not reopened.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// kRoutes is the count of routes and sizes kRouteNames, kPageTimeoutMs and the per-route tallies
// in main, so all of them follow this order.
enum Route : std::uint8_t { kUpdates, kNews, kPermission, kReport, kRoutes };
constexpr const char* kRouteNames[kRoutes] = {"updates", "news", "permission", "report"};
// What the page waits before it gives up on an answer (its $.ajax timeouts).
constexpr int kPageTimeoutMs[kRoutes] = {5000, 10000, 5000, 10000};
// Past this a request counts as failed and its connection is dropped.
constexpr int kHardTimeoutMs = 30000;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int launchers = 2000;
  double seconds = 60;
  int threads = 2;
  std::string app = "kelm";
  // Launcher i takes versions[i % size], so with these four entries every fourth launcher asks as
  // version "0".
  std::vector<std::string> versions = {"1.0.0", "1.0.0", "1.0.0", "0"};
  double reports_per_second = 5;
  int think_ms = 0;
  std::uint32_t sources = 0x7f010000;  // 127.1.0.0: launcher i sends from 127.1.0.0 + 1 + i
};

struct Sample {
  // Used in main to drop the first second and to split the rest into thirds.
  std::uint32_t at_ms;  // since the start, when the answer was complete
  std::uint32_t micros;
  Route route;
};

// Each worker keeps its own tallies and main adds them up. statuses counts every parsed status,
// 200 included.
struct Errors {
  std::uint64_t connect = 0;   // refused or reset before an answer
  std::uint64_t closed = 0;    // the server closed the connection with a request outstanding
  std::uint64_t timeout = 0;   // no answer within kHardTimeoutMs
  std::uint64_t status = 0;    // an answer other than 200
  std::uint64_t refused = 0;   // a report answered 200 but with "status":"error"
  // A late answer is also recorded as a sample. main prints it next to the errors object, not
  // inside it.
  std::uint64_t late = 0;      // answered, but after the page had given up (not an error here)
  std::map<int, std::uint64_t> statuses;
};

std::string Escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Every byte outside the unreserved set is percent-encoded. A UTF-8 Cyrillic letter therefore
    // becomes two %XX triples.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble. A space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A launcher log as the page sends it with a report: its last lines, a few thousand characters,
// partly Cyrillic.
std::string ReportText(std::mt19937& random) {
  std::string log;
  const char* lines[] = {
      "[info] Проверка версии... kelm 1.0.0",
      "[info] torrent: downloading kelm-1.0.0-1.1.0.torrent 37%",
      "[warn] web seed http://files/kelm/ answered slowly",
      "[info] Проверка обновлений клиента...",
      "[error] client exited with code 3",
  };
  // Stops at the first length of 4000 or more, so the log runs past 4000 bytes by at most one
  // line.
  while (log.size() < 4000) {
    log += lines[random() % 5];
    log += " t=" + std::to_string(random() % 100000) + "\n";
  }
  return log;
}

// Each launcher owns one socket, registered in its worker's epoll with `this` as the event
// pointer. Only that worker's thread touches it, including the shared report_tokens_.
class Launcher {
 public:
  // `report_tokens` is the launchers' common allowance of reports (one per whole token).
  Launcher(int index, const Options& options, std::mt19937& random, double* report_tokens)
      : index_(index), options_(options), report_tokens_(report_tokens), random_(random()) {
    version_ = options.versions[static_cast<std::size_t>(index) % options.versions.size()];
    // The callback name stays fixed for the launcher's lifetime. It has the form "jQuery1110" + a
    // 12-digit number + "_" + 1700000000000 + index.
    callback_ = "jQuery1110" + std::to_string(100000000000ULL + random_() % 900000000000ULL) +
                "_" + std::to_string(1700000000000ULL + static_cast<std::uint64_t>(index));
    // Pre-incremented before each request, so the first "_" is this value + 1. Launcher i's values
    // reach launcher i+1's range only after about 1000 requests.
    stamp_ = 1700000000000ULL + static_cast<std::uint64_t>(index) * 1000;
  }

  int fd() const { return fd_; }
  // sent_at_ is set when a request is queued and cleared by Answered or Close. "Waiting" therefore
  // covers both unsent and unanswered requests, and latency includes the time spent in out_.
  bool waiting() const { return fd_ >= 0 && sent_at_ != Clock::time_point{}; }
  Clock::time_point sent_at() const { return sent_at_; }

  // Opens the connection; false when even the socket could not be made.
  bool Connect(int epoll, const sockaddr_in& server) {
    // Non-blocking: connect returns EINPROGRESS and completes on the first EPOLLOUT, where OnEvent
    // checks SO_ERROR.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.sources != 0) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(options_.sources + 1 + static_cast<std::uint32_t>(index_));
      // A failed bind, such as an address that cannot be assigned, ends the whole process with
      // status 1.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        std::perror("bind");
        std::exit(1);
      }
    }
    const int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    epoll_event event{};
    // Edge-triggered. OnEvent therefore reads until EAGAIN, and new requests go out through Flush
    // instead of waiting for another writable edge.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = this;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &event);
    // Reset for reconnects too. position_ is left alone, so a round continues on the new
    // connection.
    connected_ = false;
    return true;
  }

  // Closing the descriptor also takes it out of the epoll set, as nothing duplicates it.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sent_at_ = {};
    in_.clear();
    out_.clear();
  }

  // The next request of the page's round, queued for sending. A round is one start of the
  // launcher: updates, news, the permission when the player presses Play, now and then a report.
  void Next() {
    static constexpr Route kOrder[] = {kUpdates, kNews, kPermission, kReport};
    // Trace: 0 updates → 1, news → 2, permission → 3 if a whole token is there (taking it), else
    // back to 0. Report → 0, ending the round.
    const Route route = kOrder[position_];
    const bool report_due = position_ == 2 && *report_tokens_ >= 1;
    if (report_due) *report_tokens_ -= 1;
    if (position_ == 3 || (position_ == 2 && !report_due)) {
      position_ = 0;
      ++rounds_;
    } else {
      ++position_;
    }
    route_ = route;
    std::string target;
    // The same callback on every request, with a new "_" each time, as a page's jQuery does.
    const std::string tail = "callback=" + callback_ + "&_=" + std::to_string(++stamp_);
    switch (route) {
      case kUpdates:
        target = "/launch/updates/?shortname=" + options_.app + "&version=" + version_ + "&" + tail;
        break;
      case kPermission:
        target = "/launch/permission/?shortname=" + options_.app + "&version=" + version_ + "&" +
                 tail;
        break;
      // The news path names "kelm" whatever --app says.
      case kNews: target = "/launch/json/news/kelm/?" + tail; break;
      case kReport: {
        // A fresh generator seeded from random_ gives each report its own text.
        std::mt19937 random(random_());
        target = "/launch/report/?launcher=3&client=" + Escape(version_) +
                 "&text=" + Escape(ReportText(random)) + "&" + tail;
        break;
      }
      default: break;
    }
    // No Connection header, so the HTTP/1.1 default of keep-alive applies.
    out_ = "GET " + target + " HTTP/1.1\r\nHost: " + options_.host +
           "\r\nAccept: text/javascript, application/javascript, */*; q=0.01"
           "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2"
           "\r\nAccept-Language: ru-RU,ru;q=0.9\r\n\r\n";
    sent_at_ = Clock::now();
  }

  // Handles readiness; false when the connection was dropped (after counting why).
  bool OnEvent(std::uint32_t events, Clock::time_point start, std::vector<Sample>& samples,
               Errors& errors) {
    if (!connected_ && (events & EPOLLOUT)) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        ++errors.connect;
        return false;
      }
      connected_ = true;
      // Only the first writable edge of a connection queues a request. Later requests are queued
      // from Answered or Resume.
      if (out_.empty() && !waiting()) Next();
    }
    if (!out_.empty() && (events & EPOLLOUT)) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        // Whatever send cannot take now stays in out_ for the next writable edge.
        ++(waiting() ? errors.closed : errors.connect);
        return false;
      }
      if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
    }
    // HUP and ERR are included so a reset or close shows up as recv returning 0 or an error.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
          in_.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        // Any other error, or 0 for end of stream, is treated as a close.
        if (n < 0 && errno == EAGAIN) break;
        // Closed: fine between requests (an idle connection shed), an error with one waiting.
        if (waiting() && !Answered(start, samples, errors)) ++errors.closed;
        return false;
      }
      // One request is outstanding at a time, so one parse per event suffices. A head or body
      // still incomplete after 16 MiB (16u << 20 bytes) drops the connection as a status error.
      if (!Answered(start, samples, errors) && in_.size() > (16u << 20)) {
        ++errors.status;
        return false;
      }
      // Set when the server asked to close, or when the head was not HTTP.
      if (close_after_) return false;
    }
    return true;
  }

 private:
  // Takes one complete answer from in_, if there is one.
  bool Answered(Clock::time_point start, std::vector<Sample>& samples, Errors& errors) {
    // Headers end at the first blank line. Until it arrives nothing is parsed.
    const std::size_t head_end = in_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string_view head(in_.data(), head_end);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
      ++errors.status;
      close_after_ = true;
      return true;
    }
    // "HTTP/1.1 200 OK" has the code at offsets 9 to 11. The size check above keeps substr in
    // range.
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t length = 0;
    bool close = false;
    std::size_t line = head.find("\r\n");
    // Starts after the status line. Each field is lowercased before matching, so header case does
    // not matter.
    while (line != std::string_view::npos && line < head.size()) {
      const std::size_t next = head.find("\r\n", line + 2);
      std::string field(head.substr(line + 2, (next == std::string_view::npos ? head.size() : next) - line - 2));
      std::transform(field.begin(), field.end(), field.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (field.starts_with("content-length:")) length = std::strtoull(field.c_str() + 15, nullptr, 10);
      if (field.starts_with("connection:") && field.find("close") != std::string::npos) close = true;
      // Chunked bodies are not parsed. Without Content-Length the body counts as empty, and the
      // connection is closed after this answer so leftover bytes cannot be read as the next reply.
      if (field.starts_with("transfer-encoding:")) close = true;  // not expected from either server
      line = next;
    }
    // Waits until the whole body, as given by Content-Length, is buffered.
    if (in_.size() < head_end + 4 + length) return false;
    const std::string_view body(in_.data() + head_end + 4, length);
    const auto now = Clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_).count();
    ++errors.statuses[status];
    if (status != 200) {
      ++errors.status;
    } else if (route_ == kReport && body.find("\"status\":\"ok\"") == std::string_view::npos) {
      ++errors.refused;
    } else {
      samples.push_back({static_cast<std::uint32_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()),
                         static_cast<std::uint32_t>(std::min<long long>(micros, UINT32_MAX)), route_});
      // Example: news answered after 12 s is past its 10000 ms page timeout. It is kept as a
      // sample and also counted late.
      if (micros > kPageTimeoutMs[route_] * 1000LL) ++errors.late;
    }
    in_.erase(0, head_end + 4 + length);
    sent_at_ = {};
    close_after_ = close;
    // Without think time, the next request goes out at once. With think time, the next request
    // waits for Run's sweep, so waits are rounded up to about 100 ms.
    if (!close && !g_stop) {
      if (options_.think_ms > 0) {
        resume_at_ = now + std::chrono::milliseconds(options_.think_ms);
      } else {
        Next();
        Flush();
      }
    }
    return true;
  }

 public:
  // Sends what it can of a queued request now, so that the next answer is not a round late.
  void Flush() {
    // One send attempt; any rest goes out on the next writable edge.
    if (out_.empty() || fd_ < 0 || !connected_) return;
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
  }
  // Think time over: the next request goes out.
  void Resume(Clock::time_point now) {
    // Called only from Run's 100 ms sweep, and only once resume_at_ was set by an answer on an
    // open, idle connection.
    if (resume_at_ != Clock::time_point{} && now >= resume_at_ && fd_ >= 0 && !waiting()) {
      resume_at_ = {};
      Next();
      Flush();
    }
  }

 private:
  int index_;
  // Points at main's Options, which outlive every worker thread.
  const Options& options_;
  // Points into this launcher's Worker. The workers vector is not resized after launchers are
  // made, so the pointer stays valid.
  double* report_tokens_;
  std::mt19937 random_;
  std::string version_;
  std::string callback_;
  std::uint64_t stamp_;
  int fd_ = -1;
  bool connected_ = false;
  bool close_after_ = false;
  int position_ = 0;
  std::uint64_t rounds_ = 0;
  Route route_ = kUpdates;
  std::string in_;
  std::string out_;
  Clock::time_point sent_at_{};
  Clock::time_point resume_at_{};
};

// One per thread. Its fields are touched only by that thread until main joins it.
struct Worker {
  double report_tokens = 0;
  std::vector<std::unique_ptr<Launcher>> launchers;
  std::vector<Sample> samples;
  Errors errors;
  std::uint64_t reconnects = 0;
};

void Run(Worker& worker, const Options& options, const sockaddr_in& server, Clock::time_point start,
         Clock::time_point end) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // Launchers start spread over the first second, as players' machines do not start in step.
  const std::size_t count = worker.launchers.size();
  std::size_t started = 0;
  std::vector<epoll_event> events(512);
  auto last_sweep = Clock::now();
  auto last_refill = last_sweep;
  // Each thread gets an equal share: 5 per second over 2 threads gives 2.5.
  const double report_rate = options.reports_per_second / options.threads;
  while (!g_stop) {
    const auto now = Clock::now();
    if (now >= end) break;
    // Token bucket capped at max(rate, 1). At 2.5/s at most 2.5 tokens bank up; at 0.2/s the cap
    // of 1 still lets one report come due.
    worker.report_tokens = std::min(
        worker.report_tokens + report_rate * std::chrono::duration<double>(now - last_refill).count(),
        std::max(report_rate, 1.0));
    last_refill = now;
    const double since = std::chrono::duration<double>(now - start).count();
    // Launcher k of this worker connects once k / count seconds have passed. Because epoll_wait
    // below blocks up to 5 ms, they start in small batches.
    while (started < count && since >= static_cast<double>(started) / static_cast<double>(count)) {
      if (!worker.launchers[started]->Connect(epoll, server)) ++worker.errors.connect;
      ++started;
    }
    // The 5 ms limit bounds how late refills, starts and the sweep can run when no socket is
    // active.
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 5);
    for (int i = 0; i < n; ++i) {
      auto* launcher = static_cast<Launcher*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (!launcher->OnEvent(events[static_cast<std::size_t>(i)].events, start, worker.samples,
                             worker.errors)) {
        // A dropped connection is reopened at once unless stopping. A socket that cannot even be
        // made is not retried here.
        launcher->Close();
        if (!g_stop && launcher->Connect(epoll, server)) ++worker.reconnects;
      }
    }
    // Every 100 ms: end think times and enforce kHardTimeoutMs on requests still outstanding.
    if (now - last_sweep > std::chrono::milliseconds(100)) {
      last_sweep = now;
      for (std::size_t i = 0; i < started; ++i) {
        Launcher& launcher = *worker.launchers[i];
        if (options.think_ms > 0) launcher.Resume(now);
        if (launcher.waiting() && now - launcher.sent_at() > std::chrono::milliseconds(kHardTimeoutMs)) {
          ++worker.errors.timeout;
          launcher.Close();
          if (launcher.Connect(epoll, server)) ++worker.reconnects;
        }
      }
    }
  }
  for (auto& launcher : worker.launchers) launcher->Close();
  ::close(epoll);
}

double Percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  // Lower nearest rank: k = floor(p * (n - 1)). With 101 values and p = 0.99, k = 99. nth_element
  // reorders the vector, and micros are returned as ms.
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k] / 1000.0;
}

// Takes its values by copy because Percentile reorders them. rps is the count over the given
// seconds.
std::string Latencies(std::vector<std::uint32_t> values, double seconds) {
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"requests\": %zu, \"rps\": %.1f, \"p50_ms\": %.3f, \"p90_ms\": %.3f, "
                "\"p99_ms\": %.3f, \"max_ms\": %.3f}",
                values.size(), seconds > 0 ? static_cast<double>(values.size()) / seconds : 0.0,
                Percentile(values, 0.5), Percentile(values, 0.9), Percentile(values, 0.99),
                values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()) / 1000.0);
  return text;
}

// Empty pieces are kept: "a,,b" gives {"a", "", "b"}, and "" gives {""}.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so an option given last on the line is an error.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--host") options.host = value;
    else if (arg == "--port") options.port = std::atoi(value);
    else if (arg == "--launchers") options.launchers = std::atoi(value);
    else if (arg == "--seconds") options.seconds = std::atof(value);
    else if (arg == "--threads") options.threads = std::max(1, std::atoi(value));
    else if (arg == "--app") options.app = value;
    else if (arg == "--versions") options.versions = Split(value);
    else if (arg == "--reports-per-second") options.reports_per_second = std::atof(value);
    else if (arg == "--think-ms") options.think_ms = std::atoi(value);
    else if (arg == "--sources") {
      in_addr address{};
      if (std::string(value) == "none") {
        options.sources = 0;
      } else if (::inet_pton(AF_INET, value, &address) == 1) {
        options.sources = ntohl(address.s_addr);
      } else {
        std::fprintf(stderr, "--sources needs an IPv4 address or none\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.port <= 0 || options.launchers < 1) {
    std::fprintf(stderr, "usage: %s --port P [--launchers N] [--seconds S] ...\n", argv[0]);
    return 2;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Each launcher holds a socket, so the soft descriptor limit is raised to the hard one. Failure
  // is ignored.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Ignored as well as sends using MSG_NOSIGNAL, so a peer's close never kills the process.
  std::signal(SIGPIPE, SIG_IGN);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(options.port));
  // Only a numeric IPv4 address is accepted; names are not resolved.
  if (::inet_pton(AF_INET, options.host.c_str(), &server.sin_addr) != 1) {
    std::fprintf(stderr, "bad --host %s\n", options.host.c_str());
    return 2;
  }

  std::vector<Worker> workers(static_cast<std::size_t>(options.threads));
  // Fixed seed, so launcher callback names repeat from run to run.
  std::mt19937 random(12345);
  for (int i = 0; i < options.launchers; ++i) {
    // Round-robin: with 2000 launchers and 2 threads, each worker gets 1000, alternating indices.
    Worker& worker = workers[static_cast<std::size_t>(i % options.threads)];
    worker.launchers.push_back(std::make_unique<Launcher>(i, options, random, &worker.report_tokens));
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& worker : workers)
    threads.emplace_back([&worker, &options, &server, start, end] { Run(worker, options, server, start, end); });
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Figures leave out the first second, while launchers are still connecting.
  const std::uint32_t skip_ms = 1000;
  // The floor of 0.001 keeps the rates finite when the run ended within its first second.
  const double measured = std::max(seconds - skip_ms / 1000.0, 0.001);
  std::vector<std::uint32_t> all;
  std::vector<std::uint32_t> by_route[kRoutes];
  std::vector<std::uint32_t> thirds[3];
  Errors errors;
  std::uint64_t reconnects = 0;
  for (const auto& worker : workers) {
    reconnects += worker.reconnects;
    errors.connect += worker.errors.connect;
    errors.closed += worker.errors.closed;
    errors.timeout += worker.errors.timeout;
    errors.status += worker.errors.status;
    errors.refused += worker.errors.refused;
    errors.late += worker.errors.late;
    for (const auto& [status, n] : worker.errors.statuses) errors.statuses[status] += n;
    for (const Sample& s : worker.samples) {
      if (s.at_ms < skip_ms) continue;
      all.push_back(s.micros);
      by_route[s.route].push_back(s.micros);
      // Example: measured 59 s, a sample at 30,500 ms gives 29,500 / 59,000 * 3 = 1.5, so the
      // middle third. The min puts a sample right at the end into the last third.
      const double part = (s.at_ms - skip_ms) / (measured * 1000.0) * 3;
      thirds[std::min(2, static_cast<int>(part))].push_back(s.micros);
    }
  }
  std::printf("{\"launchers\": %d, \"seconds\": %.2f, \"total\": %s,\n", options.launchers, measured,
              Latencies(all, measured).c_str());
  std::printf(" \"routes\": {");
  for (int r = 0; r < kRoutes; ++r)
    std::printf("%s\"%s\": %s", r ? ", " : "", kRouteNames[r], Latencies(by_route[r], measured).c_str());
  std::printf("},\n \"thirds\": [");
  for (int t = 0; t < 3; ++t)
    std::printf("%s%s", t ? ", " : "", Latencies(thirds[t], measured / 3).c_str());
  // "late" is printed beside the errors object because late answers were also counted as
  // successes.
  std::printf("],\n \"errors\": {\"connect\": %llu, \"closed\": %llu, \"timeout\": %llu, "
              "\"status\": %llu, \"report_refused\": %llu}, \"late\": %llu, \"reconnects\": %llu,\n"
              " \"statuses\": {",
              static_cast<unsigned long long>(errors.connect),
              static_cast<unsigned long long>(errors.closed),
              static_cast<unsigned long long>(errors.timeout),
              static_cast<unsigned long long>(errors.status),
              static_cast<unsigned long long>(errors.refused),
              static_cast<unsigned long long>(errors.late), static_cast<unsigned long long>(reconnects));
  bool first = true;
  // std::map prints the status codes in ascending order.
  for (const auto& [status, n] : errors.statuses) {
    std::printf("%s\"%d\": %llu", first ? "" : ", ", status, static_cast<unsigned long long>(n));
    first = false;
  }
  std::printf("}}\n");
  return 0;
}
