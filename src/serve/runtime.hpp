// SPDX-License-Identifier: MIT
#pragma once
// The service's moving parts shared by its HTTP and OSC sides (internal to src/serve).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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

// One published event: its number in publication order (from 1), its name and its payload as
// compact JSON.
struct HubEvent {
  std::uint64_t id = 0;
  std::string name;
  std::string payload;
};

// Progress events of every command, delivered in order to the listeners on the main loop. They
// take the loop's one poster, the way the service's answers take it, so that an answer never
// overtakes an event its command emitted before it.
class EventHub {
 public:
  // `loop` must run its tasks later on the loop, never at once on the caller (GlibPoster).
  explicit EventHub(std::shared_ptr<Poster> loop);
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

  struct State;

 private:
  std::shared_ptr<Poster> loop_;
  // Shared with the drains posted to the loop, which find it gone once the hub is.
  std::shared_ptr<State> state_;
};

// Where the service's requests go: the engine of the command table, whose http and osc faces
// answer on the main loop; every request's events go to the hub.
struct Door {
  CommandTable& table;
  EventHub& hub;

  // Answers `done` on the main loop (or at once, when the engine refuses or has stopped). The
  // request's events also go to `also`, on the command's thread.
  // The id of the job the request runs as, or empty (see Engine::submit).
  std::string submit(Face face, std::string_view name, Outcome<Arguments> args, Responder done,
                     EventSink also = {}) {
    return table.engine().submit(
        face, name, std::move(args), std::move(done),
        [&hub = hub, also = std::move(also)](std::string_view event, const json::Value& payload) {
          hub.publish(event, payload);
          if (also) also(event, payload);
        });
  }
};

// "ip:port" ("[v6]:port") of a socket address.
std::string address_text(const void* sockaddr_data, std::size_t length);

}  // namespace velmora::serve
