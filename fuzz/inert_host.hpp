#pragma once
// A host for fuzzing the command table: events go nowhere and there are no directories, so no
// command can touch the disk.
#include "commands/host.hpp"

namespace velmora::fuzzing {

class InertHost : public Host {
 public:
  void emit(std::string_view, const json::Value&) override {}
  Outcome<std::filesystem::path> resource_dir() const override { return fail("none"); }
  Outcome<std::filesystem::path> data_dir() const override { return fail("none"); }
};

}  // namespace velmora::fuzzing
