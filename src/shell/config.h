#pragma once

#include <QString>

namespace shell {

// Where the portal server's root lives when neither the command line nor kelm.ini says.
inline constexpr char kDefaultStartUrl[] = "https://portal.kelm.games/";

// "kelm.ini" beside the executable.
[[nodiscard]] QString ConfigFilePath();

// "data" beside the executable: the engine's cache, cookies and log.
[[nodiscard]] QString DataDirectory();

// [url] start of kelm.ini, or the portal root when the file, section or key is missing.
[[nodiscard]] QString LoadStartUrl();

}  // namespace shell
