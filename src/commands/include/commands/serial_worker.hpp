#pragma once
// One thread that runs jobs one at a time, in the order they were posted. The window hands it the
// short commands so that a scan or a slow query never runs on the thread that draws the page,
// while those commands still run one after another as they always have.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

class SerialWorker {
 public:
  SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Lets the job that is running finish, then destroys the queued jobs without running them and
  // joins the thread. A job that must answer someone does so from its own destructor when it is
  // dropped (the bridge's reply slot does).
  ~SerialWorker();

  // Queues `job` behind every job posted before it. May be called from any thread. Once the
  // worker is being destroyed the job is destroyed unrun instead, and the answer is false.
  bool post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

}  // namespace velmora
