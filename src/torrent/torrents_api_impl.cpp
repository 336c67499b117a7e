/*
 * Exposes the launcher.torrent script API: Table maps each script name to a handler on this class,
 * and kFragment adds the on_alert callback and the deprecated add helper on top of those handlers.
 * Init must run before any session starts, because it creates the AlertReporter that SessionStart
 * hooks each new client to and that SessionStop and Stop hand their deliver function to. Handlers
 * run on the background thread and reach the client through slot_, which both the session calls
 * and Stop on the UI thread use. Nearly every handler goes through RequireClient, so it fails
 * while no session exists; GetStatus instead answers with an empty object.
 */
#include "torrent/torrents_api_impl.h"

#include <cassert>

#include <stdexcept>

#include "core/thread_check.h"
#include "torrent/client_impl.h"

namespace torrent {

using bridge::Kind;

const std::string_view TorrentsAPI_Impl::kFragment =
    "\n"
    "    // --- torrents ---\n"
    "\n"
    "    launcher.torrent.on_alert = function(category, type, message, data) {\n"
    "        if (category & 1) {\n"
    "            console.error(message);\n"
    "        }\n"
    "    }\n"
    "    launcher.torrent.on_alert.proto = 'launcher.torrent.on_alert(category, type, message, data)';\n"
    "    launcher.torrent.on_alert.help = 'Callback. Will be called on torrent alerts.';\n"
    "\n"
    "    launcher.torrent.add = function(urlOrFile) {\n"
    "        return new Promise(function(fulfill, reject){\n"
    "            var intervalID;\n"
    "            var stop = function(error) {\n"
    "                window.clearInterval(intervalID);\n"
    "\n"
    "                launcher.torrent.session_stop();\n"
    "\n"
    "                if (error) {\n"
    "                    reject(error);\n"
    "                } else {\n"
    "                    fulfill();\n"
    "                }\n"
    "            }\n"
    "\n"
    "            launcher.torrent.session_start(3, 1).catch(stop);\n"
    "\n"
    "            if (urlOrFile.lastIndexOf('http://', 0) === 0) {\n"
    "                launcher.torrent.add_url(urlOrFile, '').catch(stop);\n"
    "            } else {\n"
    "                launcher.torrent.add_file(urlOrFile, '').catch(stop);\n"
    "            }\n"
    "\n"
    "            intervalID = window.setInterval(function() {\n"
    "                launcher.torrent.get_status().then(function(status) {\n"
    "                    window.on_torrentProgress(status);\n"
    "                    if (status.finished) {\n"
    "                        stop();\n"
    "                    } else if (status.error) {\n"
    "                        stop(new Error(status.error_text));\n"
    "                    }\n"
    "                });\n"
    "            }, 1000);\n"
    "        })\n"
    "    }\n"
    "    launcher.torrent.add.proto = 'launcher.torrent.add(urlOrFile)';\n"
    "    launcher.torrent.add.help = '[DEPRECATED]';\n";

std::span<const bridge::Entry<TorrentsAPI_Impl>> TorrentsAPI_Impl::Table() {
  using T = bridge::Rows<TorrentsAPI_Impl>;
  using I = TorrentsAPI_Impl;
  // Built once on first call and kept for the program's life, so the returned span never dangles;
  // each row binds a handler to its script name, argument names and help text, all async.
  static const bridge::Entry<TorrentsAPI_Impl> kTable[] = {
      T::Row<&I::SessionStart>("torrent.session_start", "flags, alert_mask",
                               "Start libtorrent session. |flags| should be 3, |alert_mask| should be 1",
                               Kind::async),
      T::Row<&I::SessionStop>("torrent.session_stop", "", "End libtorrent session", Kind::async),
      T::Row<&I::Pause>("torrent.pause", "paused",
                        "Pause libtorrent session if |paused| is true, resume otherwise", Kind::async),
      T::Row<&I::SetAlertMask>("torrent.set_alert_mask", "mask", "Set libtorrent alert mask",
                               Kind::async),
      T::Row<&I::SetSessionOption>("torrent.set_session_option", "name, value",
                                   "Set libtorrent session option", Kind::async),
      T::Row<&I::ListenOn>("torrent.listen_on", "port_first, port_last",
                           "Set libtorrent port range", Kind::async),
      T::Row<&I::EnableUpnp>("torrent.enable_upnp", "enabled", "Starts or stops UPnP service",
                             Kind::async),
      T::Row<&I::EnableNatpmp>("torrent.enable_natpmp", "enabled",
                               "Starts or stops NAT-PMP service", Kind::async),
      T::Row<&I::PostStatus>("torrent.post_status", "", "Ask for state_update_alert", Kind::async),
      T::Row<&I::AddUrl>("torrent.add_url", "url, resumeDataName, release",
                         "Add torrent at given URL", Kind::async),
      T::Row<&I::AddFile>("torrent.add_file", "name, resumeDataName, release",
                          "Add torrent file", Kind::async),
      T::Row<&I::Remove>("torrent.remove", "", "Remove torrent", Kind::async),
      T::Row<&I::SaveResumeData>("torrent.save_resume_data", "flags, resumeDataName",
                                 "Begin saving resume data", Kind::async),
      T::Row<&I::GetStatus>("torrent.get_status", "",
                            "Returns promise of a JS object with torrent status", Kind::async),
      T::Row<&I::SpaceNeed>("torrent.space_need", "",
                            "Returns bytes of disk space the torrent still has to take for its "
                            "files (as Promise)",
                            Kind::async),
  };
  return kTable;
}

// Only stores the settings; the reporter and any session come later, from Init and SessionStart.
TorrentsAPI_Impl::TorrentsAPI_Impl(std::string root_dir, bool torrents_disabled,
                                   std::vector<std::string> trusted_keys)
    : root_dir_(std::move(root_dir)),
      torrents_disabled_(torrents_disabled),
      trusted_keys_(std::move(trusted_keys)) {}

TorrentsAPI_Impl::~TorrentsAPI_Impl() = default;

void TorrentsAPI_Impl::Init(bridge::Browser* browser, bridge::BgThread* bg_thread) {
  api_base::Init(browser, bg_thread);
  // bg_thread must be non-null here; scripts the reporter produces are widened to UTF-16 and run
  // in the page.
  reporter_ = std::make_unique<AlertReporter>(*bg_thread, slot_, [this](std::string script) {
    ExecuteScript(bridge::Widen(script));
  });
}

void TorrentsAPI_Impl::Stop() {
  assert(core::OnUiThread());
  // Without Init there is no reporter and nothing can have been started, so there is nothing to
  // stop.
  if (reporter_) slot_.StopClient(reporter_->DeliverFunction());
}

void TorrentsAPI_Impl::SessionStart(std::int32_t flags, std::int32_t alert_mask) {
  assert(worker_.Check());  // the background thread only
  // Checked before the slot is touched, so with torrents disabled no client is ever built.
  if (torrents_disabled_) throw std::runtime_error("torrents are disabled");
  // The factory captures flags and alert_mask by reference, which is safe only while Start calls
  // it before this handler returns.
  slot_.Start([&] {
    auto client = std::make_shared<ClientImpl>(root_dir_, flags, alert_mask);
    client->set_alert_notify(reporter_->NotifyFunction());
    return client;
  });
}

void TorrentsAPI_Impl::SessionStop() {
  assert(worker_.Check());  // the background thread only
  (void)slot_.RequireClient();
  slot_.StopClient(reporter_->DeliverFunction());
}

void TorrentsAPI_Impl::Pause(bool paused) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->pause(paused);
}

