#pragma once
// The console's command table as the window drives it, for reliability tests: inline commands
// answered on the calling thread, background commands answered later from their worker, events
// recorded from any thread. Every answer is waited for with a limit, so a hang shows up as a
// missing answer instead of a stuck test.
//
//   ReliabilityConsole console;
//   auto answer = console.run("send_tcp_query", R"({"ip":"127.0.0.2","cmdJson":"{}"})", 30s);
//   auto pending = console.start("send_file_to_device", args);   // a background command
//   pending.wait_for(...); pending.get();
//
// Figures go to standard output as "FIGURE key=value ..." lines that run_all.sh collects.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "common/json.hpp"

namespace velmora::testing {

class RecordingHost : public Host {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::write_compact(payload));
  }
  Outcome<std::filesystem::path> resource_dir() const override { return fail("none here"); }
  Outcome<std::filesystem::path> data_dir() const override { return fail("none here"); }

  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == event ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The success text (or compact JSON), or "error: " + the operator's error text.
inline std::string outcome_text(const CommandOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error();
  if (const auto* s = outcome->get_if<std::string>()) return *s;
  return json::write_compact(*outcome);
}

class ReliabilityConsole {
 public:
  ReliabilityConsole() { register_all_commands(table_); }

  // Dispatches a request; the future is fulfilled by its one answer.
  std::shared_future<CommandOutcome> start(std::string_view name, std::string_view args_text) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    std::shared_future<CommandOutcome> answer = promise->get_future().share();
    auto args = arguments_from_text(args_text);
    if (!args) {
      promise->set_value(args.failure());
      return answer;
    }
    table_.dispatch(name, std::move(*args),
                    [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    return answer;
  }

  // The answer text, or nothing when none came within `limit`.
  std::optional<std::string> run(std::string_view name, std::string_view args_text,
                                 std::chrono::milliseconds limit) {
    auto answer = start(name, args_text);
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return outcome_text(answer.get());
  }

  RecordingHost& host() { return host_; }

 private:
  RecordingHost host_;
  CommandTable table_{host_};  // destroyed first: joins the workers still running
};

// Open descriptors of this process.
inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;  // the iterator's own
}

// Resident memory of this process in KiB (VmRSS).
inline std::int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

inline std::string json_text(std::string_view text) {
  return json::quote(text);
}

inline void figure(const std::string& line) {
  std::cout << "FIGURE " << line << std::endl;
}

}  // namespace velmora::testing

namespace velmora::testing {

// A folder removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-reliability-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `size` bytes derived from `seed` (a different file for every seed).
inline std::filesystem::path write_file(const std::filesystem::path& path, std::uint64_t size,
                                        std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::string block(65536, '\0');
  while (size > 0) {
    for (char& c : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  return path;
}

// FNV-1a over a whole file: enough to tell that two copies are the same bytes.
inline std::uint64_t file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::vector<char> block(65536);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash ^= static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

}  // namespace velmora::testing
