#pragma once
// The service's moving parts shared by its HTTP and OSC sides (internal to src/serve).

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine.hpp"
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

// Progress events of every command, delivered in order to the listeners on the main loop.
class EventHub {
 public:
  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub();

  // Any thread.
  void publish(std::string_view event, const json::Value& payload);

  // Main loop only. A listener gets the event name and its payload as compact JSON.
  using Listener = std::function<void(const std::string& event, const std::string& payload)>;
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  static gboolean drain(gpointer self);

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> queued_;
  guint drain_source_ = 0;
  std::map<int, Listener> listeners_;
  int next_id_ = 1;
};

// Where the service's requests go: the engine of the command table, whose http and osc faces
// answer on the main loop; every request's events go to the hub.
struct Door {
  CommandTable& table;
  EventHub& hub;

  // Answers `done` on the main loop (or at once, when the engine refuses or has stopped).
  void submit(Face face, std::string_view name, Outcome<Arguments> args, Responder done) {
    table.engine().submit(face, name, std::move(args), std::move(done),
                          [&hub = hub](std::string_view event, const json::Value& payload) {
                            hub.publish(event, payload);
                          });
  }
};

// "ip:port" ("[v6]:port") of a socket address.
std::string address_text(const void* sockaddr_data, std::size_t length);

}  // namespace velmora::serve
