#include "bridge/bg_thread.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace bridge {

BgThreadImpl::BgThreadImpl(std::string name)
    : name_(std::move(name)), keep_alive_(boost::asio::make_work_guard(queue_)) {
  thread_ = std::make_unique<std::thread>([this] { Run(); });
}

BgThreadImpl::~BgThreadImpl() {
  StopAndJoin();
  keep_alive_.reset();
  // Queued tasks that never ran are destroyed with the queue, releasing what they hold.
}

void BgThreadImpl::Post(Task task) { boost::asio::post(queue_, std::move(task)); }

void BgThreadImpl::StopAndJoin() {
  if (!thread_) return;
  queue_.stop();
  thread_->join();
  thread_.reset();
}

void BgThreadImpl::Run() {
  // Linux thread names are limited to 15 bytes; a longer name is simply not set.
  pthread_setname_np(pthread_self(), name_.c_str());
  queue_.run();
}

}  // namespace bridge
