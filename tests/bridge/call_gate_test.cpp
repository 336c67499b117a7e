#include "bridge/call_gate.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// Has the form NewToken produces: 32 lowercase hexadecimal digits.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A message is the call name, then the call id, then the arguments: here one string argument.
QJsonArray Message() {
  return QJsonArray{QStringLiteral("test.echo_sync"), 4, QStringLiteral("x")};
}

// Each check alone must refuse: a right token from a page that may not call, and a wrong token
// from one that may.
TEST(CallGate, NeedsTheTokenAndATrustedPage) {
  const CallGate gate("https://portal.example", kToken);
  struct Case {
    const char* page;
    const char* token;
    bool admitted;
  };
  // Each refused page differs from the start origin in one part: a longer host, the http scheme,
  // or an explicit other port. The about: and file: pages have no web origin at all.
  const Case cases[] = {
      {"https://portal.example/app", kToken, true},
      {"launcher://test.html", kToken, true},
      {"https://portal.example/app", "0123456789abcdef0123456789abcdee", false},
      {"launcher://test.html", "", false},
      {"https://portal.example.evil/", kToken, false},
      {"http://portal.example/app", kToken, false},
      {"https://portal.example:8443/", kToken, false},
      {"about:blank", kToken, false},
      {"file:///etc/passwd", kToken, false},
  };
  for (const Case& c : cases) {
    const auto call = gate.Admit(QString::fromLatin1(c.token), QUrl(QString::fromLatin1(c.page)),
                                 QStringLiteral("00ff"), Message());
    EXPECT_EQ(call.has_value(), c.admitted) << c.page << " " << c.token;
  }
}

TEST(CallGate, WithoutAStartOriginOnlyLauncherPages) {
  // With an empty start origin, no web page matches, not even a loopback address.
  const CallGate gate("", kToken);
  EXPECT_TRUE(gate.Trusted(QUrl("launcher://error.html")));
  EXPECT_FALSE(gate.Trusted(QUrl("http://127.0.0.1:9/")));
  EXPECT_FALSE(gate.Trusted(QUrl()));
}

TEST(CallGate, CarriesTheCallAndRefusesMalformedOnes) {
  const CallGate gate("", kToken);
  const QUrl page("launcher://test.html");
  const auto call = gate.Admit(kToken, page, QStringLiteral("00ff"), Message());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->document, "00ff");
  EXPECT_EQ(call->name, "test.echo_sync");
  EXPECT_EQ(call->call_id, 4);
  ASSERT_EQ(call->args.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(call->args[0]), u"x");
  // Document keys go back into script text: hexadecimal digits only.
  for (const char* key : {"", "00FF", "0\"+alert(1)+\"", "g"}) {
    EXPECT_FALSE(gate.Admit(kToken, page, QString::fromLatin1(key), Message())) << key;
  }
  // A message with a name but no call id is refused, as is one whose first element is not a
  // string.
  EXPECT_FALSE(gate.Admit(kToken, page, QStringLiteral("00"), QJsonArray{QStringLiteral("x")}));
  EXPECT_FALSE(gate.Admit(kToken, page, QStringLiteral("00"), QJsonArray{1, 2}));
}

TEST(CallGate, TokensAreFreshHexadecimal) {
  // Two calls must differ, so tokens are generated fresh each time, not fixed.
  const std::string a = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, NewToken());
}

}  // namespace
}  // namespace bridge
