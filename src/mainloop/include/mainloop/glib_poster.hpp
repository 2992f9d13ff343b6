#pragma once
// The engine's answers for a front end that runs a GLib main loop (the window, the service).

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>

#include "commands/engine.hpp"

namespace velmora::mainloop {

// Runs `task` on the thread that iterates `context` (null: GLib's default context, the one
// gtk_main and g_main_loop_run use), from any thread, in the order posted; never at once on the
// calling thread, even when nobody iterates the context at the moment.
void post_to_loop(GMainContext* context, std::function<void()> task);

class GlibPoster final : public Poster {
 public:
  // Posts to `context`; null is GLib's default context (the one gtk_main and g_main_loop_run use).
  explicit GlibPoster(GMainContext* context = nullptr);

  // Runs `task` on the context's loop, from any thread; false once closed.
  bool post(std::function<void()> task) override;

  // Once the loop will no longer run tasks: later posts are refused, and tasks already posted are
  // destroyed unrun when the loop or its context gets to them.
  void close();

 private:
  struct Gate {
    std::atomic<bool> open{true};
  };
  GMainContext* context_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace velmora::mainloop
