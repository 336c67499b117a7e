#pragma once

// Problem reports on their way into the store: how many one address may send, and a thread of
// their own that stores them, so that no request ever waits for the database.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "portal/report_store.h"

namespace portal {

// How many reports each address may send: `per_address` in a row, then one more every
// `interval`. IPv6 addresses count by their /64 network, which one host or household is given
// whole. The table of addresses is bounded; when it is full of addresses that still wait,
// every address starts afresh (the store's size cap still holds). `per_address` 0: no limit.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int per_address, std::chrono::seconds interval, std::size_t max_addresses = 65536);

  // Whether `address` may send one more report at `now`, counting it when it may; otherwise
  // `retry_after` is how long until it may.
  bool Take(const std::string& address, Clock::time_point now,
            std::chrono::seconds* retry_after = nullptr);

 private:
  struct Bucket {
    double reports = 0;  // may still send this many
    Clock::time_point updated;
  };
  [[nodiscard]] double Refilled(const Bucket& bucket, Clock::time_point now) const;

  const int per_address_;
  const std::chrono::seconds interval_;
  const std::size_t max_addresses_;
  std::mutex lock_;  // the server threads share one limiter
  std::unordered_map<std::string, Bucket> buckets_;
};

// Stores reports in a ReportStore on a thread of its own, from a bounded queue.
class ReportWriter {
 public:
  enum class Outcome {
    kStored,     // tracking_number is set
    kFailed,     // the database refused it (locked by another program for too long, disk full)
    kStoreFull,  // the store has reached its size cap
    kQueueFull,  // too many reports wait already
  };
  struct Result {
    Outcome outcome = Outcome::kFailed;
    std::string tracking_number;
    std::string error;  // kFailed: the database's reason
  };
  using Done = std::function<void(const Result&)>;

  // Opens the store at `location` (throws std::runtime_error as OpenReportStore does). Reports
  // are refused once the store's bytes in use and the report would pass `max_bytes`; at most
  // `queue` wait.
  ReportWriter(const std::string& location, std::uint64_t max_bytes, std::size_t queue,
               std::chrono::milliseconds busy_timeout);
  // Stores what is queued, then ends the thread.
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Queues a report; `done` runs once with the outcome: on the writer's thread, or at once on
  // the caller's when the queue is full.
  void Add(ReportStore::Report report, Done done);

 private:
  struct Job {
    ReportStore::Report report;
    Done done;
  };
  void Work();

  std::unique_ptr<ReportStore> store_;  // used by the writer's thread only
  const std::uint64_t max_bytes_;
  const std::size_t max_queue_;
  std::mutex lock_;  // guards the two members below
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace portal
