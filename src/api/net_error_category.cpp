/*
 * Maps Qt network reply errors to Chromium's negative net error numbers and supplies the "net"
 * boost error category that carries them.
 */
#include "api/net_error_category.h"

namespace api {

// The function-local static means every call, and so every code made by NetError, shares one
// category object.
const boost::system::error_category& net_error_category() {
  static const NetErrorCategory category;
  return category;
}

int NetErrorNumber(QNetworkReply::NetworkError error) {
  // Several Qt errors share one number: every proxy failure gives -130, and both session failures
  // give -106. Any value not listed here falls to -2.
  switch (error) {
    // 0 keeps NetError(0) testing as no error.
    case QNetworkReply::NoError:
      return 0;
    case QNetworkReply::ConnectionRefusedError:
      return -102;  // ERR_CONNECTION_REFUSED
    case QNetworkReply::RemoteHostClosedError:
      return -100;  // ERR_CONNECTION_CLOSED
    case QNetworkReply::HostNotFoundError:
      return -105;  // ERR_NAME_NOT_RESOLVED
    case QNetworkReply::TimeoutError:
      return -118;  // ERR_CONNECTION_TIMED_OUT
    case QNetworkReply::OperationCanceledError:
      return -3;  // ERR_ABORTED
    case QNetworkReply::SslHandshakeFailedError:
      return -107;  // ERR_SSL_PROTOCOL_ERROR
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return -106;  // ERR_INTERNET_DISCONNECTED
    case QNetworkReply::TooManyRedirectsError:
      return -310;  // ERR_TOO_MANY_REDIRECTS
    case QNetworkReply::InsecureRedirectError:
      return -311;  // ERR_UNSAFE_REDIRECT
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
      return -130;  // ERR_PROXY_CONNECTION_FAILED
    case QNetworkReply::ProxyAuthenticationRequiredError:
      return -127;  // ERR_PROXY_AUTH_REQUESTED
    case QNetworkReply::ProtocolUnknownError:
      return -302;  // ERR_UNKNOWN_URL_SCHEME
    case QNetworkReply::ProtocolFailure:
      return -320;  // ERR_INVALID_RESPONSE
    default:
      return -2;  // ERR_FAILED
  }
}

}  // namespace api
