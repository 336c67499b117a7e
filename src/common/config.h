#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "core/command_line.h"

namespace common {

// Where the portal server's root lives when neither the command line nor kelm.ini says.
inline constexpr char kDefaultStartUrl[] = "https://portal.kelm.games/";

// The portal server's origin when kelm.ini names none.
inline constexpr char kDefaultPortalUrl[] = "https://portal.kelm.games";

// The game root relative to the executable's directory when kelm.ini does not say.
inline constexpr char kDefaultGameRoot[] = "..";

// "kelm.ini" beside the executable: every key of it is read here, through one function each.
[[nodiscard]] QString ConfigFilePath();

// "data" beside the executable: the engine's cache, cookies and log.
[[nodiscard]] QString DataDirectory();

// The switches of this process as the engine sees them (the arguments after the program).
[[nodiscard]] core::CommandLine GlobalCommandLine();

// [url] start of kelm.ini, or the portal root when the file, section or key is missing.
[[nodiscard]] QString LoadStartUrl();

// [url] portal of kelm.ini: the origin the launcher page sends its requests to.
[[nodiscard]] QString LoadPortalUrl();

// [misc] root of kelm.ini: the game root relative to the executable's directory, or "..".
[[nodiscard]] QString LoadGameRoot();

// [misc] runner of kelm.ini: the program (and its first arguments) that starts clients Linux
// cannot run by itself; empty when there is none.
[[nodiscard]] QString LoadClientRunner();

// [trust] keys of kelm.ini: the raw public keys whose signatures releases need; empty when
// none are set (development).
[[nodiscard]] std::vector<std::string> LoadTrustedKeys();

// The page the main browser opens: the "url" switch, or kelm.ini when it is missing or empty.
[[nodiscard]] QString StartUrl();

}  // namespace common
