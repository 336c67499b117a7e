#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bridge {

// The one background worker: runs posted tasks one at a time, first in, first out.
class BgThread {
 public:
  using Task = std::function<void()>;

  virtual ~BgThread() = default;

  // Queues `task`; safe from any thread.
  virtual void Post(Task task) = 0;

  // Lets the running task finish, abandons the queued ones and joins the worker. A second call
  // does nothing. Never call it from the worker itself.
  virtual void StopAndJoin() = 0;
};

class BgThreadImpl final : public BgThread {
 public:
  // The worker runs from construction on, under the thread name `name`.
  explicit BgThreadImpl(std::string name);
  ~BgThreadImpl() override;

  BgThreadImpl(const BgThreadImpl&) = delete;
  BgThreadImpl& operator=(const BgThreadImpl&) = delete;

  void Post(Task task) override;
  void StopAndJoin() override;

 private:
  void Run();

  std::string name_;
  boost::asio::io_context queue_;
  // Keeps the run loop waiting while the queue is empty.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keep_alive_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace bridge
