#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The bytes of the embedded file called `name`, compared without regard to ASCII letter case.
[[nodiscard]] std::optional<std::string_view> FindResource(std::u16string_view name);

// The resource name a launcher:// URL stands for: every "launcher://" removed, every "/" written
// as "__". Nothing else changes, so a query string stays part of the name.
[[nodiscard]] std::u16string ResourceNameFromUrl(std::u16string_view url);

// The bytes behind `url` (a bare name such as "error.html" works too), or the text
// "Resource not found: <name>" with each UTF-16 unit of the name narrowed to one byte.
[[nodiscard]] std::string ResourceToString(std::u16string_view url);
[[nodiscard]] std::string ResourceToString(std::string_view ascii_url);

// The error page template with its three slots filled, in this order: "{url}", "{error}",
// "{code}". Each pass works on the text the pass before left, so a "{code}" inside the URL is
// filled too. `url` and `error` come from outside and go in HTML-escaped.
[[nodiscard]] std::string FillErrorPage(std::string page, std::string_view url,
                                        std::string_view error, int code);

// Replaces every `from` by `to`, left to right; the search goes on behind each replacement.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);
void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to);

// `text` with &, <, >, " and ' written as HTML character references.
[[nodiscard]] std::string HtmlEscape(std::string_view text);

}  // namespace core
