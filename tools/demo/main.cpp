// The demo game client "Ember Hollow/system/kelm.exe": a window that shows the version it
// belongs to and the arguments it was started with. Closing the window ends it; with
// KELM_DEMO_EXIT_AFTER_MS set it also ends by itself after that many milliseconds.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

// The installed version ("Ember Hollow/version.txt", written by the launcher), else the
// version the release was made as ("Ember Hollow/data/release.txt").
QString Version() {
  const QDir game(QCoreApplication::applicationDirPath() + "/..");
  for (const char* name : {"version.txt", "data/release.txt"}) {
    QFile file(game.filePath(name));
    if (file.open(QIODevice::ReadOnly)) {
      const QString text = QString::fromUtf8(file.readAll()).remove('\r').remove('\n').trimmed();
      if (!text.isEmpty()) return text;
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString version = Version();
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  std::printf("Ember Hollow %s started with [%s]\n", version.toUtf8().constData(),
              arguments.join(' ').toUtf8().constData());
  std::fflush(stdout);

  QWidget window;
  window.setWindowTitle("Ember Hollow " + version);
  auto* layout = new QVBoxLayout(&window);
  auto* title = new QLabel("<h1>Ember Hollow</h1>");
  auto* version_label = new QLabel("Version: " + version);
  auto* arguments_label =
      new QLabel("Arguments: " + (arguments.isEmpty() ? "(none)" : arguments.join(' ')));
  arguments_label->setTextFormat(Qt::PlainText);
  version_label->setTextFormat(Qt::PlainText);
  for (QLabel* label : {title, version_label, arguments_label}) layout->addWidget(label);
  window.resize(480, 200);
  window.show();

  bool ok = false;
  const int exit_after = qEnvironmentVariableIntValue("KELM_DEMO_EXIT_AFTER_MS", &ok);
  if (ok && exit_after >= 0) QTimer::singleShot(exit_after, &app, &QApplication::quit);
  return app.exec();
}
