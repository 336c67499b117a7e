// The reference for the start-up and footprint benchmarks: the least a Qt WebEngine program does
// to show a page in a 900 x 600 window. The lines "hide" and "show" on standard input hide and
// show the window, as a launcher hides its window in the tray.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char* argv[]) {
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(900, 600);
  view.load(QUrl(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("about:blank")));
  view.show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray line;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      input.setEnabled(false);  // no controller: the window stays as it is
      return;
    }
    line.append(buffer, got);
    for (qsizetype end = line.indexOf('\n'); end >= 0; end = line.indexOf('\n')) {
      const QByteArray command = line.left(end).trimmed();
      line.remove(0, end + 1);
      if (command == "hide") view.hide();
      if (command == "show") view.show();
    }
  });
  return app.exec();
}
