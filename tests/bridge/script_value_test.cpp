/*
 * Tests the helpers that write native values as JavaScript source: ScriptValue for texts, numbers,
 * lists, maps and raw script; EscapeNarrow for byte strings; ErrorText and ErrorCodeText for
 * failures; and ScriptCall for call expressions. Their output goes into scripts run in the page,
 * so the cases check that quotes, backslashes and control units cannot end a literal early.
 */
#include "bridge/script_value.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>

namespace bridge {
namespace {

TEST(ScriptValue, WideTextsEscapeQuotesBackslashesAndControlUnits) {
  struct Case {
    std::u16string_view text;
    std::u16string_view written;
  };
  const Case cases[] = {
      {u"", u"\"\""},
      {u"ok", u"\"ok\""},
      {u"a\"b'c\\d", u"\"a\\\"b\\'c\\\\d\""},
      {u"line\nfeed\ttab\x01", u"\"line\\u000Afeed\\u0009tab\\u0001\""},
      {u"\x1f\x20", u"\"\\u001F \""},
      {u"Жук €", u"\"Жук €\""},  // wide texts keep every unit above 0x1F as it is
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptValue(c.text), c.written);
}

TEST(ScriptValue, NarrowTextsWriteEveryHighByteAsItsOwnCharacter) {
  std::u16string out;
  // A narrow text is not decoded as UTF-8. Each byte is one character, so a byte of 0x80 or above
  // is escaped even though it is not a control byte.
  EscapeNarrow(out, "\xD0\x96'\n");  // "Ж" in UTF-8, an apostrophe, a line feed
  EXPECT_EQ(out, u"\\u00D0\\u0096\\'\\u000A");
}

TEST(ScriptValue, NumbersListsAndMaps) {
  EXPECT_EQ(ScriptValue(), u"undefined");
  EXPECT_EQ(ScriptValue(std::int32_t{-42}), u"-42");
  // Unsigned values print as unsigned, and 64-bit values print in full, past 2^32.
  EXPECT_EQ(ScriptValue(std::uint32_t{4294967295u}), u"4294967295");
  EXPECT_EQ(ScriptValue(std::int64_t{1} << 40), u"1099511627776");
  EXPECT_EQ(ScriptValue(std::vector<std::u16string>{}), u"[]");
  // Every list or map element is followed by a comma, the last one included.
  EXPECT_EQ(ScriptValue(std::vector<std::u16string>{u"a", u"b\""}), u"[\"a\",\"b\\\"\",]");
  EXPECT_EQ(ScriptValue(std::map<std::string, std::uint32_t>{}), u"{}");
  // A std::map iterates in key order, so "a" is written before "b" whatever the insertion order.
  EXPECT_EQ((ScriptValue(std::map<std::string, std::uint32_t>{{"b", 2}, {"a", 1}})),
            u"{\"a\":1,\"b\":2,}");
  // RawScript text is inserted unchanged, with no quoting or escaping.
  EXPECT_EQ(ScriptValue(RawScript{u"{'dt':1,}"}), u"{'dt':1,}");
}

TEST(ErrorText, EachKindOfFailure) {
  const auto text_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return ErrorText(std::current_exception());
    }
    return std::u16string();
  };
  const boost::system::error_code denied(EACCES, boost::system::system_category());
  // A system error becomes a single-quoted 'what: message:category:value'; other std exceptions
  // become their escaped what() in double quotes; anything else becomes "UNKNOWN_ERROR".
  EXPECT_EQ(text_of([&] { throw boost::system::system_error(denied, "file.open"); }),
            u"'file.open: Permission denied:system:13'");
  EXPECT_EQ(text_of([] { throw std::system_error(ENOENT, std::generic_category(), "file.read"); }),
            u"'file.read: No such file or directory:generic:2'");
  EXPECT_EQ(text_of([] { throw std::runtime_error("it's \"bad\""); }),
            u"\"it\\'s \\\"bad\\\"\"");
  EXPECT_EQ(text_of([] { throw std::runtime_error(""); }), u"\"\"");
  EXPECT_EQ(text_of([] { throw 42; }), u"\"UNKNOWN_ERROR\"");
}

TEST(ErrorCodeText, ZeroIsNoErrorOthersCarryCategoryAndValue) {
  EXPECT_EQ(ErrorCodeText("net", 404), u"'n/a:net:404'");
  EXPECT_EQ(ErrorCodeText("net", -102), u"'n/a:net:-102'");
  // Zero means no error, so the script value is undefined. Any other value, negative ones too, is
  // written as 'n/a:category:value'.
  EXPECT_EQ(ErrorCodeText("net", 0), u"undefined");
  EXPECT_EQ(ErrorCodeText(std::error_code(ENOENT, std::generic_category())),
            u"'n/a:generic:2'");
}

TEST(ScriptCall, ArgumentsWithoutBlanks) {
  // Arguments are already script text: they are joined by commas alone, with no blanks.
  EXPECT_EQ(ScriptCall(u"launcher.wnd.on_move_stop", {u"-5", u"10"}),
            u"launcher.wnd.on_move_stop(-5,10)");
  EXPECT_EQ(ScriptCall(u"launcher.on_exit_client", {}), u"launcher.on_exit_client()");
}

}  // namespace
}  // namespace bridge
