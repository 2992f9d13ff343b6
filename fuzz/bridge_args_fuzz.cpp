// SPDX-License-Identifier: MIT
// The bridge's argument decoding for every command: the first byte picks the command, the rest is
// the arguments' JSON text. Only decoding runs here; no command touches the network or disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/registry.hpp"
#include "support/hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static test_support::NullHost host;
  static CommandTable table(host);
  static const bool registered = (register_all_commands(table), true);
  (void)registered;
  if (size == 0 || table.commands().empty()) return 0;
  const Command& command = table.commands()[data[0] % table.commands().size()];
  auto args =
      arguments_from_text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args) return 0;
  if (auto checked = command.check_arguments(*args); !checked) {
    const std::string prefix = "invalid args `";
    if (checked.error().compare(0, prefix.size(), prefix) != 0) std::abort();
  }
  return 0;
}
