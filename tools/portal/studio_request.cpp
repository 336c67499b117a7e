/*
 * Pure parsing and formatting for the desk's requests. CookieValue finds the session token,
 * ParseListRequest checks list and export filters with ValidDate, CsvField escapes each exported
 * value, and SameOrigin compares the Origin header with the request's own scheme and host. None of
 * them keeps any state.
 */
#include "portal/studio_request.h"

namespace portal {

// Pairs are split at ';', blanks are trimmed and the first matching name wins; for `a=1;
// kelm_studio="xyz"` with name kelm_studio the result is xyz. A pair without '=' is skipped.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

bool ValidDate(std::string_view text) {
  // The length and dash checks come first, so every index read below lies inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p)
    for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  const int year = parts[0], month = parts[1], day = parts[2];
  // Four digits cap the year at 9999; the day is checked against its month, with February getting
  // 29 days only in leap years under the Gregorian rule.
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::optional<ListRequest> ParseListRequest(const Params& params) {
  ListRequest request;
  const auto take = [&](const char* key, std::string& out) {
    const auto it = params.find(key);
    if (it == params.end()) return true;
    // A key that is absent leaves its filter field empty; a key that is present but too long or
    // not UTF-8 rejects the whole request.
    if (it->second.size() > 256 || !ValidUtf8(it->second)) return false;
    out = it->second;
    return true;
  };
  ReportStore::Filter& f = request.filter;
  if (!take("number", f.tracking_number) || !take("text", f.text) ||
      !take("launcher", f.launcher) || !take("client", f.client) || !take("from", f.from) ||
      !take("to", f.to) || !take("state", f.state))
    return std::nullopt;
  if ((!f.from.empty() && !ValidDate(f.from)) || (!f.to.empty() && !ValidDate(f.to)) ||
      (!f.state.empty() && !ValidState(f.state)))
    return std::nullopt;
  if (const auto page = params.find("page"); page != params.end() && !page->second.empty()) {
    const std::string& text = page->second;
    // At most nine digits, so the value stays below 10^9 and cannot overflow; an empty page keeps
    // the default of 1.
    if (text.size() > 9) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number == 0) return std::nullopt;
    request.page = number;
  }
  return request;
}

std::string CsvField(std::string_view text) {
  std::string field;
  // The apostrophe is added before quoting, so "=a,b" becomes "'=a,b" wrapped in quotes, while
  // "-5" becomes '-5 with no quotes.
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                        text.front() == '@' || text.front() == '\t' || text.front() == '\r'))
    field += '\'';
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    // Quotes inside the field are doubled: say "hi" becomes "say ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

bool SameOrigin(std::string_view origin, std::string_view host, bool https) {
  if (host.empty()) return false;
  const std::string_view scheme = https ? "https://" : "http://";
  return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
         origin.substr(scheme.size()) == host;
}

}  // namespace portal
