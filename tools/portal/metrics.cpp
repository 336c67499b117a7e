/*
 * Counts answered requests by route and status, keeps a latency histogram for each route, and
 * writes all of it with the other counters as exposition-format text. Request and Text share
 * requests_ and latency_ under lock_, while the byte, report and key counters are atomics that
 * change without the lock. Text copies the locked members first and formats afterwards, so a
 * scrape holds the lock only for the copy. The atomics are read one at a time after that, so they
 * need not agree exactly with the copied counts.
 */
#include "portal/metrics.h"

#include <algorithm>
#include <cstdio>

namespace portal {
namespace {

// Indexed by the Route value, so this order must follow the enum's: kStudio is index 7, kOther 8
// and kKey 9.
constexpr std::array<std::string_view, kRoutes> kRouteNames = {
    "updates", "permission", "news", "report", "files", "metrics", "root", "studio", "other", "key"};
// Indexed by the ReportRefusal value in the same way, with kReportRefusals as its size.
constexpr std::array<std::string_view, kReportRefusals> kRefusalNames = {
    "invalid", "rate_limited", "store_full", "queue_full", "store_failed"};

std::string Number(double value) {
  char text[32];
  // %.9g prints bucket bounds and sums without trailing zeros, so 0.0025 gives "0.0025" and 60
  // gives "60".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The format expects these HELP and TYPE lines before a family's samples.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Each test is an exact match except /files/, which takes any path below it. Every other path,
// including these without their trailing slash, falls to kOther.
Route RouteOf(std::string_view path) {
  if (path == "/launch/updates/") return Route::kUpdates;
  if (path == "/launch/permission/") return Route::kPermission;
  if (path == "/launch/json/news/kelm/") return Route::kNews;
  if (path == "/launch/report/") return Route::kReport;
  if (path == "/launch/key/") return Route::kKey;
  if (path.starts_with("/files/")) return Route::kFiles;
  if (path == "/metrics/") return Route::kMetrics;
  if (path == "/") return Route::kRoot;
  return Route::kOther;
}

void Metrics::Request(Route route, unsigned status, std::chrono::duration<double> took) {
  // A negative duration counts as zero, so the sum never goes down.
  const double seconds = std::max(0.0, took.count());
  std::lock_guard lock(lock_);
  ++requests_[{route, status}];
  Histogram& h = latency_[static_cast<std::size_t>(route)];
  // lower_bound finds the first bound not below the time, which is the smallest "le" bucket the
  // time belongs to: 0.003 s lands in the 0.005 bucket, and exactly 0.001 s lands in the 0.001
  // one. A time above 60 s finds no bucket and shows only in count and sum, which the +Inf line
  // reports.
  const auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds);
  if (bucket != kBuckets.end()) ++h.buckets[static_cast<std::size_t>(bucket - kBuckets.begin())];
  ++h.count;
  h.sum += seconds;
}

std::string Metrics::Text(std::size_t open_connections) const {
  std::string out;
  std::map<std::pair<Route, unsigned>, std::uint64_t> requests;
  std::array<Histogram, kRoutes> latency;
  {
    std::lock_guard lock(lock_);
    // Copied under the lock so that the slow formatting below does not hold up Request on other
    // threads.
    requests = requests_;
    latency = latency_;
  }
  Header(out, "kelm_portal_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& [key, count] : requests)
    out.append("kelm_portal_requests_total{route=\"")
        .append(kRouteNames[static_cast<std::size_t>(key.first)])
        .append("\",status=\"")
        .append(std::to_string(key.second))
        .append("\"} ")
        .append(std::to_string(count))
        .append("\n");

  Header(out, "kelm_portal_request_duration_seconds", "histogram",
         "Time from a request's head to the last byte of its answer, by route.");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    const Histogram& h = latency[r];
    // A route that was never requested gets no series at all, not a series of zeros.
    if (h.count == 0) continue;
    const std::string route = "route=\"" + std::string(kRouteNames[r]) + "\"";
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      // Summing the per-bucket counts gives the cumulative counts the format requires: buckets
      // holding 2, 0 and 3 print as 2, 2 and 5.
      below += h.buckets[b];
      out.append("kelm_portal_request_duration_seconds_bucket{" + route + ",le=\"" +
                 Number(kBuckets[b]) + "\"} " + std::to_string(below) + "\n");
    }
    // +Inf uses the total count, which also covers times beyond the last bound.
    out.append("kelm_portal_request_duration_seconds_bucket{" + route + ",le=\"+Inf\"} " +
               std::to_string(h.count) + "\n");
    out.append("kelm_portal_request_duration_seconds_sum{" + route + "} " + Number(h.sum) + "\n");
    out.append("kelm_portal_request_duration_seconds_count{" + route + "} " +
               std::to_string(h.count) + "\n");
  }

  Header(out, "kelm_portal_file_sent_bytes_total", "counter",
         "Body bytes of the answers of /files/.");
  // Each atomic is loaded without the lock, at its own moment.
  out.append("kelm_portal_file_sent_bytes_total " + std::to_string(file_bytes_.load()) + "\n");
  Header(out, "kelm_portal_open_connections", "gauge", "Connections open now.");
  out.append("kelm_portal_open_connections " + std::to_string(open_connections) + "\n");
  Header(out, "kelm_portal_reports_stored_total", "counter", "Problem reports stored.");
  out.append("kelm_portal_reports_stored_total " + std::to_string(reports_stored_.load()) + "\n");
  Header(out, "kelm_portal_keys_handed_out_total", "counter",
         "Keys of versions published ahead of their release given to players.");
  out.append("kelm_portal_keys_handed_out_total " + std::to_string(keys_handed_out_.load()) + "\n");
  Header(out, "kelm_portal_reports_refused_total", "counter",
         "Problem reports not stored, by reason.");
  // Every reason is printed, even at zero, unlike the per-route series above.
  for (std::size_t i = 0; i < kReportRefusals; ++i)
    out.append("kelm_portal_reports_refused_total{reason=\"" + std::string(kRefusalNames[i]) +
               "\"} " + std::to_string(reports_refused_[i].load()) + "\n");
  return out;
}

}  // namespace portal
