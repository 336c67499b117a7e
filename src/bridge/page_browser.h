#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/api_table.h"
#include "bridge/call_gate.h"
#include "bridge/completion.h"
#include "bridge/prelude.h"

class QWebChannel;
class QWebEnginePage;

namespace bridge {

// The object the channel script calls through the web channel.
class ChannelEndpoint final : public QObject {
  Q_OBJECT

 public:
  using Handler =
      std::function<void(const QString& token, const QString& document, const QJsonArray& calls)>;
  explicit ChannelEndpoint(Handler handler, QObject* parent = nullptr);

  // Page calls, each [name, call id, arguments...], in the order the document keyed `document`
  // made them, with the token of the channel script.
  Q_INVOKABLE void api(const QString& token, const QString& document, const QJsonArray& calls);

 private:
  Handler handler_;
};

// The main page as the bridge drives it. Every frame gets the prelude in its page world; trusted
// main frames also get the channel script, which alone holds the token, in a script world of its
// own. Calls pass the gate and go to the dispatcher; settlements and events come back as scripts.
//
// Scripts handed over from any thread run in the main frame in the order they arrived, each only
// in the document it is for: a script for a document that has since been replaced is dropped, and
// nothing at all goes to a page that may not call. On the UI thread a script goes out at once;
// those that other threads hand over while one trip to the UI thread is pending go together, so a
// burst of background settlements costs one trip to the renderer.
class PageBrowser final : public Browser, public std::enable_shared_from_this<PageBrowser> {
 public:
  // Offers a call to the components; false when none has a function of its name. UI thread.
  using Dispatcher = std::function<bool(CallContext& call)>;

  // `prelude` describes the components; pages at launcher: addresses and at `trusted_origin`
  // may call.
  PageBrowser(QWebEnginePage* page, const PreludeWriter& prelude, std::string trusted_origin,
              Dispatcher dispatch);
  ~PageBrowser() override;

  PageBrowser(const PageBrowser&) = delete;
  PageBrowser& operator=(const PageBrowser&) = delete;

  using Browser::ExecuteScript;
  void ExecuteScript(std::u16string script, const DocumentKey& document) override;
  // The same; `ran` is called on the UI thread once the page ran the script, or at once when it
  // was dropped.
  void ExecuteScript(std::u16string script, const DocumentKey& document, std::function<void()> ran);

  // Calls as the channel delivers them. UI thread.
  void OnMessage(const QString& token, const QString& document, const QJsonArray& calls);

 private:
  struct Script {
    DocumentKey document;
    std::u16string text;
    std::function<void()> ran;  // may be empty
  };

  void Flush();

  QPointer<QWebEnginePage> page_;  // UI thread
  const CallGate gate_;
  Dispatcher dispatch_;                  // UI thread
  QWebChannel* channel_ = nullptr;       // owned by the page
  ChannelEndpoint* endpoint_ = nullptr;  // owned by the channel's parent (the page)

  std::mutex mutex_;  // guards the three below: any thread hands scripts over
  std::vector<Script> pending_;
  bool flush_scheduled_ = false;
  DocumentKey current_document_;  // the trusted document that called last
};

// The script world of the channel script: page scripts never run in it.
inline constexpr unsigned kChannelWorld = 1;  // QWebEngineScript::ApplicationWorld

}  // namespace bridge
