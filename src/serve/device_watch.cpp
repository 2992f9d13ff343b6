#include "device_watch.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace velmora::serve {

namespace {

// Each scan names at most this many devices that came online and as many that went offline, in
// the log and to the feedback; the rest are counted in one line, so a peer answering from ever
// new addresses cannot flood either.
constexpr std::size_t kChangesNamedPerScan = 32;

}  // namespace

struct DeviceWatch::State {
  Door& door;
  RequestLog& log;
  Changed changed;
  // watch_scan's last answer, kept whole (moved, not copied: the main loop spends no time on
  // the roster's size); its roster is what the next scan is handed.
  json::Value answer = json::Record{{"roster", json::Array{}}};
  bool scanned_once = false;
  DeviceWatch::Scanned scanned = {};
  bool busy = false;              // a watch_scan runs: the roster takes one scan at a time
  std::deque<json::Value> found;  // clients' scans not yet in the roster, oldest first
  std::string last_failure;       // logged once until the scans succeed again
  bool said_full = false;         // the roster's bound is logged once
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

std::size_t roster_size(const json::Value& roster) {
  const auto* items = roster.get_if<json::Array>();
  return items != nullptr ? items->size() : 0;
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

const json::Value& roster_of(const DeviceWatch::State& state) {
  static const json::Value none = json::Array{};
  const json::Value* roster = json::member(state.answer, "roster");
  return roster != nullptr ? *roster : none;
}

void record(DeviceWatch::State& state, CommandOutcome outcome) {
  const json::Value* roster = outcome ? json::member(*outcome, "roster") : nullptr;
  if (roster == nullptr) {
    const std::string failure = outcome ? std::string("no roster in the answer") : outcome.error();
    if (failure != state.last_failure) state.log.note("device watch: scan failed: " + failure);
    state.last_failure = failure;
    return;
  }
  state.last_failure.clear();

  // Devices that came online (first seen or back), then those that went offline.
  for (const auto& [name, online] : {std::pair{"new", true}, std::pair{"offline", false}}) {
    const std::vector<std::string> ips = addresses(*outcome, name);
    const std::size_t named = std::min(ips.size(), kChangesNamedPerScan);
    for (std::size_t i = 0; i < named; ++i) {
      state.log.note("device watch: " + ips[i] + (online ? " online" : " offline"));
      if (state.changed) state.changed(DeviceWatch::Change{ips[i], online});
    }
    if (ips.size() > named)
      state.log.note("device watch: " + std::to_string(ips.size() - named) + " more devices " +
                     (online ? "online" : "offline") + " with this scan, not named one by one");
  }
  const bool full = json::member(*outcome, "forgotten") != nullptr ||
                    json::member(*outcome, "unlisted") != nullptr;
  if (full && !state.said_full) {
    state.said_full = true;
    state.log.note("device watch: the device list is full (" +
                   std::to_string(roster_size(*roster)) +
                   " devices): the devices gone longest are forgotten to make room, and new "
                   "ones find none while every listed device answers");
  }
  state.answer = std::move(outcome).value();
  state.scanned_once = true;
  if (state.scanned) state.scanned(answered(roster_of(state)));
}

// {"roster": roster} and, for a scan a client ran, {"devices"}; the roster is converted without
// a copy of it first.
json::Node watch_arguments(const json::Value& roster, std::optional<json::Value> devices) {
  json::Node args;
  args.kind = json::Node::Kind::object;
  args.members.emplace_back("roster", json::node_from(roster));
  if (devices) args.members.emplace_back("devices", json::node_from(*devices));
  return args;
}

void take_next(const std::shared_ptr<DeviceWatch::State>& shared);

// One watch_scan at a time, each handed the roster the last one answered, so that no scan's
// update is lost to another's. Without `devices` watch_scan scans itself, in the scans' lane of
// the engine, so that what the watch's own scan found, which may be thousands of replies, never
// passes through the main loop: only the roster does, which is bounded. The wall record notes
// these scans as it notes scan_devices. The engine answers on the main loop, where the roster
// is kept.
void run_watch_scan(const std::shared_ptr<DeviceWatch::State>& shared,
                    std::optional<json::Value> devices) {
  shared->busy = true;
  shared->door.submit(Face::http, "watch_scan",
                      Arguments{watch_arguments(roster_of(*shared), std::move(devices))},
                      [weak = std::weak_ptr<DeviceWatch::State>(shared)](CommandOutcome outcome) {
                        auto state = weak.lock();
                        if (!state) return;
                        state->busy = false;
                        record(*state, std::move(outcome));
                        take_next(state);
                      });
}

// The oldest scan a client ran that is not yet in the roster.
void take_next(const std::shared_ptr<DeviceWatch::State>& shared) {
  if (shared->busy || shared->found.empty()) return;
  json::Value devices = std::move(shared->found.front());
  shared->found.pop_front();
  run_watch_scan(shared, std::move(devices));
}

// A scan that outlasts the interval is not stacked up behind.
gboolean scan(gpointer data) {
  const auto& shared = *static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
  if (!shared->busy) run_watch_scan(shared, std::nullopt);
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
  return roster_of(*state_);
}

std::optional<json::Value> DeviceWatch::latest_scan() const {
  if (!state_->scanned_once) return std::nullopt;
  return answered(roster_of(*state_));
}

void DeviceWatch::on_scan(Scanned scanned) {
  state_->scanned = std::move(scanned);
}

}  // namespace velmora::serve
