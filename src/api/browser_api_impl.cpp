#include "api/browser_api_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QUrl>
#include <QWebEnginePage>
#include <fstream>
#include <iterator>

#include "api/client_process.h"
#include "api/download_to_file.h"
#include "api/file_api_impl.h"
#include "api/fingerprint.h"
#include "api/test_api_impl.h"
#include "api/window_api_impl.h"
#include "bridge/bg_thread.h"
#include "bridge/page_browser.h"
#include "bridge/prelude.h"
#include "shell/command_line.h"
#include "shell/config.h"
#include "shell/game_root.h"
#include "shell/globals.h"
#include "shell/paths.h"
#include "shell/restart.h"
#include "patch/patcher_api_impl.h"
#include "torrent/torrents_api_impl.h"
#include "window/main_window.h"

namespace api {
namespace {

constexpr char kChannelScript[] = ":/qtwebchannel/qwebchannel.js";

// The components in their fixed order; OnBrowserCreated creates them in the same one.
bridge::PreludeWriter WritePrelude() {
  bridge::PreludeWriter writer;
  // The same order as the components in OnBrowserCreated.
  writer.Component<BrowserAPI_Impl>();           // 1: launcher itself, file.download_to, cli
  writer.Component<torrent::TorrentsAPI_Impl>();  // 2
  writer.Component<WindowAPI_Impl>();             // 3
  writer.Component<patch::PatcherAPI_Impl>();     // 4
  writer.Component<FileAPI_Impl>();  // 5
  writer.Component<TestAPI_Impl>();  // 6
  return writer;
}

// kelm.ini [misc] runner: the program (and its first arguments) that starts clients Linux
// cannot run by itself. A value with commas reaches us as a list.
QString ClientRunner() {
  const QSettings ini(shell::ConfigFilePath(), QSettings::IniFormat);
  const QVariant value = ini.value("misc/runner");
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(", ");
  return value.toString();
}

std::string ChannelSource() {
  QFile file(QString::fromLatin1(kChannelScript));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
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

std::span<const bridge::Entry<BrowserAPI_Impl>> BrowserAPI_Impl::Table() {
  using T = bridge::Rows<BrowserAPI_Impl>;
  using bridge::Kind;
  static const bridge::Entry<BrowserAPI_Impl> kTable[] = {
      T::Row<&BrowserAPI_Impl::DownloadTo>("file.download_to", "URL, fileName",
                                           "Download URL to file", Kind::sync),
      T::Row<&BrowserAPI_Impl::OsId>("os_id", "",
                                     "Returns promise of a string which is unique to OS",
                                     Kind::sync),
      T::Row<&BrowserAPI_Impl::Fingerprint>("fingerprint", "", "System fingerprint", Kind::sync),
      T::Row<&BrowserAPI_Impl::Restart>("restart", "", "Restarts launcher", Kind::noresult),
      T::Row<&BrowserAPI_Impl::RunClient>("run_client", "filePath, args",
                                          "Run file with given path and args", Kind::noresult),
      T::Row<&BrowserAPI_Impl::GetArguments>("cli.getArguments", "",
                                             "Returns an array of all arguments", Kind::sync),
  };
  return kTable;
}

BrowserAPI_Impl::BrowserAPI_Impl() = default;
BrowserAPI_Impl::~BrowserAPI_Impl() = default;

void BrowserAPI_Impl::OnBrowserCreated(QWebEnginePage* page) {
  trusted_origin_ = OriginOf(shell::StartUrl().toStdString());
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
  // 1: the root itself
  components_.push_back(std::static_pointer_cast<BrowserAPI_Impl>(shared_from_this()));
  components_.push_back(std::make_shared<torrent::TorrentsAPI_Impl>(  // 2
      root_dir_, shell::GlobalCommandLine().HasSwitch("no-torrents")));
  components_.push_back(std::make_shared<WindowAPI_Impl>());               // 3
  components_.push_back(std::make_shared<patch::PatcherAPI_Impl>(root_dir_));  // 4
  components_.push_back(std::make_shared<FileAPI_Impl>(root_dir_));  // 5
  components_.push_back(std::make_shared<TestAPI_Impl>());           // 6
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

void BrowserAPI_Impl::CancelPendingDownload() {
  if (!pending_download_) return;
  ExecuteScript(u"console.log('WARNING: canceling URL request')");
  // Its completion clears pending_download_ only while it still holds the cancelled request.
  const std::shared_ptr<DownloadToFile> cancelled = std::move(pending_download_);
  cancelled->Cancel();
}

void BrowserAPI_Impl::DownloadTo(const std::u16string& url, const std::u16string& file_name) {
  CancelPendingDownload();
  auto download = std::make_shared<DownloadToFile>();
  shell::ThrowIfFailed(download->Open(shell::GameRoot(root_dir_), bridge::Narrow(file_name)),
                       "file.open");
  std::shared_ptr<bridge::CompletionCallback> completion = TakeCompletion();
  if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
  pending_download_ = download;
  DownloadToFile* started = download.get();
  download->Start(*network_, QUrl(QString::fromStdU16String(url)),
                  [this, completion, started](const boost::system::error_code& code) {
                    if (completion) completion->FailWithCode(code);
                    if (pending_download_.get() == started) pending_download_.reset();
                  });
}

std::u16string BrowserAPI_Impl::OsId() {
  for (const auto& [name, value] : MachineFingerprint()) {
    if (name == "svsn") return bridge::Widen(std::to_string(value));
  }
  return u"0";
}

bridge::RawScript BrowserAPI_Impl::Fingerprint() {
  return bridge::RawScript{FingerprintScript(MachineFingerprint())};
}

void BrowserAPI_Impl::RunClient(const std::u16string& file_path, const std::u16string& args) {
  const shell::GameRoot root(root_dir_);
  const std::string name = bridge::Narrow(file_path);
  // The program is looked at through the one open the root rule made.
  shell::UniqueFd program;
  const shell::Outcome opened = root.Open(name, {}, O_RDONLY, 0, program);
  if (opened.refusal != shell::Refusal::none) shell::ThrowRefused("run_client");
  std::string path;
  shell::ThrowIfFailed(root.Resolve(name, {}, path), "run_client");
  const bool native = !program.valid() || ClientProcess::IsNativeProgram(program.get());
  const std::vector<std::string> argv = ClientProcess::Command(
      path, QString::fromStdU16String(args), native ? QString() : ClientRunner(), native);
  // A native ELF program is started from the descriptor the check opened, so the file checked
  // is the file that runs. Scripts and runners open the program by its name themselves.
  const bool from_descriptor = native && program.valid() && ClientProcess::IsElf(program.get());
  clients_.push_back(std::make_unique<ClientProcess>(
      argv, /*search_path=*/!native,
      [this](ClientProcess* ended) {
        ExecuteScript(u"launcher.on_exit_client()");
        std::erase_if(clients_, [ended](const auto& c) { return c.get() == ended; });
      },
      from_descriptor ? program.get() : -1));
}

std::vector<std::u16string> BrowserAPI_Impl::GetArguments() {
  // The arguments exactly as the launcher was started with them, before Qt took its own out.
  std::vector<std::u16string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(bridge::Widen(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  if (args.empty()) {
    for (const QString& arg : QCoreApplication::arguments()) args.push_back(arg.toStdU16String());
  }
  return args;
}

void BrowserAPI_Impl::Restart() {
  shell::RequestRestart();
  // The normal shutdown follows; the same command line starts again at its very end.
  if (g_main_window) g_main_window->Close();
}

void BrowserAPI_Impl::Shutdown() {
  CancelPendingDownload();
  network_.reset();
  for (const auto& component : components_) component->Stop();
  if (bg_thread_owner_) bg_thread_owner_->StopAndJoin();
  bg_thread_owner_.reset();
  // The root is in its own list; dropping the list drops only that extra reference.
  components_.clear();
  // The tray menu's callback runs page script through the window component.
  if (g_main_window) g_main_window->notify_menu_callback = nullptr;
  // The clients run on; only their watchers go.
  clients_.clear();
  main_browser_.reset();
}

}  // namespace api
