#include "bridge/page_browser.h"

#include <QFile>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "common/ui_thread.h"
#include "core/quitting.h"

namespace bridge {
namespace {

constexpr char kChannelLibrary[] = ":/qtwebchannel/qwebchannel.js";

std::string ChannelLibrary() {
  QFile file(QString::fromLatin1(kChannelLibrary));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

void InsertScript(QWebEnginePage* page, const char* name, const std::string& source,
                  quint32 world) {
  QWebEngineScript script;
  script.setName(QString::fromLatin1(name));
  script.setSourceCode(QString::fromStdString(source));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(world);
  script.setRunsOnSubFrames(true);
  page->scripts().insert(script);
}

}  // namespace

ChannelEndpoint::ChannelEndpoint(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

void ChannelEndpoint::api(const QString& token, const QString& document, const QJsonArray& calls) {
  if (handler_) handler_(token, document, calls);
}

PageBrowser::PageBrowser(QWebEnginePage* page, const PreludeWriter& prelude,
                         std::string trusted_origin, Dispatcher dispatch)
    : page_(page), gate_(std::move(trusted_origin), NewToken()), dispatch_(std::move(dispatch)) {
  channel_ = new QWebChannel(page);
  endpoint_ =
      new ChannelEndpoint([this](const QString& token, const QString& document,
                                 const QJsonArray& calls) { OnMessage(token, document, calls); },
                          page);
  channel_->registerObject(QStringLiteral("kelm"), endpoint_);
  page->setWebChannel(channel_, kChannelWorld);

  // The channel script first: the prelude's transport finds it listening.
  InsertScript(page, "launcher-channel",
               ChannelScript(gate_.trusted_origin(), gate_.token(), ChannelLibrary()),
               kChannelWorld);
  InsertScript(page, "launcher",
               InjectedPrelude(prelude.Finish(), PageTransportScript(prelude.Signatures())),
               QWebEngineScript::MainWorld);
}

PageBrowser::~PageBrowser() {
  if (!page_) return;
  // Calls that arrive from now on find nobody.
  page_->setWebChannel(nullptr);
  delete endpoint_;
  delete channel_;
}

void PageBrowser::OnMessage(const QString& token, const QString& document,
                            const QJsonArray& calls) {
  common::AssertUiThread();
  if (!page_ || g_quitting || !gate_.AdmitDocument(token, page_->url(), document)) return;
  {
    // Every trusted document speaks once its channel is up, calls or not: from then on, what
    // was meant for the one before it is dropped.
    std::lock_guard lock(mutex_);
    current_document_ = document.toStdString();
  }
  for (const QJsonValue& message : calls) {
    // A call may have closed the page or ended the program.
    if (!page_ || g_quitting) return;
    std::optional<AdmittedCall> admitted =
        gate_.Admit(token, page_->url(), document, message.toArray());
    if (!admitted) return;
    CallContext call;
    call.name = std::move(admitted->name);
    call.args = std::move(admitted->args);
    call.completion = std::make_shared<CompletionCallback>(admitted->call_id, shared_from_this(),
                                                           admitted->document);
    if (!dispatch_ || !dispatch_(call)) {
      ExecuteScript(u"alert('unknown function')", admitted->document);
    }
  }
}

void PageBrowser::ExecuteScript(std::u16string script, const DocumentKey& document) {
  ExecuteScript(std::move(script), document, nullptr);
}

void PageBrowser::ExecuteScript(std::u16string script, const DocumentKey& document,
                                std::function<void()> ran) {
  if (g_quitting) return;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(
        {document.empty() ? current_document_ : document, std::move(script), std::move(ran)});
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
  common::AssertUiThread();
  std::vector<Script> scripts;
  DocumentKey current;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(pending_);
    flush_scheduled_ = false;
    current = current_document_;
  }
  if (g_quitting || !page_ || scripts.empty()) return;
  std::vector<std::function<void()>> sent_ran;
  std::vector<std::function<void()>> dropped_ran;
  // Results and events are for the launcher's own pages only.
  const bool trusted = gate_.Trusted(page_->url());
  // Each script keeps its own failure to itself, as if it had run alone; the error still reaches
  // the console. A document's scripts run only if that document is still the one in the frame:
  // a page that came after it never sees them, even one that replaced it after this was sent.
  QString batch;
  for (std::size_t i = 0; i < scripts.size();) {
    const DocumentKey& document = scripts[i].document;
    std::size_t end = i;
    while (end < scripts.size() && scripts[end].document == document) ++end;
    const bool send =
        trusted && (document.empty() || document == kAnyDocument || document == current);
    for (std::size_t k = i; k < end; ++k) {
      if (scripts[k].ran) (send ? sent_ran : dropped_ran).push_back(std::move(scripts[k].ran));
    }
    if (send) {
      if (!document.empty() && document != kAnyDocument) {
        batch += QString::fromStdU16String(DocumentGuard(document));
        batch += QStringLiteral(" {\n");
      }
      for (; i < end; ++i) {
        batch += QStringLiteral("try {\n");
        batch += QString::fromStdU16String(scripts[i].text);
        batch += QStringLiteral("\n} catch (e) { setTimeout(function() { throw e; }); }\n");
      }
      if (!document.empty() && document != kAnyDocument) batch += QStringLiteral("}\n");
    }
    i = end;
  }
  if (!batch.isEmpty()) {
    if (sent_ran.empty()) {
      page_->runJavaScript(batch);
    } else {
      page_->runJavaScript(batch, [ran = std::move(sent_ran)](const QVariant&) {
        for (const auto& f : ran) f();
      });
    }
  }
  for (const auto& f : dropped_ran) f();
}

}  // namespace bridge
