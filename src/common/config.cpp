#include "common/config.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>

#include "core/paths.h"
#include "core/signing.h"

namespace common {
namespace {

// One key of kelm.ini ("section/key"), or `fallback` when the file, section or key is missing.
QVariant ReadConfig(const char* key, const QVariant& fallback) {
  const QSettings ini(ConfigFilePath(), QSettings::IniFormat);
  return ini.value(QLatin1String(key), fallback);
}

}  // namespace

QString ConfigFilePath() { return QString::fromStdString(core::ExecutableDirectory()) + "/kelm.ini"; }

QString DataDirectory() { return QString::fromStdString(core::ExecutableDirectory()) + "/data"; }

core::CommandLine GlobalCommandLine() {
  std::vector<std::string> args;
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
  return core::CommandLine(std::move(args));
}

QString LoadStartUrl() {
  return ReadConfig("url/start", QString::fromLatin1(kDefaultStartUrl)).toString();
}

QString LoadGameRoot() {
  return ReadConfig("misc/root", QString::fromLatin1(kDefaultGameRoot)).toString();
}

QString LoadClientRunner() {
  // A value with commas reaches us as a list.
  const QVariant value = ReadConfig("misc/runner", QString());
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(", ");
  return value.toString();
}

std::vector<std::string> LoadTrustedKeys() {
  // Comma- or blank-separated; QSettings hands a value with commas over as a list.
  const QVariant value = ReadConfig("trust/keys", QString());
  const QStringList items = value.typeId() == QMetaType::QStringList ? value.toStringList()
                                                                     : QStringList{value.toString()};
  std::vector<std::string> keys;
  for (const QString& item : items) {
    for (const QString& text : item.split(QRegularExpression("[\\s,]+"), Qt::SkipEmptyParts)) {
      std::string key;
      // A malformed entry stays in the list as text that matches no key: a typo in the studio's
      // key must not turn the check off.
      keys.push_back(core::FromBase64(text.toStdString(), key) ? key : text.toStdString());
    }
  }
  return keys;
}

QString LoadPortalUrl() {
  const QString url = ReadConfig("url/portal", QString()).toString();
  return url.isEmpty() ? QString::fromLatin1(kDefaultPortalUrl) : url;
}

QString StartUrl() {
  const QString url = QString::fromStdString(GlobalCommandLine().SwitchValue("url").value_or(""));
  return url.isEmpty() ? LoadStartUrl() : url;
}

}  // namespace common
