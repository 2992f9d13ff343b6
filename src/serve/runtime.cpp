#include "runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace velmora::serve {

void RequestLog::note(std::string_view line) {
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
  line.append(proto).append(" ").append(source).append(" ").append(command).append(" ");
  line.append(outcome).append(" ").append(took);
  note(line);
}

EventHub::~EventHub() {
  std::lock_guard lock(mutex_);
  if (drain_source_ != 0) g_source_remove(drain_source_);
}

void EventHub::publish(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(mutex_);
  queued_.push_back(HubEvent{++last_id_, std::string(event), json::write_compact(payload)});
  // One drain at a time takes the whole queue, so events reach listeners in emission order.
  if (drain_source_ == 0) drain_source_ = g_idle_add(&EventHub::drain, this);
}

gboolean EventHub::drain(gpointer self) {
  auto& hub = *static_cast<EventHub*>(self);
  std::vector<HubEvent> events;
  {
    std::lock_guard lock(hub.mutex_);
    events.swap(hub.queued_);
    hub.drain_source_ = 0;
  }
  for (const HubEvent& event : events) {
    hub.backlog_.push_back(event);
    if (hub.backlog_.size() > kBacklogEvents) hub.backlog_.pop_front();
  }
  // The listeners as they are now, each held here as well: one that unsubscribes while it is
  // called (a stream closing itself) is freed only when this copy goes.
  const std::vector<std::pair<int, std::shared_ptr<const Listener>>> listeners(
      hub.listeners_.begin(), hub.listeners_.end());
  for (const auto& [id, listener] : listeners) {
    if (hub.listeners_.contains(id)) (*listener)(events);
  }
  return G_SOURCE_REMOVE;
}

int EventHub::subscribe(Listener listener) {
  const int id = next_id_++;
  listeners_.emplace(id, std::make_shared<const Listener>(std::move(listener)));
  return id;
}

void EventHub::unsubscribe(int id) {
  listeners_.erase(id);
}

std::vector<HubEvent> EventHub::since(std::uint64_t after) const {
  std::vector<HubEvent> missed;
  for (const HubEvent& event : backlog_)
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
