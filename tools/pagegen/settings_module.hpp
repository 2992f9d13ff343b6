// SPDX-License-Identifier: MIT
#pragma once
// The page's table of settings, written from the protocol's: for each single-setting command the
// id of the page input that holds its value, the member that carries it, the value's kind and the
// configuration record's field it sets (the wall record names settings by it). The
// page's apply buttons read it, so a setting added or renamed in src/protocol reaches the page
// at the next build; only the labels are the page's own (index.html).

#include <string>
#include <string_view>
#include <vector>

namespace velmora::pagegen {

struct PageSetting {
  std::string input_id;      // "cfg-blend-pct"
  std::string_view command;  // "SET_BLEND_PCT"
  std::string_view key;      // "blendPct"
  std::string_view kind;     // "integer", "real" or "boolean", as the device takes the value
  std::string_view field;    // "blend_percentage": the configuration record's field it sets
};

// The page names a setting's input after its command: "SET_BLEND_PCT" is "cfg-blend-pct".
std::string input_id_for(std::string_view command);

// Every setting of the protocol's table, in its order.
std::vector<PageSetting> page_settings();

// The ES module the page imports (assets/settings-table.js): `SETTINGS`, by input id, frozen.
// The table stands in it as one JSON object after `kTableIntro`, so a test can read it back.
std::string settings_module();
inline constexpr std::string_view kTableIntro = "const table = ";

}  // namespace velmora::pagegen
