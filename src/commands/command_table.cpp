#include "commands/command_table.hpp"

#include <algorithm>
#include <system_error>

#include "common/sys_error.hpp"

namespace velmora {

Outcome<std::thread> start_system_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return fail(system_error_text(error.code().value()));
  }
}

TaskRunner::TaskRunner(std::size_t max_running, ThreadStarter start)
    : max_running_(std::max<std::size_t>(max_running, 1)), start_(std::move(start)) {}

TaskRunner::~TaskRunner() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // A worker leaves only once nothing waits, so joining them runs every queued job.
  for (Worker& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

void TaskRunner::spawn(std::function<void()> task, const std::function<void(Failure)>& refused) {
  std::unique_lock lock(mutex_);
  join_finished_workers();
  waiting_.push_back(std::move(task));
  if (running_ >= max_running_) return;  // a busy worker takes it when its job ends
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = start_([this, done] {
    work();
    done->store(true);
  });
  if (started) {
    ++running_;
    workers_.push_back(Worker{std::move(started).value(), std::move(done)});
    return;
  }
  if (running_ > 0) return;  // the running workers will get to it
  // Nobody would ever run it: answer now instead.
  waiting_.pop_back();
  lock.unlock();
  refused(fail("无法启动后台任务：" + started.error()));
}

// Takes jobs until none waits. Leaving is decided under the lock, so a job queued by spawn is
// either seen here or finds `running_` already lowered and starts a worker of its own.
void TaskRunner::work() {
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) {
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --running_;
}

// Joins the workers that have left, so a long-running window does not collect them. Called with
// the lock held; a finished worker needs it no more.
void TaskRunner::join_finished_workers() {
  auto finished = std::partition(workers_.begin(), workers_.end(),
                                 [](const Worker& w) { return !w.done->load(); });
  for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
  workers_.erase(finished, workers_.end());
}

void CommandTable::add(Command command) {
  commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  for (const Command& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

void CommandTable::dispatch(std::string_view name, Arguments args, Responder respond) {
  const Command* command = find(name);
  if (command == nullptr) {
    respond(fail("Command " + std::string(name) + " not found", FailureKind::not_found));
    return;
  }
  if (command->run == Run::inline_call) {
    CallContext ctx{host_, jobs_};
    respond(command->call(args, ctx));
    return;
  }
  // The worker takes over the whole request, decoding included, and answers when it ends.
  // The responder is shared: the job owns it, and a refused job still has to answer.
  auto answer = std::make_shared<Responder>(std::move(respond));
  runner_.spawn(
      [command, args = std::move(args), answer, this] {
        CallContext ctx{host_, jobs_};
        (*answer)(command->call(args, ctx));
      },
      [answer](Failure refusal) { (*answer)(std::move(refusal)); });
}

Outcome<Arguments> arguments_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return fail(json::describe_at(parsed.failure(), text), FailureKind::invalid_argument);
  return Arguments{*std::move(parsed)};
}

Outcome<Arguments> arguments_from_value(const json::Value& args) {
  return arguments_from_text(json::write_compact(args));
}

std::string outcome_line(const CommandOutcome& outcome) {
  if (outcome) return json::write_compact(json::Record{{"ok", outcome.value()}});
  return json::write_compact(json::Record{{"error", outcome.error()}});
}

}  // namespace velmora
