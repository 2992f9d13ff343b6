// SPDX-License-Identifier: MIT
#pragma once
// Hosts for running commands in tests, in place of the window or the command line.
//
//   NullHost host;                                   // events dropped, no directories
//   NullHost host(dir.path());                       // data directory = a scratch folder
//   NullHost host(fail("unknown path"));             // data directory lookup fails so
//   host.set_resource_dir(dir / "res");              // between commands, never during one
//   RecordingHost host;  host.events();  host.count("upload-progress");
//
// Each directory is the one the test chose or the failure text it chose ("none" by default).

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/host.hpp"

namespace velmora::test_support {

class NullHost : public Host {
 public:
  NullHost() = default;
  explicit NullHost(Outcome<std::filesystem::path> data_dir) : data_(std::move(data_dir)) {}

  void emit(std::string_view, const json::Value&) override {}
  Outcome<std::filesystem::path> resource_dir() const override { return resources_; }
  Outcome<std::filesystem::path> data_dir() const override { return data_; }

  // Not synchronised: change them only while no command of the host runs.
  void set_resource_dir(Outcome<std::filesystem::path> dir) { resources_ = std::move(dir); }
  void set_data_dir(Outcome<std::filesystem::path> dir) { data_ = std::move(dir); }

 private:
  Outcome<std::filesystem::path> resources_ = fail("none");
  Outcome<std::filesystem::path> data_ = fail("none");
};

// Keeps every event, from any thread, as "name compact-JSON-payload".
class RecordingHost : public NullHost {
 public:
  using NullHost::NullHost;

  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::write_compact(payload));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(events_.size());
    for (const auto& [name, payload] : events_) lines.push_back(name + " " + payload);
    return lines;
  }

  // How many events of that name came.
  std::size_t count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == event ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace velmora::test_support
