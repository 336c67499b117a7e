#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace boost::system {
class error_code;
}

namespace bridge {

// Script text that a component writes itself and that goes to the page unquoted (the torrent
// status object, for example).
struct RawScript {
  std::u16string text;
};

// Escapes a wide text for a script string literal: ", ' and \ get a backslash, code units below
// 0x20 become \u00XX, everything else stays.
void EscapeWide(std::u16string& out, std::u16string_view text);
// The same for a narrow text, byte by byte; bytes of 0x80 and above become \u00XX too, so every
// byte reaches the page as the character with the same code.
void EscapeNarrow(std::u16string& out, std::string_view text);

// Script values: what each native result looks like in the page.
std::u16string ScriptValue();  // nothing: undefined
std::u16string ScriptValue(std::int32_t value);
std::u16string ScriptValue(std::int64_t value);
std::u16string ScriptValue(std::uint32_t value);
std::u16string ScriptValue(bool value);
std::u16string ScriptValue(double value);
std::u16string ScriptValue(std::u16string_view text);
inline std::u16string ScriptValue(const std::u16string& text) { return ScriptValue(std::u16string_view(text)); }
inline std::u16string ScriptValue(const char16_t* text) { return ScriptValue(std::u16string_view(text)); }
std::u16string ScriptValue(const std::vector<std::u16string>& list);
std::u16string ScriptValue(const std::map<std::string, std::uint32_t>& map);
std::u16string ScriptValue(const RawScript& raw);

// The error text of a failure, as a script expression: system errors quoted with apostrophes and
// carrying category and value, other exceptions double-quoted, anything else "UNKNOWN_ERROR".
std::u16string ErrorText(const std::exception_ptr& failure);
// An error code reported by an asynchronous operation: undefined for 0, else 'n/a:<cat>:<value>'.
std::u16string ErrorCodeText(const std::error_code& code);
std::u16string ErrorCodeText(const boost::system::error_code& code);
std::u16string ErrorCodeText(std::string_view category, int value);

// "path(arg1,arg2)": a call of a page function with arguments already written as script values.
std::u16string ScriptCall(std::u16string_view path, const std::vector<std::u16string>& args);

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);

}  // namespace bridge
