#include "commands/command_table.hpp"

#include <algorithm>

namespace velmora {

TaskRunner::~TaskRunner() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks)
    if (task.thread.joinable()) task.thread.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

// Joins the threads whose task has returned, so a long-running window does not collect them.
void TaskRunner::reap_finished() {
  auto finished =
      std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
  for (auto it = finished; it != tasks_.end(); ++it) it->thread.join();
  tasks_.erase(finished, tasks_.end());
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
    respond(fail("Command " + std::string(name) + " not found"));
    return;
  }
  if (command->run == Run::inline_call) {
    CallContext ctx{host_};
    respond(command->call(args, ctx));
    return;
  }
  // The worker takes over the whole request, decoding included, and answers when it ends.
  runner_.spawn([command, args = std::move(args), respond = std::move(respond), this] {
    CallContext ctx{host_};
    respond(command->call(args, ctx));
  });
}

Outcome<Arguments> arguments_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (auto* error = std::get_if<json::ReadError>(&parsed))
    return fail(json::describe_at(*error, text));
  return Arguments{std::move(std::get<json::Node>(parsed))};
}

std::string outcome_line(const CommandOutcome& outcome) {
  if (outcome) return json::write_compact(json::Record{{"ok", outcome.value()}});
  return json::write_compact(json::Record{{"error", outcome.error()}});
}

}  // namespace velmora
