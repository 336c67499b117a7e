#pragma once

// What the support desk reads from its requests (cookies, forms, list filters) and how it
// writes CSV: pure functions, so that fuzzing and the tests reach exactly what the server runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "portal/answers.h"
#include "portal/report_store.h"

namespace portal {

// The value of the cookie `name` in a Cookie header; nothing when it is not there.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// A list request's filter and page. Unknown keys are ignored; a date that is not a real
// "YYYY-MM-DD", a state not among kStates, a page number that is not one, or a text longer
// than 256 bytes makes the whole filter invalid (nothing).
struct ListRequest {
  ReportStore::Filter filter;
  std::uint64_t page = 1;  // from 1
};
std::optional<ListRequest> ParseListRequest(const Params& params);

// Whether `text` is a calendar date "YYYY-MM-DD" (years 1970 to 9999).
bool ValidDate(std::string_view text);

// One CSV field: quoted when it holds a separator, quote or line break, and with a leading
// apostrophe when it starts with = + - @ (or a tab or carriage return), which spreadsheet
// programs would otherwise run as a formula.
std::string CsvField(std::string_view text);

// Whether a state-changing request comes from the desk's own pages: its Origin is the
// scheme ("http" or "https") and Host of the request itself.
bool SameOrigin(std::string_view origin, std::string_view host, bool https);

}  // namespace portal
