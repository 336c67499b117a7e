#pragma once

#include <QNetworkReply>
#include <boost/system/error_code.hpp>

namespace api {

// Failures of URL requests: Chromium's negative network error numbers, or an HTTP status other
// than 200. The category is named "net" and a code's message is its value in decimal.
class NetErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int value) const override { return std::to_string(value); }
};

const boost::system::error_category& net_error_category();

[[nodiscard]] inline boost::system::error_code NetError(int value) {
  return {value, net_error_category()};
}

// Chromium's network error number for a failed reply (ERR_CONNECTION_REFUSED is -102, and so
// on); ERR_FAILED (-2) where Chromium has no closer one.
[[nodiscard]] int NetErrorNumber(QNetworkReply::NetworkError error);

}  // namespace api
