#include "device_watch.hpp"

#include <deque>

namespace velmora::serve {

struct DeviceWatch::State {
  Door& door;
  RequestLog& log;
  Changed changed;
  json::Value roster = json::Array{};  // as the last scan answered it
  std::optional<json::Value> latest;   // the devices that answered the last scan
  DeviceWatch::Scanned scanned = {};
  bool scanning = false;          // the watch's own scan runs
  std::deque<json::Value> found;  // scans not yet in the roster, oldest first
  bool watching = false;          // a watch_scan runs
  std::string last_failure;       // logged once until the scans succeed again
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

// The roster's devices that answered its latest scan: none of their scans missed.
json::Value answered(const json::Value& roster) {
  json::Array devices;
  if (const auto* items = roster.get_if<json::Array>())
    for (const json::Value& device : *items) {
      const json::Value* missed = json::member(device, "missedScans");
      const auto* count = missed != nullptr ? missed->get_if<std::int64_t>() : nullptr;
      const auto* unsigned_count = missed != nullptr ? missed->get_if<std::uint64_t>() : nullptr;
      if ((count != nullptr && *count == 0) || (unsigned_count != nullptr && *unsigned_count == 0))
        devices.push_back(device);
    }
  return devices;
}

void record(DeviceWatch::State& state, const CommandOutcome& outcome) {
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
  state.latest = answered(state.roster);
  if (state.scanned) state.scanned(*state.latest);
}

// Hands the oldest scan not yet in the roster to watch_scan, with the roster the last one
// answered: one at a time, so that no scan's update is lost to another's.
void take_next(const std::shared_ptr<DeviceWatch::State>& shared) {
  if (shared->watching || shared->found.empty()) return;
  shared->watching = true;
  json::Value devices = std::move(shared->found.front());
  shared->found.pop_front();
  shared->door.submit(Face::http, "watch_scan",
                      Arguments{json::node_from(json::Record{{"roster", shared->roster},
                                                             {"devices", std::move(devices)}})},
                      [weak = std::weak_ptr<DeviceWatch::State>(shared)](CommandOutcome outcome) {
                        auto state = weak.lock();
                        if (!state) return;
                        state->watching = false;
                        record(*state, outcome);
                        take_next(state);
                      });
}

// One scan at a time: a scan that outlasts the interval is not stacked up behind.
gboolean scan(gpointer data) {
  const auto& shared = *static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
  if (shared->scanning) return G_SOURCE_CONTINUE;
  shared->scanning = true;
  // The scan itself is scan_devices, which every face's scan is, so that the wall record notes
  // the service's scans too; the door hands what it found to `found` like any other scan. The
  // engine answers on the main loop, where the roster is kept.
  shared->door.submit(Face::http, std::string(kScanCommand), arguments_from_text("{}"),
                      [weak = std::weak_ptr<DeviceWatch::State>(shared)](CommandOutcome found) {
                        auto state = weak.lock();
                        if (!state) return;
                        state->scanning = false;
                        if (!found) record(*state, found);
                      });
  return G_SOURCE_CONTINUE;
}

void free_holder(gpointer data) {
  delete static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
}

}  // namespace

DeviceWatch::DeviceWatch(Door& door, RequestLog& log,
                         std::optional<std::chrono::milliseconds> interval, Changed changed)
    : state_(std::make_shared<State>(door, log, std::move(changed))) {
  if (!interval) return;
  auto* holder = new std::shared_ptr<State>(state_);
  scan(holder);
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval->count()), scan,
                              holder, free_holder);
}

DeviceWatch::~DeviceWatch() {
  if (timer_ != 0) g_source_remove(timer_);
}

void DeviceWatch::found(const json::Value& devices) {
  state_->found.push_back(devices);
  take_next(state_);
}

json::Value DeviceWatch::devices() const {
  return state_->roster;
}

std::optional<json::Value> DeviceWatch::latest_scan() const {
  return state_->latest;
}

void DeviceWatch::on_scan(Scanned scanned) {
  state_->scanned = std::move(scanned);
}

}  // namespace velmora::serve
