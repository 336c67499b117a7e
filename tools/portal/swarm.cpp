#include "portal/swarm.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace portal {
namespace {

// Outside input: a tracker's answer or a .torrent in the publish folder.
constexpr int kMaxDepth = 32;
// Counts every value Skip visits over a Reader's whole life, because items_ is never reset, so a
// value that is re-read through Dict counts again.
constexpr std::size_t kMaxItems = 1 << 20;
// The largest scrape body ParseScrape accepts; HttpGet allows 64 KiB more for the status line and
// headers.
constexpr std::size_t kMaxAnswer = 4 << 20;
constexpr std::size_t kHashesPerScrape = 32;  // keeps the URL short enough for any tracker

// A bounded bencode reader. It walks the text once; callers look at dictionaries through the
// spans of their values.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips one value at `pos`; false when malformed or beyond the bounds.
  bool Skip(std::size_t& pos, int depth = 0) {
    // Depth is checked first, so nesting deeper than 32 fails before any byte is read; dictionary
    // keys go through Bytes and are not counted as items.
    if (depth > kMaxDepth || ++items_ > kMaxItems || pos >= text_.size()) return false;
    const char c = text_[pos];
    if (c == 'i') {
      std::int64_t ignored;
      return Integer(pos, ignored);
    }
    if (c == 'l' || c == 'd') {
      ++pos;
      // The loop stops at the closing 'e' or at the end of the text; an unterminated list or
      // dictionary is refused just below.
      while (pos < text_.size() && text_[pos] != 'e') {
        if (c == 'd') {
          std::string_view key;
          // Dictionary keys must be byte strings; their order and duplicates are not checked.
          if (!Bytes(pos, key)) return false;
        }
        if (!Skip(pos, depth + 1)) return false;
      }
      if (pos >= text_.size()) return false;
      ++pos;
      return true;
    }
    std::string_view ignored;
    // Anything that is not i, l or d must be a byte string, which Bytes refuses unless it starts
    // with a digit.
    return Bytes(pos, ignored);
  }

  // "i<digits>e" within 64 bits, no leading zeros, no "-0".
  bool Integer(std::size_t& pos, std::int64_t& value) {
    if (pos >= text_.size() || text_[pos] != 'i') return false;
    std::size_t p = pos + 1;
    const bool negative = p < text_.size() && text_[p] == '-';
    if (negative) ++p;
    const std::size_t first = p;
    std::uint64_t magnitude = 0;
    // A negative number may reach one more than INT64_MAX in magnitude, so -9223372036854775808 is
    // accepted.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
      const unsigned digit = static_cast<unsigned>(text_[p] - '0');
      // Tests magnitude*10+digit <= limit without overflowing; with limit 9223372036854775807 and
      // magnitude 922337203685477580, digit 7 passes ((limit-7)/10 equals that magnitude) while
      // digit 8 fails ((limit-8)/10 is one less).
      if (magnitude > (limit - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
      ++p;
    }
    if (p == first || p >= text_.size() || text_[p] != 'e') return false;
    // Refuses "i03e", "i-0e" and "i-01e", but accepts "i0e".
    if (text_[first] == '0' && (p - first > 1 || negative)) return false;
    // Unsigned negation followed by the signed conversion gives the negative value, including
    // INT64_MIN when the magnitude is 2^63.
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    pos = p + 1;
    return true;
  }

  // "<length>:<bytes>".
  bool Bytes(std::size_t& pos, std::string_view& bytes) {
    std::size_t p = pos, length = 0;
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
      // The check runs before each digit is added, so a length may have at most ten digits.
      if (p - pos >= 10) return false;
      length = length * 10 + static_cast<std::size_t>(text_[p] - '0');
      ++p;
    }
    if (p == pos || p >= text_.size() || text_[p] != ':') return false;
    // Refuses "01:a" but accepts "0:" as the empty string.
    if (text_[pos] == '0' && p - pos > 1) return false;
    ++p;
    // Written as a comparison against the remaining size, so p + length is never formed from an
    // oversized length.
    if (length > text_.size() - p) return false;
    bytes = text_.substr(p, length);
    pos = p + length;
    return true;
  }

