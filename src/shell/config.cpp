/*
 * Works out the launcher's settings: files beside the executable, the command line without the
 * program name, and the start and portal URLs. The start URL comes from the "url" switch, then
 * from kelm.ini, then from the built-in default.
 */
#include "shell/config.h"

#include <QCoreApplication>
#include <QSettings>

#include "shell/paths.h"

namespace shell {

QString ConfigFilePath() { return QString::fromStdString(ExecutableDirectory()) + "/kelm.ini"; }

QString DataDirectory() { return QString::fromStdString(ExecutableDirectory()) + "/data"; }

CommandLine GlobalCommandLine() {
  std::vector<std::string> args;
  const QStringList all = QCoreApplication::arguments();
  // Starts at 1, so the program name is never taken as an argument.
  for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
  return CommandLine(std::move(args));
}

QStringList LauncherArguments() {
  QStringList args = QCoreApplication::arguments();
  // Keeps only what comes before the engine's own arguments. For example, ["kelm", "--x",
  // "--webEngineArgs", "--y"] finds index 2 and becomes ["kelm", "--x"]. The search starts at 1,
  // so the program name can never be cut.
  const qsizetype engine = args.indexOf(QStringLiteral("--webEngineArgs"), 1);
  if (engine > 0) args.resize(engine);
  return args;
}

QString LoadStartUrl() {
  const QSettings ini(ConfigFilePath(), QSettings::IniFormat);
  return ini.value("url/start", QString::fromLatin1(kDefaultStartUrl)).toString();
}

QString LoadPortalUrl() {
  const QSettings ini(ConfigFilePath(), QSettings::IniFormat);
  const QString url = ini.value("url/portal").toString();
  return url.isEmpty() ? QString::fromLatin1(kDefaultPortalUrl) : url;
}

QString StartUrl() {
  const QString url = QString::fromStdString(GlobalCommandLine().SwitchValue("url").value_or(""));
  return url.isEmpty() ? LoadStartUrl() : url;
}

}  // namespace shell
