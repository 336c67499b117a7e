/*
 * Reads a request before routing: the client's address behind a trusted proxy, whether the head's
 * transfer encoding and body can be handled, and a single "bytes=" range. Address() trims a header
 * value and turns it into canonical address text, which ClientAddress tries in turn on X-Real-IP
 * and then X-Forwarded-For. All three exported functions work only on their arguments and keep no
 * state.
 */
#include "portal/request.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace portal {

namespace http = boost::beast::http;

namespace {

// An address in the canonical text form, or nothing when `text` is none.
std::optional<std::string> Address(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  // Anything but a plain IPv4 or IPv6 address fails here, so the caller falls through to the next
  // source.
  if (ec) return std::nullopt;
  // Different spellings of one address give one text, so they share a key wherever addresses are
  // compared or counted.
  return address.to_string();
}

}  // namespace

std::string ClientAddress(const http::request<http::empty_body>& req, const std::string& peer,
                          bool peer_is_proxy) {
  if (!peer_is_proxy) return peer;
  if (const auto real = req.find("X-Real-IP"); real != req.end())
    if (const auto address = Address(real->value())) return *address;
  std::string_view forwarded;
  const auto [first, last] = req.equal_range("X-Forwarded-For");
  // Each field overwrites the last, so only the final X-Forwarded-For field counts.
  for (auto field = first; field != last; ++field) forwarded = field->value();
  // Without a comma the whole value is tried; with no header at all it is empty, Address fails and
  // `peer` is returned.
  const std::size_t comma = forwarded.rfind(',');
  if (const auto address =
          Address(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1)))
    return *address;
  return peer;
}

std::optional<Refusal> CheckHead(const http::request_parser<http::empty_body>& parser) {
  const auto& req = parser.get();
  // Every Transfer-Encoding field together must name exactly "chunked"; anything else leaves
  // the body's end unknown.
  bool encoded = false;
  int codings = 0;
  bool chunked_only = true;
  const auto [first, last] = req.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    encoded = true;
    for (const auto coding : http::token_list(field->value())) {
      ++codings;
      if (!boost::beast::iequals(coding, "chunked")) chunked_only = false;
    }
  }
  // "gzip, chunked" counts two codings and is refused; "chunked" split over two fields also counts
  // two.
  if (encoded && (codings != 1 || !chunked_only))
    return Refusal{400, "unsupported transfer encoding"};
  // After the header alone, an unfinished parser means a Content-Length or chunked body follows.
  if (!parser.is_done()) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return Refusal{405, "only GET and HEAD"};
    return Refusal{413, "requests carry no body"};
  }
  return std::nullopt;
}

RangeKind ParseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeKind::kNone;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return RangeKind::kNone;
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  const auto number = [](std::string_view text, std::uint64_t& out) {
    // At most 18 digits keep `out * 10 + digit` below 2^64.
    if (text.empty() || text.size() > 18) return false;
    out = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!number(b, suffix)) return RangeKind::kNone;
    if (suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // Size 100, "bytes=-30" gives 70..99; "bytes=-500" gives the whole file, 0..99.
    range.first = suffix >= size ? 0 : size - suffix;
    range.last = size - 1;
    return RangeKind::kPart;
  }
  std::uint64_t first = 0, last = 0;
  if (!number(a, first)) return RangeKind::kNone;
  if (b.empty()) {
    last = UINT64_MAX;
  } else if (!number(b, last) || last < first) {
    return RangeKind::kNone;
  }
  // Tested only after `last < first`, so "bytes=5-3" gives kNone; with size 10, "bytes=10-" gives
  // kUnsatisfiable.
  if (first >= size) return RangeKind::kUnsatisfiable;
  range.first = first;
  range.last = last >= size ? size - 1 : last;
  return RangeKind::kPart;
}

}  // namespace portal
