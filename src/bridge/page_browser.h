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

#include "bridge/completion.h"

class QWebChannel;
class QWebEnginePage;

namespace bridge {

// The object the page's transport calls through the web channel.
class ChannelEndpoint final : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QString& token, const QJsonArray& message)>;
  explicit ChannelEndpoint(Handler handler, QObject* parent = nullptr);

  // One page call: [name, call id, arguments...], with the token of the frame's transport.
  Q_INVOKABLE void api(const QString& token, const QJsonArray& message);

 private:
  Handler handler_;
};

// The main page as the bridge drives it: the prelude injected into every frame, the call channel,
// and script delivery. Scripts handed over from any thread run in the main frame in the order
// they arrived. On the UI thread a script goes out at once; those that other threads hand over
// while one trip to the UI thread is pending go together, so a burst of background settlements
// costs one trip to the renderer.
class PageBrowser final : public Browser, public std::enable_shared_from_this<PageBrowser> {
 public:
  // `injected` is the prelude with its transport; `on_message` receives every page call on the UI
  // thread.
  PageBrowser(QWebEnginePage* page, const std::string& injected, ChannelEndpoint::Handler on_message);
  ~PageBrowser() override;

  PageBrowser(const PageBrowser&) = delete;
  PageBrowser& operator=(const PageBrowser&) = delete;

  void ExecuteScript(std::u16string script) override;

  // The page's current URL, for the check of who may call.
  [[nodiscard]] QUrl Url() const;

 private:
  void Flush();

  QPointer<QWebEnginePage> page_;  // UI thread
  QWebChannel* channel_ = nullptr;  // owned by the page
  ChannelEndpoint* endpoint_ = nullptr;  // owned by the channel's parent (the page)

  std::mutex mutex_;  // guards the two below: any thread hands scripts over
  std::vector<std::u16string> pending_;
  bool flush_scheduled_ = false;
};

}  // namespace bridge
