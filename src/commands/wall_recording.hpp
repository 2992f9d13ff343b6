// SPDX-License-Identifier: MIT
#pragma once
// The wall record's notes: after each successful command that changes a device, scans it or
// lists its files, what it did is noted in walls.json, with the face that ran it. A failed
// command notes nothing, and the record never changes a command's answer: when it cannot be
// written the problem is told once through the host (until a write succeeds again). The record
// holds at most the roster's bound of devices; reaching it is told once too.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "discovery/discovery.hpp"
#include "walls/record.hpp"

namespace velmora {

class WallNotes {
 public:
  using Change = std::function<void(walls::Record&)>;

  // Applies `change` to the record of the host's data directory.
  void note(CallContext& ctx, const Change& change);
  // As `note`, answering the record as written; the failure is reported and handed back.
  Outcome<walls::Record> note_and_read(CallContext& ctx, const Change& change);

 private:
  void report(Host& host, const std::string& problem);
  // Told once: the record reached its bound and forgets devices that only answered scans.
  void report_full(Host& host);
  void cleared();

  std::mutex mutex_;
  std::string reported_;
  bool said_full_ = false;
};

// A scan's devices as the record keeps what it saw.
std::vector<walls::Seen> seen_of(const std::vector<discovery::DeviceInfo>& devices);

// A device's LIST_FILES reply as the record keeps it; nothing when it is not a list.
std::optional<walls::Listing> listing_of(std::string_view reply, std::string at);

// Where a value a command sent came from, as the record keeps it.
walls::Origin origin_of(const CallContext& ctx, walls::Source source);

// Decorates the device-changing commands of `table` (registered before) with their notes.
void note_wall_changes(CommandTable& table, const std::shared_ptr<WallNotes>& notes);

}  // namespace velmora
