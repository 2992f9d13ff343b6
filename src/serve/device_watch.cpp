#include "device_watch.hpp"

#include <algorithm>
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
  bool scanning = false;
  std::string last_failure;  // logged once until the scans succeed again
  bool said_full = false;    // the roster's bound is logged once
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
  state.scanning = false;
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

// {"roster": roster}, converted without a copy of the roster first.
json::Node roster_arguments(const json::Value& roster) {
  json::Node args;
  args.kind = json::Node::Kind::object;
  args.members.emplace_back("roster", json::node_from(roster));
  return args;
}

// One scan at a time: a scan that outlasts the interval is not stacked up behind.
gboolean scan(gpointer data) {
  const auto& shared = *static_cast<std::shared_ptr<DeviceWatch::State>*>(data);
  if (shared->scanning) return G_SOURCE_CONTINUE;
  shared->scanning = true;
  // watch_scan scans itself, in the scans' lane of the engine, so that what a scan found, which
  // may be thousands of replies, never passes through the main loop: only the roster does,
  // which is bounded. The wall record notes these scans as it notes scan_devices. The engine
  // answers on the main loop, where the roster is kept.
  shared->door.submit(Face::http, "watch_scan", Arguments{roster_arguments(roster_of(*shared))},
                      [weak = std::weak_ptr<DeviceWatch::State>(shared)](CommandOutcome outcome) {
                        if (auto watched = weak.lock()) record(*watched, std::move(outcome));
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