  // Calls `entry(key, value_pos)` for each entry of the dictionary at `pos`, which `entry` may
  // read or leave; `pos` ends after the dictionary. False when malformed.
  template <typename Entry>
  bool Dict(std::size_t& pos, int depth, Entry entry) {
    if (depth > kMaxDepth || pos >= text_.size() || text_[pos] != 'd') return false;
    ++pos;
    while (pos < text_.size() && text_[pos] != 'e') {
      std::string_view key;
      if (!Bytes(pos, key)) return false;
      // The value's start is kept before Skip validates the whole value, so the callback can
      // re-read it knowing it is well formed.
      const std::size_t value = pos;
      if (!Skip(pos, depth + 1)) return false;
      // A false from the callback fails the whole dictionary and every dictionary enclosing it.
      if (!entry(key, value)) return false;
    }
    if (pos >= text_.size()) return false;
    ++pos;
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::size_t items_ = 0;
};

}  // namespace

// The text must be exactly one dictionary; a trailing byte after it fails the check on pos.
std::optional<std::string> InfoHashOf(std::string_view torrent) {
  Reader reader(torrent);
  std::size_t pos = 0;
  std::optional<std::string_view> info;
  const bool ok = reader.Dict(pos, 0, [&](std::string_view key, std::size_t value) {
    // A non-dictionary "info" is ignored, and with duplicate "info" keys the last one is hashed.
    if (key == "info" && torrent[value] == 'd') {
      std::size_t end = value;
      // A fresh Reader re-skips the value only to find where it ends, because Dict passes the
      // start of a value but not its end.
      Reader inner(torrent);
      if (!inner.Skip(end)) return false;
      info = torrent.substr(value, end - value);
    }
    return true;
  });
  if (!ok || pos != torrent.size() || !info) return std::nullopt;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // Hashes the info bytes exactly as they appear in the file, without re-encoding them.
  SHA1(reinterpret_cast<const unsigned char*>(info->data()), info->size(), digest);
  // Returns the 20 raw digest bytes, not hex.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::optional<std::map<std::string, SwarmCounts>> ParseScrape(std::string_view answer) {
  // Size is checked before any parsing.
  if (answer.size() > kMaxAnswer) return std::nullopt;
  Reader reader(answer);
  std::size_t pos = 0;
  bool files_seen = false, failed = false;
  std::map<std::string, SwarmCounts> counts;
  const bool ok = reader.Dict(pos, 0, [&](std::string_view key, std::size_t value) {
    // A "failure reason" anywhere at the top level voids the whole answer, even when "files" is
    // also present.
    if (key == "failure reason") failed = true;
    if (key != "files") return true;
    files_seen = true;
    std::size_t files = value;
    // Re-reads "files" with the same reader at depth 1; a "files" value that is not a dictionary
    // fails the whole answer.
    return reader.Dict(files, 1, [&](std::string_view hash, std::size_t entry) {
      // Keys that are not 20 bytes long and values that are not dictionaries are skipped, not
      // treated as errors.
      if (hash.size() != 20 || answer[entry] != 'd') return true;
      // -1 marks a count not yet seen; with a repeated name, the last one wins.
      std::int64_t numbers[3] = {-1, -1, -1};
      std::size_t p = entry;
      const bool good = reader.Dict(p, 2, [&](std::string_view name, std::size_t v) {
        static constexpr std::string_view kNames[] = {"complete", "incomplete", "downloaded"};
        for (int i = 0; i < 3; ++i)
          if (name == kNames[i]) {
            std::size_t q = v;
            // A count that is not a well-formed integer fails the whole answer, not only this
            // entry.
            if (answer[v] != 'i' || !reader.Integer(q, numbers[i])) return false;
          }
        return true;
      });
      if (!good) return false;
      // Entries missing any count, or with a negative one, are left out.
      if (numbers[0] >= 0 && numbers[1] >= 0 && numbers[2] >= 0)
        counts[std::string(hash)] = SwarmCounts{numbers[0], numbers[1], numbers[2]};
      return true;
    });
  });
  if (!ok || pos != answer.size() || failed || !files_seen) return std::nullopt;
  return counts;
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  // The host part ends at the first '/', '?' or '#'.
  const std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string target(slash == std::string_view::npos ? "/" : url.substr(slash));
  if (target.find('#') != std::string::npos) target.erase(target.find('#'));
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  // A user-info part ("user@host") is refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  HttpUrl out;
  out.port = "80";
  // A bracketed IPv6 host is stored without its brackets; HttpGet adds them back in the Host
  // header when the host holds a ':'.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return std::nullopt;
      out.port = std::string(authority.substr(1));
    }
  } else {
    // An unbracketed host splits at its first colon, so a bare "::1" leaves an empty host and is
    // refused.
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  // The port must be 1 to 5 digits and at most 65535; stoi cannot throw here because only digits
  // reach it.
  if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
      !std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(out.port) > 65535)
    return std::nullopt;
  // Spaces, control bytes and DEL in the host or target are refused, so the request line built
  // from them stays one line.
  for (const char c : out.host + target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  out.target = std::move(target);
  return out;
}

