#include "commands/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Records how each request ended: answered by its job, or dropped unrun.
class Ledger {
 public:
  void record(int id, std::string how) {
    std::lock_guard lock(mutex_);
    order_.push_back(id);
    answers_[id].push_back(std::move(how));
  }
  std::vector<int> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::map<int, std::vector<std::string>> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> order_;
  std::map<int, std::vector<std::string>> answers_;
};

// Like the bridge's reply slot: answers once, and a request destroyed unanswered says so.
class Request {
 public:
  Request(Ledger& ledger, int id) : ledger_(ledger), id_(id) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    if (!answered_) ledger_.record(id_, "dropped");
  }
  void answer() {
    answered_ = true;
    ledger_.record(id_, "ran");
  }

 private:
  Ledger& ledger_;
  int id_;
  bool answered_ = false;
};

std::function<void()> job_for(Ledger& ledger, int id, std::function<void()> body = {}) {
  auto request = std::make_shared<Request>(ledger, id);
  return [request, body = std::move(body)] {
    if (body) body();
    request->answer();
  };
}

TEST(SerialWorker, RunsJobsOneAtATimeInPostingOrderOnItsOwnThread) {
  Ledger ledger;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::mutex threads_mutex;
  std::vector<std::thread::id> threads;
  constexpr int kJobs = 200;
  {
    SerialWorker worker;
    for (int id = 0; id < kJobs; ++id) {
      ASSERT_TRUE(worker.post(job_for(ledger, id, [&] {
        int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        if (now == 1) std::this_thread::yield();  // give an overlap a chance to show
        {
          std::lock_guard lock(threads_mutex);
          threads.push_back(std::this_thread::get_id());
        }
        --running;
      })));
    }
    // Destroying the worker drops what has not started yet, so wait for the queue to drain.
    std::promise<void> drained;
    worker.post([&] { drained.set_value(); });
    drained.get_future().wait();
  }
  std::vector<int> expected(kJobs);
  for (int id = 0; id < kJobs; ++id) expected[id] = id;
  EXPECT_EQ(ledger.order(), expected);
  EXPECT_EQ(most_at_once.load(), 1);
  ASSERT_EQ(threads.size(), static_cast<size_t>(kJobs));
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(SerialWorker, PostingNeverWaitsForARunningJob) {
  Ledger ledger;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SerialWorker worker;
  worker.post(job_for(ledger, 0, [released] { released.wait(); }));
  // The first job blocks (a scan, a slow query); the poster (the window) carries on.
  const auto start = std::chrono::steady_clock::now();
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(worker.post(job_for(ledger, id)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ledger.order().empty());
  release.set_value();
  std::promise<void> drained;
  worker.post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(ledger.order(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialWorker, ShutdownFinishesTheRunningJobAndDropsTheQueuedOnesEachAnsweredOnce) {
  Ledger ledger;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto worker = std::make_unique<SerialWorker>();
  worker->post(job_for(ledger, 0, [&started, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  constexpr int kQueued = 50;
  for (int id = 1; id <= kQueued; ++id) ASSERT_TRUE(worker->post(job_for(ledger, id)));

  SerialWorker* raw = worker.get();
  std::thread destroyer([&] { worker.reset(); });
  // Once the destructor has taken the queue, posting is refused; a refused job is destroyed
  // unrun and answers "dropped" like the queued ones.
  int next = kQueued + 1;
  while (raw->post(job_for(ledger, next))) ++next;
  const int last = next;
  release.set_value();
  destroyer.join();

  const auto answers = ledger.answers();
  ASSERT_EQ(answers.size(), static_cast<size_t>(last + 1));
  for (const auto& [id, how] : answers) {
    ASSERT_EQ(how.size(), 1u) << "request " << id << " answered " << how.size() << " times";
    EXPECT_EQ(how.front(), id == 0 ? "ran" : "dropped") << "request " << id;
  }
}

}  // namespace
}  // namespace velmora
