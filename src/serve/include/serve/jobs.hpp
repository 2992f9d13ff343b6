#pragma once
// The jobs started over HTTP as resources a client polls (/api/v1/jobs), as pure logic: what each
// job is doing, how it ended, and how long it is kept. The server feeds it the job's progress
// events and its outcome; nothing here touches a socket or a loop. Safe from any thread.
//
// A job, as JSON:
//   {"id","command","state":"running"|"done"|"failed"|"cancelled","stage",
//    "progress":{"current","total"}} and, once it has ended, "value" (done) or
//    "error":{"text","kind"} (failed, cancelled).
// "stage" is "accepted" until the job's first progress event (it may wait for a place in the
// engine's job pool meanwhile), then that event's "stage" member when it has one (a
// distribution's per-device step) or else its "message"; once the job has ended it is the state.
// "progress" is the current and total of the last event that carried both.
//
// Retention: a finished job stays readable for `keep` after it ended; at most `most` jobs are
// held, running or not. Beyond that the oldest finished job makes room even before its time;
// when every job held is running, a new one is refused (busy).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace velmora::serve {

enum class JobState { running, done, failed, cancelled };
std::string_view job_state_name(JobState state);

struct Job {
  std::string id;
  std::string command;
  JobState state = JobState::running;
  std::string stage = "accepted";
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  json::Value value;  // done
  std::string error;  // failed, cancelled
  FailureKind kind = FailureKind::internal;
  std::chrono::steady_clock::time_point ended;
};

json::Value job_json(const Job& job);

// A job id a client may choose: 1 to 64 characters, each a letter, digit, '-', '_', '.' or '~',
// so that it stands in a path as it is. The refusal says why.
Status check_job_id(std::string_view id);

struct JobLimits {
  std::chrono::seconds keep{600};
  std::size_t most = 1000;
};

class JobBoard {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit JobBoard(JobLimits limits = {}, Now now = std::chrono::steady_clock::now);

  // Registers a running job. Refused (busy) when a running job holds the id, or when `most` jobs
  // run already. A finished job with the same id is replaced.
  Outcome<Job> begin(const std::string& id, const std::string& command);
  // An id no job on the board holds and `taken` does not claim: "job-1", "job-2", ...
  std::string fresh_id(const std::function<bool(std::string_view)>& taken = {});
  // One progress event of a running job; ignored for any other.
  void progress(std::string_view id, const json::Value& payload);
  // The outcome of a running job; the job as it ended, or nothing when no such job runs.
  std::optional<Job> finish(std::string_view id, const CommandOutcome& outcome);

  std::optional<Job> find(std::string_view id);
  // Every job held, in the order they began.
  std::vector<Job> list();

 private:
  void drop_expired();
  std::deque<Job>::iterator locate(std::string_view id);

  const JobLimits limits_;
  const Now now_;
  std::mutex mutex_;
  std::deque<Job> jobs_;  // in the order they began
  std::uint64_t issued_ = 0;
};

}  // namespace velmora::serve
