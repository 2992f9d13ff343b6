#include "runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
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
  explicit State(BacklogLimits l) : limits(l) {}
  const BacklogLimits limits;
  std::mutex mutex;
  std::vector<HubEvent> queued;  // mutex
  std::uint64_t last_id = 0;     // mutex
  bool drain_posted = false;     // mutex
  // The loop's own.
  std::map<int, std::shared_ptr<const Listener>> listeners;
  int next_id = 1;
  std::deque<HubEvent> backlog;  // consecutive numbers, oldest first
  std::size_t backlog_bytes = 0;
  std::uint64_t delivered = 0;
};

namespace {

void keep(EventHub::State& hub, HubEvent event) {
  hub.delivered = event.id;
  hub.backlog_bytes += event.payload.size();
  hub.backlog.push_back(std::move(event));
  while (hub.backlog.size() > 1 &&
         (hub.backlog.size() > hub.limits.events || hub.backlog_bytes > hub.limits.bytes)) {
    hub.backlog_bytes -= hub.backlog.front().payload.size();
    hub.backlog.pop_front();
  }
}

void drain(EventHub::State& hub) {
  std::vector<HubEvent> events;
  {
    std::lock_guard lock(hub.mutex);
    events.swap(hub.queued);
    hub.drain_posted = false;
  }
  for (const HubEvent& event : events) keep(hub, event);
  // The listeners as they are now, each held here as well: one that unsubscribes while it is
  // called (a stream closing itself) is freed only when this copy goes.
  const std::vector<std::pair<int, std::shared_ptr<const EventHub::Listener>>> listeners(
      hub.listeners.begin(), hub.listeners.end());
  for (const auto& [id, listener] : listeners) {
    if (hub.listeners.contains(id)) (*listener)(events);
  }
}

}  // namespace

EventHub::EventHub(std::shared_ptr<Poster> loop, std::string instance, BacklogLimits backlog)
    : loop_(std::move(loop)),
      instance_(instance.empty() ? draw_instance_tag() : std::move(instance)),
      state_(std::make_shared<State>(backlog)) {}

EventHub::~EventHub() = default;

void EventHub::publish(std::string_view event, const json::Value& payload) {
  // Written on the command's thread, outside the lock: a large payload costs its own thread.
  std::string written = json::write_compact(payload);
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(HubEvent{++state_->last_id, std::string(event), std::move(written)});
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

std::string EventHub::id_text(std::uint64_t number) const {
  return instance_ + "-" + std::to_string(number);
}

EventHub::Resume EventHub::resume(std::string_view last_event_id) const {
  const State& hub = *state_;
  const std::uint64_t first = hub.backlog.empty() ? hub.delivered + 1 : hub.backlog.front().id;
  const auto whole = [&](std::string why) { return Resume{first, std::move(why)}; };
  while (!last_event_id.empty() && last_event_id.front() == ' ') last_event_id.remove_prefix(1);
  while (!last_event_id.empty() && last_event_id.back() == ' ') last_event_id.remove_suffix(1);
  const auto dash = last_event_id.rfind('-');
  if (dash == std::string_view::npos || last_event_id.substr(0, dash) != instance_)
    return whole("not an event of this instance of the service");
  const std::string_view digits = last_event_id.substr(dash + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
      number > hub.delivered)
    return whole("not an event of this instance of the service");
  if (number + 1 < first) return whole("older than the events the service still holds");
  return Resume{number + 1, {}};
}

const HubEvent* EventHub::held(std::uint64_t number) const {
  const State& hub = *state_;
  if (hub.backlog.empty() || number < hub.backlog.front().id || number > hub.delivered)
    return nullptr;
  return &hub.backlog[number - hub.backlog.front().id];
}

std::uint64_t EventHub::last_delivered() const {
  return state_->delivered;
}

std::size_t EventHub::backlog_bytes() const {
  return state_->backlog_bytes;
}

std::string address_text(const void* sockaddr_data, std::size_t length) {
  const auto* address = static_cast<const sockaddr*>(sockaddr_data);
  char host[INET6_ADDRSTRLEN] = "?";
  std::string text;
  // Built by append: GCC 12 at -O3 warns falsely (-Wrestrict) about operator+ and literals here.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_data);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // The port is stored in network byte order: the bytes 0x1F 0x90 print as 8080.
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
