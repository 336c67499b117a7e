/*
 * Turns native results into script source text for the page. Each ScriptValue overload writes one
 * value as a literal, and the two Escape functions quote text through one shared AppendUnit.
 * ScriptCall pastes values that are already written into a call expression. ErrorText and
 * ErrorCodeText give failures the same literal form. Widen, Narrow and RequireWellFormed move text
 * between UTF-8 and UTF-16 and reject lone surrogates.
 */
#include "bridge/script_value.h"

#include <QString>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace bridge {
namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

void AppendUnit(std::u16string& out, unsigned unit, bool escape_high) {
  if (unit == u'"' || unit == u'\'' || unit == u'\\') {
    out += u'\\';
    out += static_cast<char16_t>(unit);
  } else if (unit < 0x20 || (escape_high && unit >= 0x80)) {
    out += u"\\u00";
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
  } else {
    out += static_cast<char16_t>(unit);
  }
}

// Copies each char to one code unit, which is exact for ASCII text such as the output of
// to_string.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Gives 'what:category:value' in apostrophes; for example what "denied", category "system" and
// value 13 give 'denied:system:13'.
std::u16string SystemErrorText(std::string_view what, std::string_view category, int value) {
  std::u16string out = u"'";
  EscapeNarrow(out, what);
  out += u':';
  EscapeNarrow(out, category);
  out += u':';
  out += Ascii(std::to_string(value));
  out += u'\'';
  return out;
}

}  // namespace

void EscapeWide(std::u16string& out, std::u16string_view text) {
  for (char16_t unit : text) AppendUnit(out, unit, false);
}

void EscapeNarrow(std::u16string& out, std::string_view text) {
  for (char byte : text) AppendUnit(out, static_cast<unsigned char>(byte), true);
}

std::u16string ScriptValue() { return u"undefined"; }
std::u16string ScriptValue(std::int32_t value) { return Ascii(std::to_string(value)); }
std::u16string ScriptValue(std::int64_t value) { return Ascii(std::to_string(value)); }
std::u16string ScriptValue(std::uint32_t value) { return Ascii(std::to_string(value)); }
std::u16string ScriptValue(bool value) { return value ? u"true" : u"false"; }

std::u16string ScriptValue(double value) {
  // to_chars would write nan or inf, which the page would read as unknown names, so these cases
  // use the script spellings.
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  char buf[32];
  // Writes the shortest text that reads back as the same double.
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return Ascii(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

std::u16string ScriptValue(std::u16string_view text) {
  std::u16string out = u"\"";
  EscapeWide(out, text);
  out += u'"';
  return out;
}

// Each item is followed by a comma, so ["a","b",] still has two elements; an empty list gives [].
std::u16string ScriptValue(const std::vector<std::u16string>& list) {
  std::u16string out = u"[";
  for (const std::u16string& item : list) {
    out += u'"';
    EscapeWide(out, item);
    out += u"\",";
  }
  out += u']';
  return out;
}

// Keys come out in the map's sorted order, and each pair is followed by a comma, which an object
// literal accepts.
std::u16string ScriptValue(const std::map<std::string, std::uint32_t>& map) {
  std::u16string out = u"{";
  for (const auto& [name, number] : map) {
    out += u'"';
    out += Ascii(name);
    out += u"\":";
    out += Ascii(std::to_string(number));
    out += u',';
  }
  out += u'}';
  return out;
}

std::u16string ScriptValue(const RawScript& raw) { return raw.text; }

// Rethrowing lets the catch clauses sort the failure by type. Both system_error kinds come before
// std::exception because they derive from it; in the other order they would lose their category
// and value.
std::u16string ErrorText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return SystemErrorText(e.what(), e.code().category().name(), e.code().value());
  } catch (const std::system_error& e) {
    return SystemErrorText(e.what(), e.code().category().name(), e.code().value());
  } catch (const std::exception& e) {
    std::u16string out = u"\"";
    EscapeNarrow(out, e.what());
    out += u'"';
    return out;
  } catch (...) {
    return u"\"UNKNOWN_ERROR\"";
  }
}

std::u16string ErrorCodeText(std::string_view category, int value) {
  // A zero code means success and reaches the page as undefined; category "system" with value 2
  // gives 'n/a:system:2'.
  if (value == 0) return u"undefined";
  std::u16string out = u"'n/a:";
  EscapeNarrow(out, category);
  out += u':';
  out += Ascii(std::to_string(value));
  out += u'\'';
  return out;
}

std::u16string ErrorCodeText(const std::error_code& code) {
  return ErrorCodeText(code.category().name(), code.value());
}

std::u16string ErrorCodeText(const boost::system::error_code& code) {
  return ErrorCodeText(code.category().name(), code.value());
}

// Arguments are pasted unchanged, so the path a.b with the arguments 1 and "x" gives a.b(1,"x").
std::u16string ScriptCall(std::u16string_view path, const std::vector<std::u16string>& args) {
  std::u16string out(path);
  out += u'(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += u',';
    out += args[i];
  }
  out += u')';
  return out;
}

std::u16string Widen(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toStdU16String();
}

std::string Narrow(std::u16string_view utf16) {
  return QString::fromRawData(reinterpret_cast<const QChar*>(utf16.data()),
                              static_cast<qsizetype>(utf16.size()))
      .toUtf8()
      .toStdString();
}

}  // namespace bridge

namespace bridge::detail {

// A high surrogate (D800 to DBFF) followed directly by a low one (DC00 to DFFF) is skipped as a
// pair, and any other unit in D800 to DFFF throws. For example, D83D DE00 passes, but DE00 alone
// or D83D at the end throws.
void RequireWellFormed(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    throw std::invalid_argument("text with an unpaired surrogate");
  }
}

}  // namespace bridge::detail
