#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "swarm.h"
#include "torrent/client.h"

namespace torrent_test {

struct Recorded {
  int category;
  std::string type;
  std::string message;
  std::string data;
};

// Collects what process_alerts hands out, as the page would receive it.
class Recorder {
 public:
  void Drain(torrent::Client& client) {
    client.process_alerts([this](int category, const std::string& type,
                                 const std::string& message, const std::string& data) {
      alerts_.push_back({category, type, message, data});
    });
  }

  // Drains until an alert of `type` has arrived (whose data contains `data_part`).
  bool WaitFor(torrent::Client& client, const std::string& type, std::chrono::milliseconds limit,
               const std::string& data_part = {}) {
    return torrent_test::WaitFor(
        [&] {
          Drain(client);
          return Find(type, data_part) != nullptr;
        },
        limit);
  }

  [[nodiscard]] const Recorded* Find(const std::string& type,
                                     const std::string& data_part = {}) const {
    for (const Recorded& r : alerts_) {
      if (r.type == type && r.data.find(data_part) != std::string::npos) return &r;
    }
    return nullptr;
  }

  // Position of the first alert of `type` (with `data_part`), or -1.
  [[nodiscard]] int IndexOf(const std::string& type, const std::string& data_part = {}) const {
    for (std::size_t i = 0; i < alerts_.size(); ++i) {
      if (alerts_[i].type == type && alerts_[i].data.find(data_part) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  [[nodiscard]] const std::vector<Recorded>& alerts() const { return alerts_; }

 private:
  std::vector<Recorded> alerts_;
};

}  // namespace torrent_test
