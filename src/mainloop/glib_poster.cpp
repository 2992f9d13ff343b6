#include "mainloop/glib_poster.hpp"

#include <utility>

namespace velmora::mainloop {

namespace {

struct Posted {
  std::shared_ptr<void> gate_owner;
  const std::atomic<bool>* open;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto& posted = *static_cast<Posted*>(data);
  if (posted.open->load()) posted.task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

GlibPoster::GlibPoster(GMainContext* context) : context_(context) {}

bool GlibPoster::post(std::function<void()> task) {
  if (!gate_->open.load()) return false;
  auto* posted = new Posted{gate_, &gate_->open, std::move(task)};
  // The task is freed with its source, so one still queued when the loop ends is dropped
  // together with whatever it holds.
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
  return true;
}

void GlibPoster::close() {
  gate_->open.store(false);
}

}  // namespace velmora::mainloop
