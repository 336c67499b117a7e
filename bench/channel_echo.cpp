// Baseline for the bridge benchmark: a bare QWebChannel echo in the same engine, measured by the
// same page loop as the launcher's launcher.test.echo_async. Prints the page's JSON result.
// With --settle-by-script the echo comes back as a script run in the page (the way the launcher
// settles calls, so that they keep their order with its events) instead of the channel's reply.
//   channel_echo LOOP [--settle-by-script]
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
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
  Q_INVOKABLE void echoByScript(int id, const QString& text) {
    // The shape of the launcher's settlement scripts: a document check, then the call in a try.
    page_->runJavaScript(QStringLiteral("if (typeof documentKey === 'string' && documentKey === 'k') "
                                        "{ try {\nsettle(%1, %2)\n} catch (e) { setTimeout(function() "
                                        "{ throw e; }); }\n}")
                             .arg(id)
                             .arg(QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(
                                                        QJsonDocument::Compact))
                                      .mid(1)
                                      .chopped(1)));
  }
  void setPage(QWebEnginePage* page) { page_ = page; }

 private:
  QWebEnginePage* page_ = nullptr;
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
  const bool by_script = argc > 2 && QByteArray(argv[2]) == "--settle-by-script";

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
  echo.setPage(&page);

  QWebEngineScript script;
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + QStringLiteral(R"(
    new QWebChannel(qt.webChannelTransport, function (ch) {
      var pending = {}, nextId = 0;
      // Globals, where the echo's scripts find them.
      window.documentKey = 'k';
      window.settle = function (id, result) { var f = pending[id]; delete pending[id]; f(result); };
      var echoAsync = BY_SCRIPT ? function (text) {
        return new Promise(function (resolve) {
          var id = nextId++;
          pending[id] = resolve;
          ch.objects.echo.echoByScript(id, text);
        });
      } : function (text) {
        return new Promise(function (resolve) { ch.objects.echo.echo(text, resolve); });
      };
      (LOOP)(echoAsync).then(function (r) { console.log('RESULT ' + JSON.stringify(r)); });
    });
  )").replace(QStringLiteral("LOOP"), loop)
                           .replace(QStringLiteral("BY_SCRIPT"),
                                    by_script ? QStringLiteral("true") : QStringLiteral("false")));
  page.scripts().insert(script);
  page.setHtml(QStringLiteral("<html><body>echo</body></html>"));
  view.resize(400, 300);
  view.show();
  const int code = app.exec();
  view.setPage(nullptr);
  return code;
}

#include "channel_echo.moc"
