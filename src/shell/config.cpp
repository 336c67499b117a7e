#include "shell/config.h"

#include <QSettings>

#include "shell/paths.h"

namespace shell {

QString ConfigFilePath() { return QString::fromStdString(ExecutableDirectory()) + "/kelm.ini"; }

QString DataDirectory() { return QString::fromStdString(ExecutableDirectory()) + "/data"; }

QString LoadStartUrl() {
  const QSettings ini(ConfigFilePath(), QSettings::IniFormat);
  return ini.value("url/start", QString::fromLatin1(kDefaultStartUrl)).toString();
}

}  // namespace shell