void TorrentsAPI_Impl::SetAlertMask(std::int32_t mask) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->set_alert_mask(mask);
}

void TorrentsAPI_Impl::SetSessionOption(const std::u16string& name, double value) {
  assert(worker_.Check());  // the background thread only
  auto client = slot_.RequireClient();
  // Unit by unit: a name outside ASCII matches nothing.
  std::string narrow;
  // Each UTF-16 unit keeps only its low byte as a char; an ASCII name such as u"x" comes through
  // unchanged.
  for (char16_t unit : name) narrow.push_back(static_cast<char>(unit));
  client->set_session_option(narrow, value);
}

void TorrentsAPI_Impl::ListenOn(std::int32_t first, std::int32_t last) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->listen_on(first, last);
}

void TorrentsAPI_Impl::EnableUpnp(bool enabled) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->enable_upnp(enabled);
}

void TorrentsAPI_Impl::EnableNatpmp(bool enabled) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->enable_natpmp(enabled);
}

void TorrentsAPI_Impl::PostStatus() {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->post_status();
}

std::shared_ptr<Client> TorrentsAPI_Impl::RequireAddable() {
  auto client = slot_.RequireClient();
  // One torrent per session: a second add while the client reports one throws, before the URL or
  // file is looked at.
  if (client->has_torrent()) throw std::runtime_error("cannot add more than one torrent");
  return client;
}

ReleaseCheck TorrentsAPI_Impl::CheckFor(const std::u16string& release) const {
  // Starts from the trusted keys and an empty expectation; ParseClaim fills expected from the
  // narrowed release string.
  ReleaseCheck check{trusted_keys_, {}};
  // Without keys nothing is checked, so the release asked for does not matter either.
  if (!check.keys.empty() && !ParseClaim(bridge::Narrow(release), check.expected))
    throw std::runtime_error("release must be \"application version kind\"");
  return check;
}

void TorrentsAPI_Impl::AddUrl(const std::u16string& url, const std::u16string& resume_name,
                              const std::u16string& release) {
  assert(worker_.Check());  // the background thread only
  // The object expression is evaluated before the arguments, so with no session or a torrent
  // already present the no-session or one-torrent error is raised before the release is checked.
  RequireAddable()->add_url(bridge::Narrow(url), bridge::Narrow(resume_name), CheckFor(release));
}

void TorrentsAPI_Impl::AddFile(const std::u16string& name, const std::u16string& resume_name,
                               const std::u16string& release) {
  assert(worker_.Check());  // the background thread only
  RequireAddable()->add_file(bridge::Narrow(name), bridge::Narrow(resume_name), CheckFor(release));
}

void TorrentsAPI_Impl::Remove() {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->remove();
}

void TorrentsAPI_Impl::SaveResumeData(std::int32_t flags, const std::u16string& resume_name) {
  assert(worker_.Check());  // the background thread only
  slot_.RequireClient()->save_resume_data(flags, bridge::Narrow(resume_name));
}

bridge::RawScript TorrentsAPI_Impl::GetStatus() {
  assert(worker_.Check());  // the background thread only
  // Current rather than RequireClient: polling without a session gets "{}" back instead of a
  // failure.
  auto client = slot_.Current();
  // Returned as raw script, so the page receives an object literal rather than a quoted string.
  if (!client) return {u"{}"};
  return {bridge::Widen(client->get_status())};
}

double TorrentsAPI_Impl::SpaceNeed() {
  assert(worker_.Check());  // the background thread only
  // Script numbers are doubles; a count above 2^53 bytes would lose its lowest digits here.
  return static_cast<double>(slot_.RequireClient()->space_need());
}

}  // namespace torrent
