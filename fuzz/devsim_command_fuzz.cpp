// SPDX-License-Identifier: MIT
// The simulator's parser for what arrives on its ports: command lines (TCP 8888), datagrams
// (UDP 8888) and an upload's size line. The input is split at line feeds and every line goes
// through all three against one device state, so command sequences (grid size changes, then
// point moves) are reached. The state must stay whole and every reply it builds must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "device_state.hpp"
#include "text.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool parses(const std::string& text) {
  return velmora::json::parse(text).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::devsim;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DeviceState state;
  while (true) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);

    const Handling handling = handle_command(state, line);
    if (handling.action == Action::delete_file) require(check_plain_name(handling.name).ok());
    if (handling.action == Action::report_state) require(parses(handling.reply));
    (void)handle_datagram(state, line);
    if (auto parsed = parse_size_line(line, 1u << 20); parsed) require(*parsed <= (1u << 20));

    const WarpGrid& grid = state.warp;
    require(grid.density >= WarpGrid::kMinDensity && grid.density <= WarpGrid::kMaxDensity);
    require(grid.offsets.size() == static_cast<std::size_t>(grid.density * grid.density));
    require(grid.selected_row >= 0 && grid.selected_row < grid.density);
    require(grid.selected_col >= 0 && grid.selected_col < grid.density);

    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  require(parses(state_json(state)));
  require(parses(discovery_reply(state)));
  require(parses(file_list_json({{velmora::lossy_utf8(input), 1}}, "127.0.0.2")));
  return 0;
}
