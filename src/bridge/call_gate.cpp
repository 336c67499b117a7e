/*
 * Turns raw channel messages into calls the function tables can run, and refuses anything not from
 * a trusted main frame's document. Admit first runs AdmitDocument, which checks the token, then
 * the page's trust through Trusted and OriginOf, then the document key; only then is the message
 * parsed. NewToken and OriginOf supply the token and trusted origin a CallGate is built with.
 */
#include "bridge/call_gate.h"

#include <QJsonValue>
#include <random>

namespace bridge {
namespace {

constexpr std::size_t kMaxDocumentKey = 64;

// Bools, numbers and strings map directly; arrays become lists of strings, and any other type
// becomes an empty monostate.
Arg ToArg(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Bool:
      return v.toBool();
    case QJsonValue::Double:
      return v.toDouble();
    case QJsonValue::String:
      return v.toString().toStdU16String();
    case QJsonValue::Array: {
      std::vector<std::u16string> list;
      for (const QJsonValue& item : v.toArray()) list.push_back(item.toString().toStdU16String());
      return list;
    }
    default:
      return std::monostate{};
  }
}

// Document keys go back into script text: only hexadecimal digits.
bool PlainKey(const QString& key) {
  // Only lowercase hex passes: the transport's 32-digit key does, while "ABC" or an empty key is
  // refused.
  if (key.isEmpty() || key.size() > static_cast<qsizetype>(kMaxDocumentKey)) return false;
  for (QChar c : key) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

}  // namespace

CallGate::CallGate(std::string trusted_origin, std::string token)
    : trusted_origin_(std::move(trusted_origin)), token_(std::move(token)) {}

bool CallGate::Trusted(const QUrl& url) const {
  if (url.scheme() == QLatin1String("launcher")) return true;
  // The emptiness check matters: OriginOf returns empty for non-http pages, which would otherwise
  // match an empty trusted origin.
  return !trusted_origin_.empty() && OriginOf(url.toString().toStdString()) == trusted_origin_;
}

bool CallGate::AdmitDocument(const QString& token, const QUrl& page_url,
                             const QString& document) const {
  // Anything without the token did not come through a trusted frame's channel script.
  if (token_.empty() || token.toStdString() != token_) return false;
  // The main frame may have navigated away between the call and its arrival.
  if (!Trusted(page_url)) return false;
  return PlainKey(document);
}

std::optional<AdmittedCall> CallGate::Admit(const QString& token, const QUrl& page_url,
                                            const QString& document,
                                            const QJsonArray& message) const {
  if (!AdmitDocument(token, page_url, document)) return std::nullopt;
  // A message needs at least a string name and a call id; anything after them is arguments.
  if (message.size() < 2 || !message.at(0).isString()) return std::nullopt;
  AdmittedCall call;
  call.document = document.toStdString();
  call.name = message.at(0).toString().toStdString();
  // A non-numeric call id becomes -1.
  call.call_id = message.at(1).toInt(-1);
  for (qsizetype i = 2; i < message.size(); ++i) call.args.push_back(ToArg(message.at(i)));
  return call;
}

std::string NewToken() {
  std::random_device random;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digit takes the low four bits of one draw, so 32 digits carry 128 bits.
  for (int i = 0; i < 32; ++i) token += kHex[random() & 0xF];
  return token;
}

std::string OriginOf(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) return {};
  std::string origin = scheme.toStdString() + "://" + url.host(QUrl::FullyEncoded).toStdString();
  const int port = url.port();
  if (port != -1 && !(scheme == "http" && port == 80) && !(scheme == "https" && port == 443)) {
    origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace bridge
