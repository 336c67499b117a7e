/*
 * Limits reports per sender with a token bucket, and stores accepted reports on a single
 * background thread. RateLimiter keeps one bucket per sender, meaning an IPv4 address or an IPv6
 * /64. Each bucket refills over time, and the number of buckets is capped. ReportWriter queues
 * reports from any thread and answers each one through its done callback. The answer comes at once
 * when the queue is full or the writer is stopping; otherwise it comes from the worker after a
 * size check and the store's Add. The destructor lets the worker finish every queued report before
 * joining it.
 */
#include "portal/report_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace portal {
namespace {

// The part of an address that one sender holds: the whole IPv4 address, an IPv6 /64.
std::string Sender(const std::string& address) {
  unsigned char bytes[16];
  // Text without a colon, or text that does not parse as IPv6, is used as it stands.
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), bytes) != 1)
    return address;
  static const unsigned char kMappedV4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped IPv6 address is reduced to its dotted IPv4 form, so the sender gets the same
  // bucket whichever way it connected.
  if (std::equal(bytes, bytes + 12, kMappedV4)) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, bytes + 12, text, sizeof text) ? text : address;
  }
  char text[40];
  // Only the first eight bytes, the /64 prefix, are kept, printed as four groups of four hex
  // digits, so every address in that /64 shares one bucket.
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

}  // namespace

// The interval is at least one second and the table holds at least one address, so the refill
// never divides by zero and there is always room for a new bucket.
RateLimiter::RateLimiter(int per_address, std::chrono::seconds interval, std::size_t max_addresses)
    : per_address_(per_address),
      interval_(std::max(interval, std::chrono::seconds(1))),
      max_addresses_(std::max<std::size_t>(max_addresses, 1)) {}

double RateLimiter::Refilled(const Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  // Tokens grow by one per interval, up to per_address, and a clock that steps back adds nothing.
  // With 3 tokens per 60 s, an empty bucket holds 0.5 after 30 s.
  return std::min<double>(per_address_,
                          bucket.reports + std::max(0.0, elapsed) / interval_.count());
}

bool RateLimiter::Take(const std::string& address, Clock::time_point now,
                       std::chrono::seconds* retry_after) {
  // A per_address of zero or less turns limiting off.
  if (per_address_ <= 0) return true;
  const std::string sender = Sender(address);
  std::lock_guard lock(lock_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) {
      // A full bucket is the same as none.
      std::erase_if(buckets_,
                    [&](const auto& entry) { return Refilled(entry.second, now) >= per_address_; });
      // If every bucket is still partly used, all of them are dropped, which gives those senders
      // full buckets again.
      if (buckets_.size() >= max_addresses_) buckets_.clear();
    }
    // A new sender starts with a full bucket.
    it = buckets_.emplace(sender, Bucket{static_cast<double>(per_address_), now}).first;
  }
  Bucket& bucket = it->second;
  bucket.reports = Refilled(bucket, now);
  bucket.updated = now;
  // A whole token is needed, so a bucket at 0.5 refuses the report.
  if (bucket.reports >= 1) {
    bucket.reports -= 1;
    return true;
  }
  if (retry_after != nullptr)
    *retry_after = std::chrono::seconds(
        static_cast<long long>(std::ceil((1 - bucket.reports) * interval_.count())));
  return false;
}

ReportWriter::ReportWriter(const std::string& location, std::uint64_t max_bytes, std::size_t queue,
                           std::chrono::milliseconds busy_timeout)
    : store_(OpenReportStore(location, busy_timeout)),
      max_bytes_(max_bytes),
      max_queue_(std::max<std::size_t>(queue, 1)),
      thread_([this] { Work(); }) {}

ReportWriter::~ReportWriter() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  // Work returns only once stopping is set and the queue is empty, so the join waits until the
  // queued reports are handled.
  wake_.notify_one();
  thread_.join();
}

void ReportWriter::Add(ReportStore::Report report, Done done) {
  {
    std::lock_guard lock(lock_);
    // A report that arrives during shutdown is refused the same way as one that meets a full
    // queue.
    if (queue_.size() < max_queue_ && !stopping_) {
      queue_.push_back(Job{std::move(report), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  // Here done runs on the caller's thread, outside the lock; for queued reports it runs on the
  // worker.
  done(Result{Outcome::kQueueFull, {}, {}});
}

void ReportWriter::Work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(lock_);
      // The predicate is checked again after each wakeup, including spurious ones.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, everything stored
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const ReportStore::Report& r = job.report;
    Result result;
    try {
      // The store's current size plus this report's four field lengths is checked against
      // max_bytes_; row overhead is not counted.
      const std::uint64_t size =
          r.launcher.size() + r.client.size() + r.text.size() + r.remote.size();
      if (store_->UsedBytes() + size > max_bytes_) {
        result.outcome = Outcome::kStoreFull;
      } else {
        result.tracking_number = store_->Add(r.launcher, r.client, r.text, r.remote);
        result.outcome = Outcome::kStored;
      }
    } catch (const std::exception& e) {
      result.outcome = Outcome::kFailed;
      result.error = e.what();
    }
    // Runs on the worker thread without lock_ held, so the callback can call Add without a
    // deadlock.
    job.done(result);
  }
}

}  // namespace portal
