/*
 * Keeps the component's single client behind a mutex: Start fills the slot once, Current and
 * RequireClient copy the pointer under the lock, and StopClient empties the slot before stopping,
 * so later callers find no client.
 */
#include "torrent/client_slot.h"

#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "core/quitting.h"

namespace torrent {
namespace {

// The program's own code for "no torrent session"; the page knows it by number.
constexpr int kNoSession = 21;

}  // namespace

void ClientSlot::Start(const Factory& make) {
  std::lock_guard lock(lock_);
  if (client_) throw std::runtime_error("session already started");
  client_ = make();
}

std::shared_ptr<Client> ClientSlot::RequireClient() const {
  std::shared_ptr<Client> client = Current();
  if (!client) {
    throw boost::system::system_error(kNoSession, boost::system::system_category());
  }
  return client;
}

std::shared_ptr<Client> ClientSlot::Current() const {
  std::lock_guard lock(lock_);
  return client_;
}

bool ClientSlot::StopClient(const Client::Deliver& deliver) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(lock_);
    // Swapping under the lock but stopping outside it keeps the slot's lock free while stop waits
    // on the client.
    client.swap(client_);
  }
  if (!client) return false;
  client->stop();
  if (!g_quitting) client->process_alerts(deliver);
  return true;
}

}  // namespace torrent
