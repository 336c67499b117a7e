#include "api/browser_api_impl.h"

#include <unistd.h>

#include <random>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QUrl>
#include <QWebEnginePage>

#include "api/test_api_impl.h"
#include "api/window_api_impl.h"
#include "torrent/torrents_api_impl.h"
#include "bridge/bg_thread.h"
#include "bridge/page_browser.h"
#include "bridge/prelude.h"
#include "shell/command_line.h"
#include "shell/config.h"
#include "shell/globals.h"
#include "shell/paths.h"
#include "window/main_window.h"

namespace api {
namespace {

constexpr char kChannelScript[] = ":/qtwebchannel/qwebchannel.js";

bridge::PreludeWriter WritePrelude() {
  bridge::PreludeWriter writer;
  // The same order as the components in OnBrowserCreated.
  writer.Component<BrowserAPI_Impl>();
  writer.Component<torrent::TorrentsAPI_Impl>();
  writer.Component<WindowAPI_Impl>();
  writer.Component<TestAPI_Impl>();
  return writer;
}

std::string ChannelSource() {
  QFile file(QString::fromLatin1(kChannelScript));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

shell::CommandLine CommandLine() {
  const QStringList args = shell::LauncherArguments();
  std::vector<std::string> rest;
  for (qsizetype i = 1; i < args.size(); ++i) rest.push_back(args[i].toStdString());
  return shell::CommandLine(std::move(rest));
}

// The start URL as the browser host picks it: the "url" switch, else kelm.ini.
std::string StartUrl() {
  const std::string url = CommandLine().SwitchValue("url").value_or("");
  return url.empty() ? shell::LoadStartUrl().toStdString() : url;
}

QString NewToken() {
  std::random_device random;
  QString token;
  for (int i = 0; i < 4; ++i) token += QString::number(random(), 16).rightJustified(8, u'0');
  return token;
}

bridge::Arg ToArg(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Bool:
      return v.toBool();
    case QJsonValue::Double:
      return v.toDouble();
    case QJsonValue::String:
      return v.toString().toStdU16String();
    case QJsonValue::Array: {
      std::vector<std::u16string> list;
      for (const QJsonValue& item : v.toArray()) list.push_back(item.toString().toStdU16String());
      return list;
    }
    default:
      return std::monostate{};
  }
}

const bridge::PreludeWriter& Writer() {
  static const bridge::PreludeWriter writer = WritePrelude();
  return writer;
}

}  // namespace

const std::string& Prelude() {
  static const std::string prelude = Writer().Finish();
  return prelude;
}

std::string InjectedPrelude(std::string_view trusted_origin, std::string_view token,
                            std::string_view channel_source) {
  return bridge::InjectedPrelude(
      Prelude(),
      bridge::TransportScript(Writer().Signatures(), trusted_origin, token, channel_source));
}

std::string OriginOf(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https")) return {};
  std::string origin = scheme.toStdString() + "://" + url.host(QUrl::FullyEncoded).toStdString();
  const int port = url.port();
  if (port != -1 && !(scheme == "http" && port == 80) && !(scheme == "https" && port == 443)) {
    origin += ":" + std::to_string(port);
  }
  return origin;
}

std::span<const bridge::Entry<BrowserAPI_Impl>> BrowserAPI_Impl::Table() { return {}; }

BrowserAPI_Impl::BrowserAPI_Impl() = default;
BrowserAPI_Impl::~BrowserAPI_Impl() = default;

void BrowserAPI_Impl::OnBrowserCreated(QWebEnginePage* page) {
  trusted_origin_ = OriginOf(StartUrl());
  token_ = NewToken();
  const std::string injected =
      InjectedPrelude(trusted_origin_, token_.toStdString(), ChannelSource());
  main_browser_ = std::make_shared<bridge::PageBrowser>(
      page, injected,
      [this](const QString& token, const QJsonArray& message) { OnApiMessage(token, message); });

  bg_thread_owner_ = std::make_shared<bridge::BgThreadImpl>("bg_thread");

  const QSettings ini(shell::ConfigFilePath(), QSettings::IniFormat);
  root_dir_ = shell::ExecutableDirectory() + "/" +
              ini.value("misc/root", QStringLiteral("..")).toString().toStdString();
  if (chdir(root_dir_.c_str()) != 0) {
    // The game root may not exist yet; the page reports what fails later.
  }

  components_.clear();
  components_.push_back(std::static_pointer_cast<BrowserAPI_Impl>(shared_from_this()));
  components_.push_back(
      std::make_shared<torrent::TorrentsAPI_Impl>(root_dir_, CommandLine().HasSwitch("no-torrents")));
  components_.push_back(std::make_shared<WindowAPI_Impl>());
  components_.push_back(std::make_shared<TestAPI_Impl>());
  for (const auto& component : components_) {
    component->Init(main_browser_.get(), bg_thread_owner_.get());
  }
}

bool BrowserAPI_Impl::CallerTrusted() const {
  const QUrl url = main_browser_->Url();
  if (url.scheme() == QLatin1String("launcher")) return true;
  return !trusted_origin_.empty() && OriginOf(url.toString().toStdString()) == trusted_origin_;
}

void BrowserAPI_Impl::OnApiMessage(const QString& token, const QJsonArray& message) {
  // Anything without the token did not come through a trusted frame's api_call.
  if (!main_browser_ || token != token_ || message.size() < 2) return;
  bridge::CallContext call;
  call.name = message.at(0).toString().toStdString();
  call.completion = std::make_shared<bridge::CompletionCallback>(message.at(1).toInt(-1),
                                                                 main_browser_);
  // The page side refuses untrusted frames already; this catches a main frame that navigated
  // away between the call and its arrival.
  if (!CallerTrusted()) {
    call.completion->Fail(bridge::ScriptValue(u"The launcher API is refused to this page"));
    return;
  }
  for (qsizetype i = 2; i < message.size(); ++i) call.args.push_back(ToArg(message.at(i)));
  for (const auto& component : components_) {
    if (component->Dispatch(call)) return;
  }
  main_browser_->ExecuteScript(u"alert('unknown function')");
}

void BrowserAPI_Impl::Shutdown() {
  for (const auto& component : components_) component->Stop();
  if (bg_thread_owner_) bg_thread_owner_->StopAndJoin();
  bg_thread_owner_.reset();
  // The root is in its own list; dropping the list drops only that extra reference.
  components_.clear();
  // The tray menu's callback runs page script through the window component.
  if (g_main_window) g_main_window->notify_menu_callback = nullptr;
  main_browser_.reset();
}

}  // namespace api
