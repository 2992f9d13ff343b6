// SPDX-License-Identifier: MIT
#pragma once
// What the window asks before it closes while background jobs run: closing stops the engine,
// which cancels them (an upload's device throws away what it had received). The question names
// each job so that the operator knows what would be lost. Pure, so it is tested without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

// A running job as the engine's registry lists it: its command, its stage and progress.
struct RunningJob {
  std::string command;
  std::string stage;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
};

// Nothing when no job would be lost; else the question, one line per job.
std::optional<std::string> close_question(const std::vector<RunningJob>& jobs);

}  // namespace velmora::shell
