#pragma once

// What the portal counts for monitoring, given out as Prometheus's text format.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace portal {

// The requests the portal tells apart; paths it does not serve are kOther, so that the labels
// stay few whatever clients ask for.
enum class Route {
  kUpdates, kPermission, kNews, kReport, kFiles, kMetrics, kRoot, kStudio, kOther, kKey
};
constexpr std::size_t kRoutes = static_cast<std::size_t>(Route::kKey) + 1;

// Why a report was not stored.
enum class ReportRefusal { kInvalid, kRateLimited, kStoreFull, kQueueFull, kStoreFailed };
constexpr std::size_t kReportRefusals = 5;

// The route of a decoded request path ending in '/'.
Route RouteOf(std::string_view path);

// Counters shared by every server thread.
class Metrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 14> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10,   60};

  // An answered request: its status, and the time from the end of its head to its last byte.
  void Request(Route route, unsigned status, std::chrono::duration<double> took);
  // Body bytes of /files/ answers.
  void FileBytes(std::uint64_t bytes) { file_bytes_ += bytes; }
  void ReportStored() { ++reports_stored_; }
  // A version's key given to a player.
  void KeyHandedOut() { ++keys_handed_out_; }
  void ReportRefused(ReportRefusal why) { ++reports_refused_[static_cast<std::size_t>(why)]; }

  // Everything in the text exposition format (version 0.0.4).
  [[nodiscard]] std::string Text(std::size_t open_connections) const;

 private:
  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> buckets{};  // not cumulative here
    std::uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex lock_;  // guards the two members below
  std::map<std::pair<Route, unsigned>, std::uint64_t> requests_;
  std::array<Histogram, kRoutes> latency_{};
  std::atomic<std::uint64_t> file_bytes_{0}, reports_stored_{0}, keys_handed_out_{0};
  std::array<std::atomic<std::uint64_t>, kReportRefusals> reports_refused_{};
};

}  // namespace portal
