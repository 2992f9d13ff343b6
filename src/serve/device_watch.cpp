#include "device_watch.hpp"

namespace velmora::serve {

struct DeviceWatch::State {
  Door& door;
  RequestLog& log;
  Changed changed;
  json::Value roster = json::Array{};  // as the last scan answered it
  bool scanning = false;
  std::string last_failure;  // logged once until the scans succeed again
};

namespace {

// The addresses of the devices listed under `name` in a watch_scan answer.
std::vector<std::string> addresses(const json::Value& answer, std::string_view name) {
  std::vector<std::string> ips;
  const json::Value* list = json::member(answer, name);
  if (const auto* items = list != nullptr ? list->get_if<json::Array>() : nullptr)
    for (const json::Value& device : *items)
      if (const json::Value* ip = json::member(device, "ip"))
        if (const auto* text = ip->get_if<std::string>()) ips.push_back(*text);
  return ips;
}

void record(DeviceWatch::State& state, const CommandOutcome& outcome) {
  state.scanning = false;
  const json::Value* roster = outcome ? json::member(*outcome, "roster") : nullptr;
  if (roster == nullptr) {
    const std::string failure = outcome ? std::string("no roster in the answer") : outcome.error();
    if (failure != state.last_failure) state.log.note("device watch: scan failed: " + failure);
    state.last_failure = failure;
    return;
  }
  state.last_failure.clear();
  state.roster = *roster;
  // Devices that came online (first seen or back), then those that went offline.
  for (const auto& [name, online] : {std::pair{"new", true}, std::pair{"offline", false}}) {
    for (const std::string& ip : addresses(*outcome, name)) {
      state.log.note("device watch: " + ip + (online ? " online" : " offline"));
      if (state.changed) state.changed(DeviceWatch::Change{ip, online});
    }
  }
}

// One scan at a time: a scan that outlasts the interval is not stacked up behind.
gboolean scan(gpointer data) {
  const auto& shared = *static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
  if (shared->scanning) return G_SOURCE_CONTINUE;
  shared->scanning = true;
  // The engine answers on the main loop, where the roster is kept.
  shared->door.submit(Face::http, "watch_scan",
                      Arguments{json::node_from(json::Record{{"roster", shared->roster}})},
                      [weak = std::weak_ptr<DeviceWatch::State>(shared)](CommandOutcome outcome) {
                        if (auto state = weak.lock()) record(*state, outcome);
                      });
  return G_SOURCE_CONTINUE;
}

void free_holder(gpointer data) {
  delete static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
}

}  // namespace

DeviceWatch::DeviceWatch(Door& door, RequestLog& log, std::chrono::milliseconds interval,
                         Changed changed)
    : state_(std::make_shared<State>(door, log, std::move(changed))) {
  auto* holder = new std::shared_ptr<State>(state_);
  scan(holder);
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), scan,
                              holder, free_holder);
}

DeviceWatch::~DeviceWatch() {
  g_source_remove(timer_);
}

json::Value DeviceWatch::devices() const {
  return state_->roster;
}

}  // namespace velmora::serve
