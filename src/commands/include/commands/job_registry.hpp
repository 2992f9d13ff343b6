// SPDX-License-Identifier: MIT
#pragma once
// The background jobs of one engine, whichever face started them: what each is doing, how it
// ended, how long it is kept, and the stop of each one still running. One registry belongs to the
// engine of one command table: nothing is global. Safe from any thread.
//
// A job, as JSON:
//   {"id","command","face","state":"running"|"done"|"failed"|"cancelled","stage",
//    "progress":{"current","total"}} and, once it has ended, "value" (done) or
//    "error":{"text","kind"} (failed, cancelled). A done job's value is replaced by
//    "valueBytes" (its size as compact JSON) where it is left out: in a list, when it is larger
//    than `listed_value_bytes`, and everywhere once the registry has let it go to stay within
//    `value_bytes` (then "valueGone": true as well).
// "face" is the face that started it ("window", "cli", "http", "osc"). "stage" is "accepted"
// until the job's first progress event (it may wait for a place in the engine's job pool
// meanwhile), then that event's "stage" member when it has one (a distribution's per-device
// step) or else its "message"; a final stage ("done", "failed", "cancelled") only once the job has
// ended, when it is the state. "progress" is the current
// and total of the last event that carried both. A stage is kept to 256 bytes and an error's
// text to 4 KiB (cut at a character, ending "…"); the command's answer has them whole.
//
// Ids the registry issues are "j-<tag>-<n>": the tag is drawn when the registry is made, so ids
// of one process differ from those of the process before it.
//
// Retention: a finished job stays readable for `keep` after it ended; at most `most` jobs are
// held, running or not. Beyond that the oldest finished job makes room even before its time;
// when every job held is running, a new one is refused (busy). The large values of the finished
// jobs (over `listed_value_bytes`) take at most `value_bytes` together: beyond that the oldest
// are let go (their jobs stay, with the value's size), the newest one is always kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora {

// Six letters and digits drawn from the system's entropy: what names one run of a process in the
// ids it issues.
std::string draw_instance_tag();

enum class JobState { running, done, failed, cancelled };
std::string_view job_state_name(JobState state);

struct Job {
  std::string id;
  std::string command;
  std::string face;
  JobState state = JobState::running;
  std::string stage = "accepted";
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  json::Value value;            // done, unless left out
  std::size_t value_bytes = 0;  // done: the value's size as compact JSON
  bool value_left_out = false;  // the value is not in this copy (see the top of this file)
  bool value_gone = false;      // the registry no longer holds it
  std::string error;            // failed, cancelled
  FailureKind kind = FailureKind::internal;
  std::chrono::steady_clock::time_point ended;
};

json::Value job_json(const Job& job);

// A job id a caller may choose: 1 to 64 characters, each a letter, digit, '-', '_', '.' or '~',
// so that it stands in a path as it is, and not "." or "..". The refusal says why.
Status check_job_id(std::string_view id);

struct JobLimits {
  std::chrono::seconds keep{600};
  std::size_t most = 1000;
  // A list of every job stays small whatever the jobs answered: larger values are only in the
  // job read by its id.
  std::size_t listed_value_bytes = 4 * 1024;
  std::size_t value_bytes = 64 * 1024 * 1024;
};

class JobRegistry {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // An empty `tag` draws a fresh one.
  explicit JobRegistry(JobLimits limits = {}, Now now = std::chrono::steady_clock::now,
                       std::string tag = {});

  // Registers a job about to run or wait for a place; `cancel` requests `stop`. Refused (busy)
  // when a running job holds the id, or when `most` jobs run already. A finished job with the
  // same id is replaced.
  Outcome<Job> begin(const std::string& id, const std::string& command, std::string face,
                     std::stop_source stop = {});
  // An id no job held has: "j-<tag>-1", "j-<tag>-2", ...
  std::string fresh_id();
  // The tag of this registry's ids, which names the process's instance.
  const std::string& tag() const { return tag_; }
  // One progress event of a running job; ignored for any other.
  void progress(std::string_view id, const json::Value& payload);
  // The outcome of a running job; false when no such job runs.
  bool finish(std::string_view id, const Outcome<json::Value>& outcome);

  // Asks the running job `id` to stop; false when no such job runs.
  bool cancel(std::string_view id);

  std::optional<Job> find(std::string_view id);
  // Every job held, in the order they began; values over `listed_value_bytes` left out.
  std::vector<Job> list();

 private:
  struct Entry {
    Job job;
    std::stop_source stop;
  };
  void drop_expired();
  void erase(std::deque<Entry>::iterator entry);
  // Lets the oldest values go until those held fit `value_bytes` (the newest is kept).
  void fit_values();
  std::deque<Entry>::iterator locate(std::string_view id);

  const JobLimits limits_;
  const Now now_;
  const std::string tag_;
  std::mutex mutex_;
  std::deque<Entry> jobs_;  // in the order they began
  std::uint64_t issued_ = 0;
  std::size_t value_bytes_ = 0;  // the values held, as compact JSON
};

}  // namespace velmora
