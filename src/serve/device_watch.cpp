#include "device_watch.hpp"

namespace velmora::serve {

struct DeviceWatch::State {
  Door& door;
  RequestLog& log;
  Changed changed;
  DeviceRoster roster;
  std::optional<json::Value> latest;
  DeviceWatch::Scanned scanned = {};
  bool scanning = false;
  std::string last_failure;  // logged once until the scans succeed again
};

namespace {

void record(DeviceWatch::State& state, const CommandOutcome& outcome) {
  state.scanning = false;
  if (!outcome) {
    if (outcome.error() != state.last_failure)
      state.log.note("device watch: scan failed: " + outcome.error());
    state.last_failure = outcome.error();
    return;
  }
  state.last_failure.clear();
  for (const auto& change : state.roster.record_scan(devices_of_scan(outcome.value()),
                                                     std::chrono::system_clock::now())) {
    state.log.note("device watch: " + change.ip + (change.online ? " online" : " offline"));
    if (state.changed) state.changed(change);
  }
  state.latest = outcome.value();
  if (state.scanned) state.scanned(*state.latest);
}

// One scan at a time: a scan that outlasts the interval is not stacked up behind.
gboolean scan(gpointer data) {
  const auto& shared = *static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
  if (shared->scanning) return G_SOURCE_CONTINUE;
  shared->scanning = true;
  // The engine answers on the main loop, where the roster lives.
  shared->door.submit(Face::http, "scan_devices", arguments_from_text("{}"),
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
    : state_(std::make_shared<State>(State{door, log, std::move(changed), {}, {}, {}, false, {}})) {
  auto* holder = new std::shared_ptr<State>(state_);
  scan(holder);
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), scan,
                              holder, free_holder);
}

DeviceWatch::~DeviceWatch() {
  g_source_remove(timer_);
}

json::Value DeviceWatch::devices() const {
  return state_->roster.to_json();
}

std::optional<json::Value> DeviceWatch::latest_scan() const {
  return state_->latest;
}

void DeviceWatch::on_scan(Scanned scanned) {
  state_->scanned = std::move(scanned);
}

}  // namespace velmora::serve
