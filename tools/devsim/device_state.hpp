// SPDX-License-Identifier: MIT
#pragma once
// The simulated device's state and the pure handling of what arrives on its ports: one command
// line from TCP 8888, one datagram from UDP 8888. Nothing here touches a socket or a file; the
// file commands come back as an `Action` for the server to carry out on the storage folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/settings.hpp"

namespace velmora::devsim {

// The warping grid an operator edits with the direction pads: `density` control points per
// side, one of them selected, each with a pixel offset from its rest position.
struct WarpGrid {
  static constexpr std::int32_t kMinDensity = 2;
  static constexpr std::int32_t kMaxDensity = 32;

  std::int32_t density = 4;
  std::int32_t selected_row = 0;  // counted from 0, top to bottom
  std::int32_t selected_col = 0;  // counted from 0, left to right
  std::vector<std::pair<std::int32_t, std::int32_t>> offsets =
      std::vector<std::pair<std::int32_t, std::int32_t>>(16);  // row-major, (dx, dy)
  bool visible = false;

  void set_density(std::int32_t value);
};

// The sixteen settings of the protocol's record, kept in double precision, plus what only the
// simulator tracks. A fresh device holds the settings the page's inputs start at.
struct DeviceState : protocol::DeviceSettings<double> {
  DeviceState();

  bool is_master = false;
  bool info_visible = false;
  std::string playback = "stopped";  // playing, paused, stopped, blackout
  WarpGrid warp;
};

enum class Verdict {
  applied,  // the command changed (or confirmed) the state
  query,    // the command asks for a reply line
  refused,  // understood, but a value was missing, of the wrong kind or unsafe
  invalid,  // not a JSON object with a text "cmd"
  unknown,  // a "cmd" this device does not know
};

enum class Action {
  none,
  list_files,    // reply with the stored files
  delete_file,   // remove the file `name` from the storage folder
  report_state,  // reply with `reply` (the whole state; a simulator-only query)
};

struct Handling {
  Verdict verdict = Verdict::invalid;
  std::string cmd;     // the "cmd" text when there was one
  std::string detail;  // what changed, or why nothing did
  Action action = Action::none;
  std::string name;   // for Action::delete_file: an already checked plain name
  std::string reply;  // for Action::report_state: the reply line without its line feed
};

// Applies one command line (without its line feed) to `state`.
Handling handle_command(DeviceState& state, std::string_view line);

enum class DatagramKind { probe, global, ignored };

struct DatagramHandling {
  DatagramKind kind = DatagramKind::ignored;
  std::string detail;
};

// Recognises the discovery probe and applies the global playback commands.
DatagramHandling handle_datagram(DeviceState& state, std::string_view payload);

// The discovery reply: "group", "row", "col", "isMaster", "blendPct", "gamma" first, then a few
// members of the simulator's own.
std::string discovery_reply(const DeviceState& state);

// Everything the simulator holds, as one compact JSON object.
std::string state_json(const DeviceState& state);

// One stored file as listed by LIST_FILES.
struct StoredFile {
  std::string name;
  std::uint64_t size = 0;
};

// The LIST_FILES reply line, without its line feed: [{"name":…,"size":…,"ip":…},…].
std::string file_list_json(const std::vector<StoredFile>& files, std::string_view ip);

std::string_view verdict_name(Verdict verdict);
std::string_view datagram_kind_name(DatagramKind kind);

}  // namespace velmora::devsim
