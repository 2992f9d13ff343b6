// Any bytes: the reader either refuses them with a message or accepts a value that, written
// back, reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text);
  if (auto* error = std::get_if<ReadError>(&parsed)) {
    if (error->reason.empty()) std::abort();
    (void)describe_at(*error, text);
    return 0;
  }
  const Value value = to_value(std::get<Node>(parsed));
  const std::string written = write_compact(value);
  auto again = parse(written);
  if (!std::holds_alternative<Node>(again)) std::abort();
  if (!(to_value(std::get<Node>(again)) == value)) std::abort();
  (void)write_pretty(value);
  return 0;
}