std::string ScrapeTarget(std::string_view url, const std::vector<std::string>& hashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url);
  // The hashes are joined with '&' when the URL already holds a query; with no hashes the URL
  // comes back unchanged.
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const std::string& hash : hashes) {
    out += separator;
    out += "info_hash=";
    separator = '&';
    for (const char ch : hash) {
      const auto c = static_cast<unsigned char>(ch);
      // Only unreserved bytes pass through; any other byte becomes %XX in upper-case hex, so 0x1F
      // becomes "%1F" and 0xAB becomes "%AB".
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

namespace {

// One socket, closed when it goes.
struct Socket {
  // -1 means the object holds no descriptor, so the destructor closes nothing.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool Await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each round, so retries after EINTR never run past the
    // deadline; less than one remaining millisecond counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // Any returned event counts as ready, including POLLERR and POLLHUP; the following socket call
    // reports the error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A GET over HTTP/1.0 (no chunks to undo); the body of a 200 answer, else nothing.
std::optional<std::string> HttpGet(const HttpUrl& url, const std::string& target,
                                   std::chrono::milliseconds timeout) {
  // One deadline covers connecting, sending and receiving together; getaddrinfo runs before it and
  // is not bounded by it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  // The family is left unspecified, so both IPv4 and IPv6 addresses are tried in the order the
  // resolver gives.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Socket socket;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s;
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait is bounded by Await.
    s.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s.fd < 0) continue;
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !Await(s.fd, POLLOUT, deadline)) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR gives the outcome of the pending connect; on any failure the loop moves on, and s
      // closes its descriptor as it goes out of scope.
      if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    // The swap moves the connected descriptor into socket and leaves s with -1, so s's destructor
    // does not close it.
    std::swap(socket.fd, s.fd);
    break;
  }
  if (socket.fd < 0) return std::nullopt;
  const bool v6 = url.host.find(':') != std::string::npos;
  // With HTTP/1.0 and Connection: close, the server ends the body by closing, which the read loop
  // waits for.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " +
                              (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port +
                              "\r\nUser-Agent: kelm-portal\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!Await(socket.fd, POLLOUT, deadline)) return std::nullopt;
    // MSG_NOSIGNAL makes a peer that has closed yield an error instead of a SIGPIPE.
    const ssize_t n = send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[16384];
  for (;;) {
    if (!Await(socket.fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    // Reading stops with nothing once the reply exceeds the body cap plus 64 KiB.
    if (reply.size() > kMaxAnswer + 65536) return std::nullopt;
  }
  // "HTTP/1.x 200 ..."
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.") || reply.compare(8, 4, " 200") != 0)
    return std::nullopt;
  // The body is everything after the first blank line; no Content-Length is checked.
  const std::size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return reply.substr(body + 4);
}

}  // namespace

// The URL is parsed inside the initializer, so a bad URL throws before thread_, the last member,
// is started.
SwarmWatch::SwarmWatch(std::string url, std::chrono::seconds max_age,
                       std::chrono::milliseconds timeout)
    : url_([&] {
        auto parsed = ParseHttpUrl(url);
        if (!parsed) throw std::invalid_argument("not an http:// URL: " + url);
        return *parsed;
      }()),
      max_age_(max_age),
      timeout_(timeout),
      thread_([this] { Run(); }) {}

// stop_ is set under the lock so Run's wait predicate sees it; Run checks it only between rounds,
// so join waits for a running Scrape to end, which can take one timeout per batch.
SwarmWatch::~SwarmWatch() {
  {
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::map<std::string, SwarmCounts> SwarmWatch::Look(std::vector<std::string> hashes) {
  // Sorting and removing duplicates makes the comparisons with the sorted wanted_, in_flight_ and
  // scraped_ independent of order and repetition.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::map<std::string, SwarmCounts> out;
  std::lock_guard lock(lock_);
  const bool stale = std::chrono::steady_clock::now() - scraped_at_ > max_age_;
  // When a scrape of exactly these hashes is running, another one is not requested.
  const bool coming = busy_ && hashes == in_flight_;
  // Overwriting wanted_ drops any earlier request Run has not picked up yet, so only the latest
  // set is scraped.
  if ((stale || hashes != scraped_) && !coming) {
    wanted_ = hashes;
    asked_ = true;
    wake_.notify_one();
  }
  // Stale counts are never returned. With a new set of hashes that is not stale, those hashes
  // found in the previous scrape are still returned.
  if (!stale)
    for (const std::string& hash : hashes)
      if (const auto found = counts_.find(hash); found != counts_.end()) out.insert(*found);
  return out;
}

void SwarmWatch::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    // The predicate guards against spurious wake-ups; asked_ is set only by Look.
    wake_.wait(lock, [&] { return stop_ || asked_; });
    if (stop_) return;
    // asked_ is cleared before unlocking, so a Look made during the scrape can set it again and
    // cause one more round.
    asked_ = false;
    const std::vector<std::string> hashes = wanted_;
    in_flight_ = hashes;
    busy_ = true;
    // The lock is released for the network work, so Look never waits on the tracker.
    lock.unlock();
    auto counts = Scrape(hashes);
    lock.lock();
    busy_ = false;
    scraped_ = hashes;
    // The time is stamped even after a failed scrape, so empty counts are served without a new
    // request until max_age passes or the hashes change.
    scraped_at_ = std::chrono::steady_clock::now();
    // An unanswered scrape leaves every count unknown until the next one.
    counts_ = counts ? std::move(*counts) : std::map<std::string, SwarmCounts>{};
  }
}

std::optional<std::map<std::string, SwarmCounts>> SwarmWatch::Scrape(
    const std::vector<std::string>& hashes) {
  std::map<std::string, SwarmCounts> all;
  // Hashes go in batches of 32; 70 hashes make three requests, of 32, 32 and 6. With no hashes, no
  // request is sent and an empty map is returned.
  for (std::size_t first = 0; first < hashes.size(); first += kHashesPerScrape) {
    const std::vector<std::string> group(
        hashes.begin() + static_cast<std::ptrdiff_t>(first),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), first + kHashesPerScrape)));
    const auto body = HttpGet(url_, ScrapeTarget(url_.target, group), timeout_);
    // One failed batch discards the counts of every batch.
    if (!body) return std::nullopt;
    auto counts = ParseScrape(*body);
    if (!counts) return std::nullopt;
    // A tracker leaves out torrents it has no peers of (opentracker does): an empty swarm.
    for (const std::string& hash : group) {
      const auto found = counts->find(hash);
      // Only hashes that were asked for are stored; a hash the tracker did not name gets zero
      // counts.
      all[hash] = found == counts->end() ? SwarmCounts{} : found->second;
    }
  }
  return all;
}

}  // namespace portal
