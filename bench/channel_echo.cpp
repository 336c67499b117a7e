// Baseline for the bridge benchmark: a bare QWebChannel echo in the same engine, measured by the
// same page loop as the launcher's launcher.test.echo_async. Prints the page's JSON result.
#include <QApplication>
#include <QFile>
#include <QTextStream>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <unistd.h>

#include <cstdio>

class Echo : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString echo(const QString& text) { return text; }
};

class Page : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                const QString&) override {
    if (!message.startsWith(QLatin1String("RESULT "))) return;
    QTextStream(stdout) << message.mid(7) << Qt::endl;
    // Measured and printed: the engine's teardown is not part of the benchmark.
    std::fflush(stdout);
    _exit(0);
  }
};

int main(int argc, char* argv[]) {
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  const QString loop = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  channel_js.open(QIODevice::ReadOnly);
  // Declared before the page, which must go first.
  QWebChannel channel;
  Echo echo;
  channel.registerObject(QStringLiteral("echo"), &echo);
  QWebEngineView view;
  Page page(QWebEngineProfile::defaultProfile(), &view);
  view.setPage(&page);
  page.setWebChannel(&channel);

  QWebEngineScript script;
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + QStringLiteral(R"(
    new QWebChannel(qt.webChannelTransport, function (ch) {
      var echoAsync = function (text) {
        return new Promise(function (resolve) { ch.objects.echo.echo(text, resolve); });
      };
      (LOOP)(echoAsync).then(function (r) { console.log('RESULT ' + JSON.stringify(r)); });
    });
  )").replace(QStringLiteral("LOOP"), loop));
  page.scripts().insert(script);
  page.setHtml(QStringLiteral("<html><body>echo</body></html>"));
  view.resize(400, 300);
  view.show();
  const int code = app.exec();
  view.setPage(nullptr);
  return code;
}

#include "channel_echo.moc"
