// SPDX-License-Identifier: MIT
#pragma once
// The engine's answers for a front end that runs a GLib main loop (the window, the service): the
// one way from any thread onto that loop.

#include <glib.h>

#include <functional>
#include <memory>

#include "commands/engine.hpp"

namespace velmora::mainloop {

class GlibPoster final : public Poster {
 public:
  // Posts to `context`; null is GLib's default context (the one gtk_main and g_main_loop_run use).
  // Made on the loop's thread, or before the loop runs.
  explicit GlibPoster(GMainContext* context = nullptr);
  GlibPoster(const GlibPoster&) = delete;
  GlibPoster& operator=(const GlibPoster&) = delete;
  // On the loop's thread: tasks still waiting are destroyed unrun.
  ~GlibPoster() override;

  // Runs `task` on the thread that iterates the context, from any thread, in the order posted;
  // never at once on the calling thread, even while nobody iterates the context. False once
  // closed.
  bool post(std::function<void()> task) override;

  // Once the loop will no longer run tasks: later posts are refused, and tasks already posted are
  // destroyed unrun when the loop gets to them.
  void close();

  struct Mailbox;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  GMainContext* context_;
  GSource* source_;
};

}  // namespace velmora::mainloop
