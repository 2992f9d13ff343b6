#include "mainloop/glib_poster.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace velmora::mainloop {

// The tasks waiting for the loop. A worker only locks it, appends and wakes the context; the
// source that runs the tasks was made on the loop's side. GLib's g_main_context_invoke would
// instead run a task at once on the worker whenever the worker can take the context (nobody
// iterates it: after the window's loop has ended, between the service's iterations while it
// stops), and a source made on a worker hands its memory over through GLib's own locks, which
// ThreadSanitizer cannot see.
struct GlibPoster::Mailbox {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool open = true;
};

namespace {

using Mailbox = GlibPoster::Mailbox;

struct MailboxSource {
  GSource base;
  std::shared_ptr<Mailbox>* mailbox;
};

bool has_tasks(GSource* source) {
  Mailbox& mailbox = **reinterpret_cast<MailboxSource*>(source)->mailbox;
  std::lock_guard lock(mailbox.mutex);
  return !mailbox.tasks.empty();
}

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return has_tasks(source) ? TRUE : FALSE;
}

gboolean check(GSource* source) {
  return has_tasks(source) ? TRUE : FALSE;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  Mailbox& mailbox = **reinterpret_cast<MailboxSource*>(source)->mailbox;
  std::deque<std::function<void()>> tasks;
  bool open = false;
  {
    std::lock_guard lock(mailbox.mutex);
    tasks.swap(mailbox.tasks);
    open = mailbox.open;
  }
  // Unlocked: a task may post again.
  if (open)
    for (auto& task : tasks) task();
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) {
  delete reinterpret_cast<MailboxSource*>(source)->mailbox;
}

GSourceFuncs kMailboxFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

GlibPoster::GlibPoster(GMainContext* context)
    : mailbox_(std::make_shared<Mailbox>()),
      context_(context != nullptr ? context : g_main_context_default()),
      source_(g_source_new(&kMailboxFuncs, sizeof(MailboxSource))) {
  reinterpret_cast<MailboxSource*>(source_)->mailbox = new std::shared_ptr<Mailbox>(mailbox_);
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_attach(source_, context_);
}

GlibPoster::~GlibPoster() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

bool GlibPoster::post(std::function<void()> task) {
  {
    std::lock_guard lock(mailbox_->mutex);
    if (!mailbox_->open) return false;
    mailbox_->tasks.push_back(std::move(task));
  }
  g_main_context_wakeup(context_);
  return true;
}

void GlibPoster::close() {
  std::lock_guard lock(mailbox_->mutex);
  mailbox_->open = false;
}

}  // namespace velmora::mainloop
