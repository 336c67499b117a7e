#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <libtorrent/session.hpp>

namespace torrent {

enum class SettingKind { kInt, kBool, kFloat };

// How a value given by name is converted, or nothing for a name the page cannot set.
[[nodiscard]] std::optional<SettingKind> FindSetting(std::string_view name);

// Every name the page has known, the ones no longer accepted included.
[[nodiscard]] std::vector<std::string_view> AllSettingNames();

// Sets one engine setting by its name (exact, case-sensitive). Integers are truncated toward
// zero, booleans are true unless zero, floats are rounded to single precision. An unknown name,
// or one the engine no longer has, throws std::invalid_argument("name") and changes nothing.
void apply_setting(lt::session& session, std::string_view name, double value);

}  // namespace torrent
