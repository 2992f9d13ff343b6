#pragma once
// What the command table tests share: a host that provides nothing, and an answer as one text.

#include "commands/command_table.hpp"

namespace velmora::testing {

class NullHost : public Host {
 public:
  void emit(std::string_view, const json::Value&) override {}
  Outcome<std::filesystem::path> resource_dir() const override { return fail("none"); }
  Outcome<std::filesystem::path> data_dir() const override { return fail("unknown path"); }
};

// "ok:" and the compact JSON of the value, or "error:" and the text.
inline std::string answer_text(const CommandOutcome& outcome) {
  return outcome ? "ok:" + json::write_compact(*outcome) : "error:" + outcome.error();
}

}  // namespace velmora::testing
