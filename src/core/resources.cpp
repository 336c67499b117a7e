#include "core/resources.h"

#include "core/resource_table.h"

namespace core {
namespace {

// Only a to z are folded; every other unit, non-ASCII letters included, passes unchanged.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

// Walks the stored name up to its NUL. A wanted name that ends first, or goes on longer, fails, so
// "Error.html" matches a stored "ERROR.HTML" but "error.htm" does not.
bool SameName(std::u16string_view wanted, const char* stored) {
  std::size_t i = 0;
  for (; stored[i] != '\0'; ++i) {
    if (i == wanted.size()) return false;
    if (AsciiUpper(wanted[i]) != AsciiUpper(static_cast<unsigned char>(stored[i]))) return false;
  }
  return i == wanted.size();
}

template <typename String, typename View>
void ReplaceAllIn(String& text, View from, View to) {
  if (from.empty()) return;
  // The next search starts behind the inserted text, so a `to` holding `from` is not replaced
  // again: replacing "a" by "aa" in "aa" gives "aaaa".
  for (std::size_t pos = text.find(from); pos != String::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  ReplaceAllIn(text, from, to);
}

void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  ReplaceAllIn(text, from, to);
}

std::optional<std::string_view> FindResource(std::u16string_view name) {
  for (const detail::RawResource* r = detail::kRawResources; r->name != nullptr; ++r) {
    if (SameName(name, r->name)) {
      return std::string_view(reinterpret_cast<const char*>(r->begin),
                              static_cast<std::size_t>(r->end - r->begin));
    }
  }
  return std::nullopt;
}

std::u16string ResourceNameFromUrl(std::u16string_view url) {
  std::u16string name(url);
  ReplaceAll(name, u"launcher://", u"");
  ReplaceAll(name, u"/", u"__");
  return name;
}

std::string ResourceToString(std::u16string_view url) {
  const std::u16string name = ResourceNameFromUrl(url);
  if (auto bytes = FindResource(name)) return std::string(*bytes);
  std::string text = "Resource not found: ";
  for (char16_t unit : name) text.push_back(static_cast<char>(unit));
  return text;
}

std::string ResourceToString(std::string_view ascii_url) {
  std::u16string wide;
  // Each byte is widened as unsigned, so bytes above 0x7F become units 0x80 to 0xFF rather than
  // negative values.
  for (char c : ascii_url) wide.push_back(static_cast<unsigned char>(c));
  return ResourceToString(wide);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FillErrorPage(std::string page, std::string_view url, std::string_view error,
                          int code) {
  ReplaceAll(page, "{url}", HtmlEscape(url));
  ReplaceAll(page, "{error}", HtmlEscape(error));
  ReplaceAll(page, "{code}", std::to_string(code));
  return page;
}

}  // namespace core
