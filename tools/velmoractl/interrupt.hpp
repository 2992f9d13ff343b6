// SPDX-License-Identifier: MIT
#pragma once
// Ctrl-C for the subcommands that run a job (distribute, wall restore).

#include <pthread.h>
#include <signal.h>

#include <stop_token>
#include <thread>

namespace velmora::cli {

// Ctrl-C asks the job to stop instead of ending the process: the stop becomes cancel_job, so the
// job ends as the window's cancel ends it (FFmpeg ended, uploads closed, nothing more sent).
// SIGINT is blocked before the job starts its threads (they inherit the mask) and taken by one
// watcher thread.
class InterruptStopsJob {
 public:
  explicit InterruptStopsJob(std::stop_source job) {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt_, &saved_);
    watcher_ = std::jthread([this, job](std::stop_token done) mutable {
      const timespec tick{0, 100'000'000};
      while (!done.stop_requested())
        if (sigtimedwait(&interrupt_, nullptr, &tick) == SIGINT) job.request_stop();
    });
  }
  InterruptStopsJob(const InterruptStopsJob&) = delete;
  InterruptStopsJob& operator=(const InterruptStopsJob&) = delete;
  ~InterruptStopsJob() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t interrupt_{};
  sigset_t saved_{};
  std::jthread watcher_;
};

}  // namespace velmora::cli
