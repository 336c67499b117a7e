/*
 * Checks how Qt network reply errors become negative numbers through NetErrorNumber. Also checks
 * how NetError codes show up in the "net" category and in the text that bridge::ErrorCodeText
 * gives scripts.
 */
#include <gtest/gtest.h>

#include "api/net_error_category.h"
#include "bridge/script_value.h"

namespace api {
namespace {

TEST(NetError, RepliesMapToChromiumNumbers) {
  struct Case {
    QNetworkReply::NetworkError error;
    int number;
  };
  const Case cases[] = {
      {QNetworkReply::NoError, 0},
      {QNetworkReply::ConnectionRefusedError, -102},
      {QNetworkReply::HostNotFoundError, -105},
      {QNetworkReply::RemoteHostClosedError, -100},
      {QNetworkReply::TimeoutError, -118},
      {QNetworkReply::OperationCanceledError, -3},
      {QNetworkReply::TooManyRedirectsError, -310},
      {QNetworkReply::ProxyConnectionRefusedError, -130},
      {QNetworkReply::UnknownNetworkError, -2},
      {QNetworkReply::ContentNotFoundError, -2},  // the HTTP status speaks for these
  };
  // Errors without a number of their own, such as ContentNotFoundError, fall back to -2 like
  // UnknownNetworkError.
  for (const Case& c : cases) EXPECT_EQ(NetErrorNumber(c.error), c.number) << c.error;
}

TEST(NetError, TheCategoryIsNetAndItsMessageTheNumber) {
  EXPECT_STREQ(net_error_category().name(), "net");
  EXPECT_EQ(NetError(-102).message(), "-102");
  EXPECT_EQ(&NetError(404).category(), &net_error_category());
  // The text is a quoted 'n/a:<category>:<value>' string, with the value written signed as given.
  EXPECT_EQ(bridge::ErrorCodeText(NetError(404)), u"'n/a:net:404'");
  EXPECT_EQ(bridge::ErrorCodeText(NetError(-102)), u"'n/a:net:-102'");
}

}  // namespace
}  // namespace api
