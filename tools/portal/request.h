#pragma once

// What the portal reads from a request before routing it: whether its head can be answered on a
// connection that goes on, and its Range header. Pure functions, so that fuzzing and the tests
// reach exactly what the server runs.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portal {

// A request head refused before routing. The connection closes after the answer: whatever
// follows the head cannot be told apart from a next request.
struct Refusal {
  unsigned status = 400;
  std::string message;
};

// Looks at a head as Beast's parser left it after reading the header: a transfer encoding other
// than plain "chunked" (which Beast decodes) is refused with 400; a body is refused with 413 (405
// for methods other than GET and HEAD), since no request here carries one.
std::optional<Refusal> CheckHead(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

// The address of the client behind a request: `peer`, the other end of the connection, unless
// `peer_is_proxy`; then the X-Real-IP that proxy set, or else the last address of the
// X-Forwarded-For it appended to (the ones before come from the client and prove nothing), or
// else `peer`. A header value that is not a plain IP address is passed over.
std::string ClientAddress(const boost::beast::http::request<boost::beast::http::empty_body>& req,
                          const std::string& peer, bool peer_is_proxy);

enum class RangeKind { kNone, kPart, kUnsatisfiable };

// Inclusive byte positions.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// One "bytes=" range of a file of `size` bytes. kPart sets `range` to positions inside the file
// (an end past the file is cut to its last byte). Several ranges, a malformed header or an end
// before the start give kNone: the whole file, `range` untouched. A start past the end gives
// kUnsatisfiable.
RangeKind ParseRange(std::string_view header, std::uint64_t size, ByteRange& range);

}  // namespace portal
