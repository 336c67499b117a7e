// A request head as the portal reads it: Beast's parser with the portal's limits, the checks
// before routing, the target's path and query, the client's address behind a trusted proxy, and
// the Range header against files of several sizes. A part must lie inside the file.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal/answers.h"
#include "portal/request.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // An incomplete head or a malformed one never reaches the portal's own code.
  while (!parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec || n == 0) return 0;
    input.remove_prefix(n);
  }

  const auto refusal = portal::CheckHead(parser);
  if (refusal && refusal->status != 400 && refusal->status != 405 && refusal->status != 413)
    __builtin_trap();
  const auto& req = parser.get();
  const std::string_view target = req.target();
  const std::size_t question = target.find('?');
  std::string path;
  portal::PercentDecode(target.substr(0, question), path, false);
  portal::ParseQuery(question == std::string_view::npos ? std::string_view()
                                                        : target.substr(question + 1));

  // What a trusted proxy's headers give is an address, whatever they hold.
  const std::string client = portal::ClientAddress(req, "192.0.2.1", true);
  boost::system::error_code address_ec;
  boost::asio::ip::make_address(client, address_ec);
  if (address_ec) __builtin_trap();

  for (const std::uint64_t file_size :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{6}, std::uint64_t{1} << 40}) {
    portal::ByteRange range{0, file_size == 0 ? 0 : file_size - 1};
    const auto kind = portal::ParseRange(req[http::field::range], file_size, range);
    if (kind == portal::RangeKind::kPart && (range.first > range.last || range.last >= file_size))
      __builtin_trap();
    if (kind != portal::RangeKind::kPart &&
        (range.first != 0 || range.last != (file_size == 0 ? 0 : file_size - 1)))
      __builtin_trap();
  }
  return 0;
}
