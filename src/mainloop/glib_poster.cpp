#include "mainloop/glib_poster.hpp"

#include <utility>

namespace velmora::mainloop {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  delete static_cast<Task*>(data);
}

}  // namespace

void post_to_loop(GMainContext* context, std::function<void()> task) {
  // Always a source of its own, never g_main_context_invoke: that runs the task at once on the
  // calling thread whenever it can take the context, which a worker can do while nobody
  // iterates it (after the window's loop has ended, between the service's iterations), and the
  // task would then answer the page or a client off the loop's thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The task is freed with its source on the loop's thread, so one still queued when the loop
  // ends is dropped together with whatever it holds.
  g_source_set_callback(source, run_task, new Task(std::move(task)), free_task);
  g_source_attach(source, context);
  g_source_unref(source);
}

GlibPoster::GlibPoster(GMainContext* context) : context_(context) {}

bool GlibPoster::post(std::function<void()> task) {
  if (!gate_->open.load()) return false;
  post_to_loop(context_, [gate = gate_, task = std::move(task)] {
    if (gate->open.load()) task();
  });
  return true;
}

void GlibPoster::close() {
  gate_->open.store(false);
}

}  // namespace velmora::mainloop
