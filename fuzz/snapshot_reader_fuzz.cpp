// SPDX-License-Identifier: MIT
// Snapshot file text: refused with a message, or a record that is written and read back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "common/json.hpp"
#include "snapshot/snapshot.hpp"

namespace {
// NaN never equals itself, and infinities are written as null: compare what survives a file.
bool has_non_finite(const velmora::snapshot::SnapshotConfig& config) {
  for (const auto& d : config.devices)
    for (const auto* kept : velmora::protocol::snapshot_fields)
      if (velmora::protocol::visit_field<float>(
              d.settings, *kept->record_field, [](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, float>)
                  return !std::isfinite(value);
                return false;
              }))
        return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = snapshot::parse_snapshot_text(text);
  if (!config) {
    if (config.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = json::write_pretty(snapshot::to_json(*config));
  auto again = snapshot::parse_snapshot_text(written);
  if (has_non_finite(*config)) return 0;
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
