// SPDX-License-Identifier: MIT
#pragma once
// The simulator's event log: one compact JSON object per line, written with one write(2) to a
// file opened for appending, so each event is complete and visible as soon as it happened and
// tests can read exactly what arrived. Received bytes go in "line" as text (invalid UTF-8
// replaced by U+FFFD); when they were not valid UTF-8, "hex" holds the exact bytes as well.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "common/unique_fd.hpp"

namespace velmora::devsim {

class EventLog {
 public:
  // "" logs nothing; "-" logs to standard output.
  static Outcome<EventLog> open(const std::string& path);

  void write(json::Object event) const;

  // Adds `key` (and `key`_hex when the bytes are not UTF-8) to an event.
  static void put_bytes(json::Object& event, const std::string& key, std::string_view bytes);

 private:
  explicit EventLog(UniqueFd fd, bool enabled) : fd_(std::move(fd)), enabled_(enabled) {}
  UniqueFd fd_;
  bool enabled_ = false;
};

}  // namespace velmora::devsim
