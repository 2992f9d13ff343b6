#include "runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "serve/log_text.hpp"

namespace velmora::serve {

void RequestLog::note(std::string_view line) {
  write(log_field(line, kMostLoggedLineBytes));
}

void RequestLog::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (sink_) sink_(line);
}

void RequestLog::request(std::string_view proto, std::string_view source, std::string_view command,
                         std::string_view outcome, std::chrono::steady_clock::time_point started) {
  using namespace std::chrono;
  const double ms = duration<double, std::milli>(steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.2f ms", ms);
  std::string line;
  // Each field is the peer's to choose: escaped and cut one by one, so that none hides another.
  line.append(log_field(proto)).append(" ").append(log_field(source)).append(" ");
  line.append(log_field(command)).append(" ").append(log_field(outcome)).append(" ").append(took);
  write(line);
}

struct EventHub::State {
  std::mutex mutex;
  std::vector<HubEvent> queued;  // mutex
  std::uint64_t last_id = 0;     // mutex
  bool drain_posted = false;     // mutex
  // The loop's own.
  std::map<int, std::shared_ptr<const Listener>> listeners;
  int next_id = 1;
  std::deque<HubEvent> backlog;
};

namespace {

void drain(EventHub::State& hub) {
  std::vector<HubEvent> events;
  {
    std::lock_guard lock(hub.mutex);
    events.swap(hub.queued);
    hub.drain_posted = false;
  }
  for (const HubEvent& event : events) {
    hub.backlog.push_back(event);
    if (hub.backlog.size() > EventHub::kBacklogEvents) hub.backlog.pop_front();
  }
  // The listeners as they are now, each held here as well: one that unsubscribes while it is
  // called (a stream closing itself) is freed only when this copy goes.
  const std::vector<std::pair<int, std::shared_ptr<const EventHub::Listener>>> listeners(
      hub.listeners.begin(), hub.listeners.end());
  for (const auto& [id, listener] : listeners) {
    if (hub.listeners.contains(id)) (*listener)(events);
  }
}

}  // namespace

EventHub::EventHub(std::shared_ptr<Poster> loop)
    : loop_(std::move(loop)), state_(std::make_shared<State>()) {}

EventHub::~EventHub() = default;

void EventHub::publish(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(
      HubEvent{++state_->last_id, std::string(event), json::write_compact(payload)});
  if (state_->drain_posted) return;
  // Posted under the lock: an event queued after this one is either taken by this drain or
  // posts its own, and either way its drain is in the mailbox before the command that emitted
  // it can post its answer. One drain takes the whole queue, so a burst is one task.
  state_->drain_posted = loop_->post([weak = std::weak_ptr<State>(state_)] {
    if (auto hub = weak.lock()) drain(*hub);
  });
  // A loop that has closed delivers nothing more; nothing is kept for it.
  if (!state_->drain_posted) state_->queued.clear();
}

int EventHub::subscribe(Listener listener) {
  const int id = state_->next_id++;
  state_->listeners.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

void EventHub::unsubscribe(int id) {
  state_->listeners.erase(id);
}

std::vector<HubEvent> EventHub::since(std::uint64_t after) const {
  std::vector<HubEvent> missed;
  for (const HubEvent& event : state_->backlog)
    if (event.id > after) missed.push_back(event);
  return missed;
}

std::string address_text(const void* sockaddr_data, std::size_t length) {
  const auto* address = static_cast<const sockaddr*>(sockaddr_data);
  char host[INET6_ADDRSTRLEN] = "?";
  std::string text;
  // Built by append: GCC 12 at -O3 warns falsely (-Wrestrict) about operator+ and literals here.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_data);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return text.append(host).append(":").append(std::to_string(ntohs(in->sin_port)));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr_data);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return text.append("[").append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
  }
  return std::string(1, '?');
}

}  // namespace velmora::serve
