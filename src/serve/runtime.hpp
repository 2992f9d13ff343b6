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

// Serialises log lines from every thread; one line per request. Whatever a line carries is
// escaped and cut (serve/log_text.hpp): a peer can neither forge a line nor flood one.
class RequestLog {
 public:
  explicit RequestLog(LogLine sink) : sink_(std::move(sink)) {}
  void note(std::string_view line);
  // "<proto> <source> <command> <outcome> <ms> ms", each field cut on its own.
  void request(std::string_view proto, std::string_view source, std::string_view command,
               std::string_view outcome, std::chrono::steady_clock::time_point started);

 private:
  void write(const std::string& line);

  std::mutex mutex_;
  LogLine sink_;
};

// One published event: its number in publication order (from 1), its name and its payload as
// compact JSON. Over the event stream its id is "<instance>-<number>".
struct HubEvent {
  std::uint64_t id = 0;
  std::string name;
  std::string payload;
};

// What the hub keeps for clients that reconnect: the last `events` events, and no more than
// `bytes` of their payloads (the newest event is kept whatever its size).
struct BacklogLimits {
  std::size_t events = 1000;
  std::size_t bytes = 8 * 1024 * 1024;
};

// Progress events of every command, delivered in order to the listeners on the main loop. They
// take the loop's one poster, the way the service's answers take it, so that an answer never
// overtakes an event its command emitted before it.
class EventHub {
 public:
  // `loop` must run its tasks later on the loop, never at once on the caller (GlibPoster).
  // `instance` names this service in its event ids (the engine's instance tag); empty draws one.
  explicit EventHub(std::shared_ptr<Poster> loop, std::string instance = {},
                    BacklogLimits backlog = {});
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

  // The id of event `number` over the stream: "<instance>-<number>".
  const std::string& instance() const { return instance_; }
  std::string id_text(std::uint64_t number) const;

  // Where a client that sends `last_event_id` resumes (main loop): the number of the first
  // event it gets from the backlog, and, when that is not the event after the one it names
  // (an id of another instance, one not of this service's form, or one older than the
  // backlog), why it gets the whole backlog instead.
  struct Resume {
    std::uint64_t next = 1;
    std::string reset;  // empty: it misses nothing the backlog held
  };
  Resume resume(std::string_view last_event_id) const;
  // Main loop only. Event `number` while the backlog holds it, else null; the number of the
  // last event delivered (0 before the first); the payload bytes the backlog holds.
  const HubEvent* held(std::uint64_t number) const;
  std::uint64_t last_delivered() const;
  std::size_t backlog_bytes() const;

  struct State;

 private:
  std::shared_ptr<Poster> loop_;
  std::string instance_;
  // Shared with the drains posted to the loop, which find it gone once the hub is.
  std::shared_ptr<State> state_;
};

// The command every scan is, on every face.
inline constexpr std::string_view kScanCommand = "scan_devices";

// Where the service's requests go: the engine of the command table, whose http and osc faces
// answer on the main loop; every request's events go to the hub.
struct Door {
  CommandTable& table;
  EventHub& hub;
  // Told, on the main loop, the devices every scan_devices run through the service found,
  // whoever asked for it (the device watch, an HTTP client, an OSC cue).
  std::function<void(const json::Value& devices)> scanned = {};

  // Answers `done` on the main loop (or at once, when the engine refuses or has stopped). The
  // request's events also go to `also`, on the command's thread.
  // The id of the job the request runs as, or empty (see Engine::submit).
  std::string submit(Face face, std::string_view name, Outcome<Arguments> args, Responder done,
                     EventSink also = {}) {
    if (name == kScanCommand)
      done = [this, done = std::move(done)](CommandOutcome outcome) {
        if (outcome && scanned) scanned(*outcome);
        done(std::move(outcome));
      };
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
