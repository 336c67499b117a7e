// The swarms the desk shows: a torrent's info hash, the tracker's bencoded scrape answer read
// within bounds, the scrape URL, and the watcher facing a silent tracker and a talking one.
#include "portal/swarm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using portal::SwarmCounts;

// kA is a 20-byte info hash of plain letters, so it appears unescaped in the scrape target below.
const std::string kA(20, 'a');
// The explicit length 20 keeps the leading NUL byte and cuts the literal after "ab". It mixes
// bytes that need percent-encoding with letters and digits that pass as they are.
const std::string kB("\x00\x01\xff%&=+ 0123456789abcdef", 20);

// Bencode string form, the length, a colon and the raw bytes; for example Bytes(kA) is "20:"
// followed by twenty 'a'.
std::string Bytes(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// ParseScrape returns nullopt when the answer as a whole is refused. An empty or partial map means
// the answer was read but some entries were skipped.
TEST(ScrapeAnswer, IsReadWithinBounds) {
  // complete 5, downloaded 50, incomplete 2. The expected triple is written in the order complete,
  // incomplete, downloaded, so it becomes {5, 2, 50}.
  const std::string entry_a = "d8:completei5e10:downloadedi50e10:incompletei2ee";
  struct Case {
    const char* what;
    std::string answer;
    // nullopt here means the whole answer must be refused, not just left empty.
    std::optional<std::map<std::string, SwarmCounts>> want;
  };
  // After a hash key, 100 lists are opened and never closed; the expectation is a refusal for
  // depth.
  std::string deep = "d5:filesd" + Bytes(kA);
  for (int i = 0; i < 100; ++i) deep += "l";
  // A malformed entry is only dropped: a missing count, a non-hash key or -1. Malformed bencode
  // refuses everything: 2^63, text, a leading zero or truncation. The "truncated" cut at 40 bytes
  // falls 8 bytes into kA's entry, since 9 + 3 + 20 = 32. kB's extra "name" key is ignored.
  const Case cases[] = {
      {"two swarms", "d5:filesd" + Bytes(kA) + entry_a + Bytes(kB) +
                         "d8:completei0e10:downloadedi0e10:incompletei1e4:namei1eeee",
       std::map<std::string, SwarmCounts>{{kA, {5, 2, 50}}, {kB, {0, 1, 0}}}},
      {"no torrent known", "d5:filesdee", std::map<std::string, SwarmCounts>{}},
      {"an entry without its counts is left out",
       "d5:filesd" + Bytes(kA) + "d8:completei5ee" + Bytes(kB) + entry_a + "ee",
       std::map<std::string, SwarmCounts>{{kB, {5, 2, 50}}}},
      {"a key that is no info hash is left out", "d5:filesd3:abc" + entry_a + "ee",
       std::map<std::string, SwarmCounts>{}},
      {"the largest count", "d5:filesd" + Bytes(kA) +
                                "d8:completei9223372036854775807e10:downloadedi0e10:incompletei0eeee",
       std::map<std::string, SwarmCounts>{{kA, {9223372036854775807, 0, 0}}}},
      {"a negative count is no count", "d5:filesd" + Bytes(kA) +
                                          "d8:completei-1e10:downloadedi0e10:incompletei0eeee",
       std::map<std::string, SwarmCounts>{}},
      {"a count beyond 64 bits", "d5:filesd" + Bytes(kA) +
                                     "d8:completei9223372036854775808e10:downloadedi0e10:incompletei0eeee",
       std::nullopt},
      {"a huge string length", "d5:filesd99999999999999999999:x", std::nullopt},
      {"a count that is text", "d5:filesd" + Bytes(kA) + "d8:complete1:510:downloadedi0e10:incompletei0eeee",
       std::nullopt},
      {"a leading zero", "d5:filesd" + Bytes(kA) + "d8:completei05e10:downloadedi0e10:incompletei0eeee",
       std::nullopt},
      {"truncated", ("d5:filesd" + Bytes(kA) + entry_a).substr(0, 40), std::nullopt},
      {"truncated after the last entry", "d5:filesd" + Bytes(kA) + entry_a + "e", std::nullopt},
      {"bytes after the answer", "d5:filesdee" + std::string("x"), std::nullopt},
      {"no files", "d8:intervali1800ee", std::nullopt},
      {"a failure", "d14:failure reason9:forbidden5:filesdee", std::nullopt},
      {"garbage", "<html>502 Bad Gateway</html>", std::nullopt},
      {"empty", "", std::nullopt},
      {"nested too deeply", deep, std::nullopt},
  };
  // The case label is streamed so that a failure names which answer misbehaved.
  for (const Case& c : cases) EXPECT_EQ(portal::ParseScrape(c.answer), c.want) << c.what;
}

// The hash covers the info value's bytes exactly as they stand in the file, even with keys out of
// sorted order.
TEST(InfoHash, IsTheSha1OfTheInfoDictionaryAsWritten) {
  // Unsorted keys around "info" and inside it: the hash covers the bytes as they stand.
  const std::string info = "d6:lengthi3e4:name5:a.txt12:piece lengthi16384e6:pieces20:" +
                           std::string(20, 'A') + "e";
  // The info dictionary sits between "announce" and a trailing "z" key, so a hash over more or
  // fewer bytes would differ.
  const auto hash = portal::InfoHashOf("d8:announce9:http://x/4:info" + info + "1:zi1ee");
  ASSERT_TRUE(hash);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Masking with 15 after the shift keeps each nibble right when char is signed and the byte is
  // negative.
  for (const char c : *hash) hex += std::string{kHex[(c >> 4) & 15], kHex[c & 15]};
  // This is the expected SHA-1 of the `info` bytes alone, in lowercase hex.
  EXPECT_EQ(hex, "d480d445c32852f63db7047fa95405dbad50efdf");

  // Refused inputs: empty; info that is not a dictionary; no info key; an unclosed outer
  // dictionary; one extra byte after it; an outer list.
  for (const std::string& bad : std::vector<std::string>{"", "d4:infoi1ee", "d8:announce1:xe", "d4:info" + info,
                                "d4:info" + info + "ee", "l4:info" + info + "e"})
    EXPECT_FALSE(portal::InfoHashOf(bad)) << bad;
}

// ScrapeTarget appends one info_hash parameter per hash, in the order given. ParseHttpUrl splits
// host, port and target.
TEST(ScrapeUrl, CarriesEveryHashPercentEncoded) {
  // kB's bytes become uppercase %XX: NUL, 0x01, 0xff, '%', '&', '=', '+' and the space, which is
  // %20 and not '+'. Letters and digits stay raw.
  EXPECT_EQ(portal::ScrapeTarget("/scrape", {kA, kB}),
            "/scrape?info_hash=" + kA +
                "&info_hash=%00%01%FF%25%26%3D%2B%200123456789ab");
  // A target that already has a query gets its hashes joined with '&' instead of a second '?'.
  EXPECT_EQ(portal::ScrapeTarget("/scrape?passkey=k", {kA}), "/scrape?passkey=k&info_hash=" + kA);

  struct Case {
    const char* url;
    std::optional<portal::HttpUrl> want;
  };
  // Accepted URLs take port "80" and target "/" as defaults and lose the IPv6 brackets. Refused
  // are: other schemes, an empty host, a port above 65535 or not numeric, user info, and a space
  // or CR LF in the target.
  const Case cases[] = {
      {"http://tracker:6969/scrape", portal::HttpUrl{"tracker", "6969", "/scrape"}},
      {"http://tracker/scrape?k=1", portal::HttpUrl{"tracker", "80", "/scrape?k=1"}},
      {"http://[::1]:6969/scrape", portal::HttpUrl{"::1", "6969", "/scrape"}},
      {"http://tracker", portal::HttpUrl{"tracker", "80", "/"}},
      {"https://tracker/scrape", std::nullopt},
      {"udp://tracker:6969", std::nullopt},
      {"http://:80/scrape", std::nullopt},
      {"http://tracker:99999/scrape", std::nullopt},
      {"http://tracker:x/scrape", std::nullopt},
      {"http://user@tracker/scrape", std::nullopt},
      {"http://tracker/a b", std::nullopt},
      {"http://tracker/a\r\nX: y", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = portal::ParseHttpUrl(c.url);
    // ASSERT, so that a mismatch in presence stops before c.want is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got) {
      // Fields are compared one by one, and the message prints what was actually parsed.
      EXPECT_TRUE(got->host == c.want->host && got->port == c.want->port &&
                  got->target == c.want->target)
          << c.url << " -> " << got->host << " " << got->port << " " << got->target;
    }
  }
}

// A loopback listener; `answer` empty: it takes connections and never says a word.
class FakeTracker {
 public:
  // sin_port stays zero from the value-initialised address, so the kernel picks a free loopback
  // port; getsockname reads it back into port_.
  explicit FakeTracker(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // With an empty answer no thread is started. Connections still complete into the backlog of
    // 16, but nobody ever reads or replies.
    if (!answer_.empty())
      thread_ = std::thread([this] {
        for (;;) {
          // accept blocks until a client comes or the destructor's shutdown makes it fail.
          const int client = accept(fd_, nullptr, nullptr);
          // stop_ is checked after accept, so a connection accepted during teardown is closed
          // unanswered and the loop ends.
          if (client < 0 || stop_) {
            if (client >= 0) close(client);
            return;
          }
          char request[4096];
          (void)recv(client, request, sizeof request, 0);
          // HTTP/1.0 with no Content-Length: the body ends when the connection closes.
          const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + answer_;
          (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
          close(client);
        }
      });
  }
  // The order matters. The flag is set, shutdown wakes the blocked accept, the thread is joined,
  // and only then is the descriptor closed, so the thread never touches a closed one.
  ~FakeTracker() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scrape"; }

 private:
  std::string answer_;
  int fd_ = -1, port_ = 0;
  // Atomic, because the accepting thread reads it while the destructor writes it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SwarmWatch, ASilentTrackerIsUnknownAndATalkingOneCounted) {
  {
    FakeTracker silent("");
    // The 300ms argument is the timeout that the 500ms sleep below outlasts; the first Look only
    // starts the scrape.
    portal::SwarmWatch watch(silent.Url(), 60s, 300ms);
    // Nothing to wait for: the first look starts the scrape and tells what is known.
    EXPECT_TRUE(watch.Look({kA}).empty());
    // After the scrape has given up, a silent tracker still gives no entry at all, not zero
    // counts.
    std::this_thread::sleep_for(500ms);  // past the timeout
    EXPECT_TRUE(watch.Look({kA}).empty());
  }
  FakeTracker talking("d5:filesd" + Bytes(kA) +
                      "d8:completei3e10:downloadedi7e10:incompletei1eeee");
  // The scrape runs in the background, so Look is retried until an answer lands; the 2s argument
  // is this watch's timeout.
  portal::SwarmWatch watch(talking.Url(), 60s, 2s);
  std::map<std::string, SwarmCounts> counts;
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        // counts is reassigned on every try, so after success it holds the answer that ended the
        // wait.
        counts = watch.Look({kA, kB});
        return !counts.empty();
      },
      10s));
  // The tracker did not name kB: it has no peers of it.
  EXPECT_EQ(counts, (std::map<std::string, SwarmCounts>{{kA, {3, 1, 7}}, {kB, {0, 0, 0}}}));
}

}  // namespace
