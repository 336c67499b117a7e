// The support desk's requests: cookies, forms, list filters and CSV fields, and whole requests
// through the desk itself, with and without a session. Without one, nothing but the login page
// and the pages' own files may be served; every JSON answer must parse; a CSV field never
// starts a formula.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "portal/accounts.h"
#include "portal/studio.h"
#include "portal/studio_request.h"

namespace {

struct Desk {
  Desk() {
    char pattern[] = "/tmp/fuzz_studio_XXXXXX";
    dir = mkdtemp(pattern);
    portal::SetAccount(dir / "users", "fuzz", "fuzz-password");
    portal::StudioConfig config;
    config.users = dir / "users";
    config.database = (dir / "reports.sqlite").string();
    studio = std::make_unique<portal::Studio>(
        config, dir, [] { return std::make_shared<const publish::Manifest>(); },
        [](const std::string&) {});
    portal::StudioRequest login{"POST", "/studio/login/", "desk", "http://desk", "", "",
                                "name=fuzz&password=fuzz-password", "192.0.2.1", false};
    const auto answer = studio->Handle(login);
    for (const auto& [name, value] : answer.headers)
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    portal::StudioRequest session{"GET", "/studio/api/session/", "desk", "", cookie, "", "",
                                  "192.0.2.1", false};
    csrf = nlohmann::json::parse(studio->Handle(session).body).at("csrf");
  }
  std::filesystem::path dir;
  std::unique_ptr<portal::Studio> studio;
  std::string cookie, csrf;
};

// The next field of the input, up to a NUL byte.
std::string_view Next(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view field = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Desk desk;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // The parsers by themselves.
  const std::string_view first = input.substr(0, 256);
  if (const auto value = portal::CookieValue(input, "kelm_studio"))
    if (value->size() > input.size()) __builtin_trap();
  const std::string field = portal::CsvField(first);
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@'))
    __builtin_trap();
  if (field.size() > 1 && field[0] == '"' &&
      (field[1] == '=' || field[1] == '+' || field[1] == '-' || field[1] == '@'))
    __builtin_trap();
  if (const auto list = portal::ParseListRequest(portal::ParseQuery(first))) {
    if (list->page == 0) __builtin_trap();
    if (!list->filter.from.empty() && !portal::ValidDate(list->filter.from)) __builtin_trap();
  }
  (void)portal::SameOrigin(first, "desk", flags & 4);

  // Whole requests.
  static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  portal::StudioRequest request;
  request.method = kMethods[flags & 3];
  request.target = "/studio/" + std::string(Next(input));
  request.host = "desk";
  request.origin = std::string(Next(input));
  request.cookie = std::string(Next(input));
  request.body = std::string(Next(input));
  request.remote = "192.0.2." + std::to_string(flags >> 4);
  request.https = flags & 4;
  // Logging out would end the one session for every later input.
  const bool session = (flags & 8) && request.target.find("logout") == std::string::npos &&
                       request.target.find("%") == std::string::npos;
  if (session) {
    request.cookie += "; " + desk.cookie;
    request.body += "&csrf=" + desk.csrf;
  }
  const portal::StudioAnswer answer = desk.studio->Handle(request);
  if (answer.type.starts_with("application/json") &&
      nlohmann::json::parse(answer.body, nullptr, false).is_discarded())
    __builtin_trap();
  // Without a session only the login page and the pages' own files are served.
  if (!session && answer.status == 200 &&
      (answer.type.starts_with("application/json") || answer.type.starts_with("text/csv")))
    __builtin_trap();
  return 0;
}
