#include "bridge/page_browser.h"

#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/quitting.h"

namespace bridge {

ChannelEndpoint::ChannelEndpoint(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

void ChannelEndpoint::api(const QString& token, const QJsonArray& message) {
  if (handler_) handler_(token, message);
}

PageBrowser::PageBrowser(QWebEnginePage* page, const std::string& injected,
                         ChannelEndpoint::Handler on_message)
    : page_(page) {
  channel_ = new QWebChannel(page);
  endpoint_ = new ChannelEndpoint(std::move(on_message), page);
  channel_->registerObject(QStringLiteral("kelm"), endpoint_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("launcher"));
  script.setSourceCode(QString::fromStdString(injected));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  page->scripts().insert(script);
}

PageBrowser::~PageBrowser() {
  if (!page_) return;
  // Calls that arrive from now on find nobody.
  page_->setWebChannel(nullptr);
  delete endpoint_;
  delete channel_;
}

QUrl PageBrowser::Url() const { return page_ ? page_->url() : QUrl(); }

void PageBrowser::ExecuteScript(std::u16string script) {
  if (g_quitting) return;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(script));
    schedule = !flush_scheduled_;
    flush_scheduled_ = true;
  }
  if (!schedule || !page_) return;
  // On the UI thread nothing waits behind this turn of the event loop: run at once.
  if (QThread::currentThread() == page_->thread()) {
    Flush();
    return;
  }
  QMetaObject::invokeMethod(
      page_.data(),
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Flush();
      },
      Qt::QueuedConnection);
}

void PageBrowser::Flush() {
  std::vector<std::u16string> scripts;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(pending_);
    flush_scheduled_ = false;
  }
  if (g_quitting || !page_ || scripts.empty()) return;
  // Each script keeps its own failure to itself, as if it had run alone; the error still reaches
  // the console.
  QString batch;
  for (const std::u16string& s : scripts) {
    batch += QStringLiteral("try {\n");
    batch += QString::fromStdU16String(s);
    batch += QStringLiteral("\n} catch (e) { setTimeout(function() { throw e; }); }\n");
  }
  page_->runJavaScript(batch);
}

}  // namespace bridge
