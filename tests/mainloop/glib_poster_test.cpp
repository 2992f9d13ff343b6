// SPDX-License-Identifier: MIT
// The poster of a GLib main loop: a task posted from any thread runs on the thread that iterates
// the loop's context, in the order posted, never at once on the poster's own thread (not even
// while nobody iterates the context, as between a loop's end and the engine's stop); a closed
// poster refuses new tasks and drops the queued ones unrun.
#include "mainloop/glib_poster.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace velmora::mainloop {
namespace {

// What the tasks saw: the thread each ran on, in the order they ran.
class Ran {
 public:
  std::function<void()> task(int n) {
    return [this, n] {
      std::lock_guard lock(mutex_);
      order_.push_back(n);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<int> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> order_;
  std::vector<std::thread::id> threads_;
};

void run_pending(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// The default context, as the window and the service use it. No loop runs it while the worker
// posts: GLib's own invoke would then take the context on the worker's thread and run the task
// there, and a responder would answer the page or an HTTP client off the main loop.
TEST(GlibPoster, ATaskPostedFromAWorkerRunsOnlyOnTheLoopsThreadInOrder) {
  GlibPoster poster;
  Ran ran;
  std::thread worker([&] {
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(poster.post(ran.task(n)));
  });
  worker.join();
  EXPECT_TRUE(ran.order().empty()) << "a task ran on the worker that posted it";

  run_pending(nullptr);
  EXPECT_EQ(ran.order(), (std::vector<int>{1, 2, 3}));
  for (std::thread::id id : ran.threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

// The loop's own thread posting waits for the next iteration too, like every other poster.
TEST(GlibPoster, ATaskPostedOnTheLoopsThreadWaitsForTheLoop) {
  GlibPoster poster;
  Ran ran;
  EXPECT_TRUE(poster.post(ran.task(1)));
  EXPECT_TRUE(ran.order().empty());
  run_pending(nullptr);
  EXPECT_EQ(ran.order(), std::vector<int>{1});
}

TEST(GlibPoster, AClosedPosterRefusesNewTasksAndDropsQueuedOnesUnrun) {
  GlibPoster poster;
  Ran ran;
  auto held = std::make_shared<int>(0);
  EXPECT_TRUE(poster.post([&ran, held] { ran.task(1)(); }));
  poster.close();
  EXPECT_FALSE(poster.post(ran.task(2)));
  run_pending(nullptr);
  EXPECT_TRUE(ran.order().empty());
  EXPECT_EQ(held.use_count(), 1) << "the dropped task still holds what it captured";
}

// A context of its own, iterated by a thread of its own: tasks run there and nowhere else.
TEST(GlibPoster, TasksRunOnTheThreadThatIteratesTheirContext) {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    GlibPoster poster(context);
    Ran ran;
    std::thread::id loop_thread;
    std::thread looper([&] {
      g_main_context_push_thread_default(context);
      loop_thread = std::this_thread::get_id();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(poster.post(ran.task(n)));
    EXPECT_TRUE(poster.post([loop] { g_main_loop_quit(loop); }));
    looper.join();
    EXPECT_EQ(ran.order(), (std::vector<int>{1, 2, 3}));
    for (std::thread::id id : ran.threads()) EXPECT_EQ(id, loop_thread);
  }
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace velmora::mainloop
