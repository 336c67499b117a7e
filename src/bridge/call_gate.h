#pragma once

#include <QJsonArray>
#include <QString>
#include <QUrl>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/api_table.h"

namespace bridge {

// One page call as the gate lets it through: the calling document's key, the function's name,
// the page's call id and the arguments converted for the function tables.
struct AdmittedCall {
  std::string document;
  std::string name;
  int call_id = -1;
  Args args;
};

// Who may call native functions: a call counts only when it carries the token that the channel
// script of a trusted main frame holds, and the main frame still shows a trusted page, one at a
// launcher: address or at the origin of the start URL. Plain data; any thread.
class CallGate {
 public:
  CallGate(std::string trusted_origin, std::string token);

  // Whether the page at `url` may call.
  [[nodiscard]] bool Trusted(const QUrl& url) const;

  // Whether `token` is the gate's, the page at `page_url` is trusted and `document` is a
  // well-formed document key: a trusted main frame's document speaks.
  [[nodiscard]] bool AdmitDocument(const QString& token, const QUrl& page_url,
                                   const QString& document) const;

  // The call in `message` ([name, call id, arguments...]), or nothing when AdmitDocument refuses
  // or the message is malformed.
  [[nodiscard]] std::optional<AdmittedCall> Admit(const QString& token, const QUrl& page_url,
                                                  const QString& document,
                                                  const QJsonArray& message) const;

  [[nodiscard]] const std::string& trusted_origin() const { return trusted_origin_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  std::string trusted_origin_;  // empty: only launcher: pages
  std::string token_;
};

// A fresh random token of 32 hexadecimal digits.
[[nodiscard]] std::string NewToken();

// The origin ("scheme://host[:port]") of an http or https URL; empty for anything else.
[[nodiscard]] std::string OriginOf(std::string_view url);

}  // namespace bridge
