// SPDX-License-Identifier: MIT
#pragma once
// A snapshot's device entry from its values in the file's member order, as the fixtures spell
// them: address, row, column, blend width, feather, red zone, the three gains, brightness, gamma.
// A target that includes it links velmora_snapshot.

#include <cstdint>
#include <string>
#include <utility>

#include "snapshot/snapshot.hpp"

namespace velmora::test_support {

inline snapshot::DeviceSnapshot snapshot_entry(std::string ip, std::int32_t row, std::int32_t col,
                                               std::int32_t blend_pct, bool enable_feather,
                                               bool show_red_zone, float color_r, float color_g,
                                               float color_b, float brightness, float gamma) {
  snapshot::DeviceSnapshot entry{.settings = {}, .ip = std::move(ip)};
  auto& s = entry.settings;
  s.self_row = row;
  s.self_col = col;
  s.blend_percentage = blend_pct;
  s.enable_feather = enable_feather;
  s.show_red_zone = show_red_zone;
  s.color_r = color_r;
  s.color_g = color_g;
  s.color_b = color_b;
  s.brightness = brightness;
  s.gamma = gamma;
  return entry;
}

}  // namespace velmora::test_support
