// SPDX-License-Identifier: MIT
#pragma once
// The short requests of one lane of one face waiting for a worker (internal to the engine).
//
// Each request has a key. Requests of one key start in arrival order, and at most `at_once` of
// them run together; a request whose key has no room is passed over, so a busy key never holds
// up another. The queue is bounded. Not locked: the engine holds its mutex around every call.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

template <class Item>
class LaneQueue {
 public:
  struct Limits {
    std::size_t waiting = 1;  // requests waiting at most; beyond, push refuses
    std::size_t shared = 1;   // running at once for the empty key
    std::size_t per_key = 1;  // running at once for any other key
  };

  explicit LaneQueue(Limits limits = {}) : limits_(limits) {}

  // False when the queue is full: the caller answers the request as busy.
  bool push(std::string key, Item item) {
    if (waiting_.size() >= limits_.waiting) return false;
    waiting_.push_back({std::move(key), std::move(item)});
    return true;
  }

  // The oldest request whose key has room, its key now counted as running; empty when none may
  // start. Scans the waiting requests, which the limit keeps few.
  std::optional<std::pair<std::string, Item>> take() {
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      if (!has_room(at->first)) continue;
      auto taken = std::move(*at);
      waiting_.erase(at);
      ++running_[taken.first];
      return taken;
    }
    return std::nullopt;
  }

  // A request taken under `key` has ended.
  void done(const std::string& key) {
    const auto found = running_.find(key);
    if (found == running_.end()) return;
    if (--found->second == 0) running_.erase(found);
  }

  // How many waiting requests could start now, one worker each.
  std::size_t startable() const {
    std::map<std::string, std::size_t> would_run = running_;
    std::size_t count = 0;
    for (const auto& [key, item] : waiting_) {
      std::size_t& running = would_run[key];
      if (running >= at_once(key)) continue;
      ++running;
      ++count;
    }
    return count;
  }

  // Withdraws the request pushed last (nobody can run it).
  void withdraw_last() {
    if (!waiting_.empty()) waiting_.pop_back();
  }

  // Every waiting request, in arrival order; the queue is empty afterwards.
  std::vector<Item> drain() {
    std::vector<Item> items;
    items.reserve(waiting_.size());
    for (auto& [key, item] : waiting_) items.push_back(std::move(item));
    waiting_.clear();
    return items;
  }

  bool empty() const { return waiting_.empty(); }

 private:
  std::size_t at_once(const std::string& key) const {
    return key.empty() ? limits_.shared : limits_.per_key;
  }
  bool has_room(const std::string& key) const {
    const auto found = running_.find(key);
    return found == running_.end() || found->second < at_once(key);
  }

  Limits limits_;
  std::deque<std::pair<std::string, Item>> waiting_;
  std::map<std::string, std::size_t> running_;  // keys with a request running, bounded by workers
};

}  // namespace velmora
