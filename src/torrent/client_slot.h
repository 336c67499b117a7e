#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "torrent/client.h"

namespace torrent {

// Holds the one client of the torrent component. Every call takes its own reference for its
// duration, so a stop on another thread never pulls the client from under a running call.
class ClientSlot {
 public:
  using Factory = std::function<std::shared_ptr<Client>()>;

  // Makes the client with `make`; std::runtime_error("session already started") when there is
  // one already. Errors of `make` propagate and leave the slot empty.
  void Start(const Factory& make);

  // The client, or a system error 21 in the system category without a context word.
  [[nodiscard]] std::shared_ptr<Client> RequireClient() const;

  // The client, or null.
  [[nodiscard]] std::shared_ptr<Client> Current() const;

  // Empties the slot; the client is stopped and, unless the application is quitting, the alerts
  // raised so far go to `deliver` first. The client ends here unless a running call still holds
  // it; then it ends with that call. False when there was no client.
  bool StopClient(const Client::Deliver& deliver);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Client> client_;
};

}  // namespace torrent
