#pragma once
// The service's moving parts shared by its HTTP and OSC sides (internal to src/serve).

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "serve/serve.hpp"

namespace velmora::serve {

// Serialises log lines from every thread; one line per request.
class RequestLog {
 public:
  explicit RequestLog(LogLine sink) : sink_(std::move(sink)) {}
  void note(std::string_view line);
  // "<proto> <source> <command> <outcome> <ms> ms"
  void request(std::string_view proto, std::string_view source, std::string_view command,
               std::string_view outcome, std::chrono::steady_clock::time_point started);

 private:
  std::mutex mutex_;
  LogLine sink_;
};

// Runs `task` on the main loop (GLib's default context), from any thread.
void on_main_loop(std::function<void()> task);

// One published event: its number in publication order (from 1), its name and its payload as
// compact JSON.
struct HubEvent {
  std::uint64_t id = 0;
  std::string name;
  std::string payload;
};

// Progress events of every command, delivered in order to the listeners on the main loop.
class EventHub {
 public:
  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub();

  // Any thread.
  void publish(std::string_view event, const json::Value& payload);

  // Main loop only. A listener gets the events published since its last call, in order, in one
  // call; it may unsubscribe itself (or any other listener) while it is called: the hub keeps
  // each listener alive until its call returns and calls no listener once it is unsubscribed.
  using Listener = std::function<void(std::span<const HubEvent> events)>;
  int subscribe(Listener listener);
  void unsubscribe(int id);

  // Main loop only. The events delivered so far with an id above `after`, of the last
  // kBacklogEvents: what a client that reconnects with Last-Event-ID missed.
  static constexpr std::size_t kBacklogEvents = 1000;
  std::vector<HubEvent> since(std::uint64_t after) const;

 private:
  static gboolean drain(gpointer self);

  std::mutex mutex_;
  std::vector<HubEvent> queued_;  // mutex_
  std::uint64_t last_id_ = 0;     // mutex_
  guint drain_source_ = 0;        // mutex_
  std::map<int, std::shared_ptr<const Listener>> listeners_;
  int next_id_ = 1;
  std::deque<HubEvent> backlog_;
};

// The host of the service's command table: events go to the hub, paths from the environment.
class ServeHost : public ProcessHost {
 public:
  explicit ServeHost(EventHub& hub) : hub_(hub) {}
  void emit(std::string_view event, const json::Value& payload) override {
    hub_.publish(event, payload);
  }

 private:
  EventHub& hub_;
};

// Worker threads kept for the next request: starting a thread per request cost more than the
// whole send_tcp_command it ran. A job waits only when every one of the workers is busy; the
// destructor runs the jobs still queued and joins the workers.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t most_workers) : most_workers_(most_workers) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void spawn(std::function<void()> job);

 private:
  void work();

  const std::size_t most_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs table commands away from the main loop on a pool of workers, so a slow device holds up
// no other request (unless 64 are slow at once).
class CommandRunner {
 public:
  explicit CommandRunner(CommandTable& table) : table_(table) {}
  const CommandTable& table() const { return table_; }

  // Answers `done` on a worker thread.
  void run(std::string name, Arguments args, Responder done);
  // Runs `job` on a worker thread; it may call `call` as often as it likes.
  void spawn(std::function<void()> job) { workers_.spawn(std::move(job)); }
  // Runs a command and waits for its answer (call from a worker only).
  CommandOutcome call(std::string_view name, const json::Value& args);

 private:
  CommandTable& table_;
  WorkerPool workers_{64};
};

// "ip:port" ("[v6]:port") of a socket address.
std::string address_text(const void* sockaddr_data, std::size_t length);

}  // namespace velmora::serve
