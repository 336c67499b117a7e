/*
 * Tests BgThreadImpl, a worker thread that runs posted tasks. Tasks run one at a time, in posting
 * order, on a thread with the given name. StopAndJoin waits for the running task, drops the queued
 * ones, and may be called again. Queued tasks keep what they captured until the BgThreadImpl
 * itself is destroyed. The tests meet the worker through promises with timeouts, so a stuck worker
 * fails a test instead of hanging it.
 */
#include "bridge/bg_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(BgThread, RunsTasksInPostingOrderOnItsNamedThread) {
  BgThreadImpl thread("bg_thread");
  std::vector<int> order;  // touched by the worker only, read after the last task
  std::promise<std::string> name;
  for (int i = 0; i < 100; ++i) thread.Post([&order, i] { order.push_back(i); });
  thread.Post([&name] {
    // Linux thread names hold at most 15 characters plus the terminator, so 16 bytes fit any name,
    // and "bg_thread" fits whole.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  // Tasks run in posting order, so once the name task has run, all 100 pushes are done, and the
  // ready future makes them visible here without a lock.
  auto got = name.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "bg_thread");
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(BgThread, StopWaitsForTheRunningTaskAndDropsTheQueued) {
  BgThreadImpl thread("bg_thread");
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  // The second task gets a copy of this pointer, and the reset below leaves that copy as the only
  // owner.
  auto holder = std::make_shared<int>(7);
  thread.Post([&] {
    started.set_value();
    release.get_future().wait();
    first_done = true;
  });
  thread.Post([&second_ran, holder] { second_ran = true; });
  holder.reset();
  started.get_future().wait();

  // StopAndJoin blocks until the running task returns, so it is called on another thread while
  // this one still holds the release promise.
  auto stopping = std::async(std::launch::async, [&] { thread.StopAndJoin(); });
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // still running
  release.set_value();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first_done);
  // The second task was still queued when the stop began, so it is dropped, not run.
  EXPECT_FALSE(second_ran);

  thread.StopAndJoin();  // a second stop does nothing
  bool late_ran = false;
  thread.Post([&late_ran] { late_ran = true; });  // queued, never run
  EXPECT_FALSE(late_ran);
}

TEST(BgThread, DestroyingReleasesWhatQueuedTasksHold) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    BgThreadImpl thread("bg_thread");
    std::promise<void> started;
    std::promise<void> release;
    // The task copies the shared future, so it does not refer to the promise that ends with this
    // block.
    auto gate = release.get_future().share();
    thread.Post([&started, gate] {
      started.set_value();
      gate.wait();
    });
    bool ran = false;
    thread.Post([held, &ran] { ran = true; });
    // From here the only owner of the int is the second, queued task.
    held.reset();
    started.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { thread.StopAndJoin(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // held by the gate
    release.set_value();
    stopping.wait();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(watch.expired());  // stopped, but the queue still holds the task
  }
  // Only destroying the BgThreadImpl frees its queue, and with it the last owner of the int.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace bridge
