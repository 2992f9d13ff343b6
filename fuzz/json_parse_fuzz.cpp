// SPDX-License-Identifier: MIT
// Any bytes: the reader either refuses them with a message or accepts a value that, written
// back, reads again to the same value, the same as the node built from the value directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text);
  if (!parsed) {
    if (parsed.error().empty() || !parsed.failure().offset) std::abort();
    (void)describe_at(parsed.failure(), text);
    return 0;
  }
  const Value value = to_value(*parsed);
  const std::string written = write_compact(value);
  auto again = parse(written);
  if (!again) std::abort();
  if (!(to_value(*again) == value)) std::abort();
  if (!(to_value(node_from(value)) == value)) std::abort();
  (void)write_pretty(value);
  return 0;
}
