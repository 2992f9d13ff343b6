#include "commands/job_registry.hpp"

#include <algorithm>
#include <random>

#include "commands/events.hpp"
#include "common/utf8.hpp"

namespace velmora {

namespace {

std::optional<std::uint64_t> count_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* u = value->get_if<std::uint64_t>()) return *u;
  if (const auto* i = value->get_if<std::int64_t>(); i != nullptr && *i >= 0)
    return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

const std::string* text_of(const json::Value* value) {
  return value == nullptr ? nullptr : value->get_if<std::string>();
}

// A record's texts stay small whatever a command put in them (a message naming a 1 MB device
// address): cut at a character, marked with an ellipsis. The answer itself keeps them whole.
constexpr std::size_t kMostStageBytes = 256;
constexpr std::size_t kMostErrorBytes = 4096;
std::string kept_text(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  return std::string(utf8_prefix(text, most - 3)) + "…";
}

bool is_final_stage(std::string_view stage) {
  const auto& finals = events::final_stages();
  return std::find(finals.begin(), finals.end(), stage) != finals.end();
}

bool ended(const Job& job) {
  return job.state != JobState::running;
}

}  // namespace

// Six base-36 characters from the system's entropy: enough that two runs of the service do not
// meet, short enough to read out on a show floor.
std::string draw_instance_tag() {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device entropy;
  std::uniform_int_distribution<std::size_t> pick(0, kDigits.size() - 1);
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += kDigits[pick(entropy)];
  return tag;
}

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::running:
      return "running";
    case JobState::done:
      return events::stage::kDone;
    case JobState::failed:
      return events::stage::kFailed;
    case JobState::cancelled:
      return events::stage::kCancelled;
  }
  return "running";
}

json::Value job_json(const Job& job) {
  json::Record record{{"id", job.id},
                      {"command", job.command},
                      {"face", job.face},
                      {"state", std::string(job_state_name(job.state))},
                      {"stage", job.stage},
                      {"progress", json::Record{{"current", job.current}, {"total", job.total}}}};
  if (job.state == JobState::done && job.value_left_out) {
    record.push_back({"valueBytes", static_cast<std::uint64_t>(job.value_bytes)});
    if (job.value_gone) record.push_back({"valueGone", true});
  } else if (job.state == JobState::done) {
    record.push_back({"value", job.value});
  } else if (ended(job))
    record.push_back(
        {"error", json::Record{{"text", job.error}, {"kind", std::string(kind_name(job.kind))}}});
  return record;
}

Status check_job_id(std::string_view id) {
  constexpr std::size_t kMostChars = 64;
  if (id.empty() || id.size() > kMostChars)
    return fail("jobId must be 1 to " + std::to_string(kMostChars) + " characters",
                FailureKind::invalid_argument);
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  if (!std::all_of(id.begin(), id.end(), plain))
    return fail("jobId may hold only letters, digits, '-', '_', '.' and '~'",
                FailureKind::invalid_argument);
  // A path folds these away: the job could be neither read nor cancelled by its id.
  if (id == "." || id == "..")
    return fail("jobId may not be \".\" or \"..\"", FailureKind::invalid_argument);
  return ok_status();
}

JobRegistry::JobRegistry(JobLimits limits, Now now, std::string tag)
    : limits_(limits),
      now_(std::move(now)),
      tag_(tag.empty() ? draw_instance_tag() : std::move(tag)) {}

void JobRegistry::erase(std::deque<Entry>::iterator entry) {
  if (!entry->job.value_gone) value_bytes_ -= entry->job.value_bytes;
  jobs_.erase(entry);
}

void JobRegistry::drop_expired() {
  const auto now = now_();
  for (auto entry = jobs_.begin(); entry != jobs_.end();) {
    if (ended(entry->job) && now - entry->job.ended >= limits_.keep) {
      if (!entry->job.value_gone) value_bytes_ -= entry->job.value_bytes;
      entry = jobs_.erase(entry);
    } else {
      ++entry;
    }
  }
}

void JobRegistry::fit_values() {
  const Entry* newest = nullptr;
  for (const Entry& entry : jobs_)
    if (entry.job.state == JobState::done && !entry.job.value_gone &&
        entry.job.value_bytes > limits_.listed_value_bytes &&
        (newest == nullptr || entry.job.ended >= newest->job.ended))
      newest = &entry;
  for (Entry& entry : jobs_) {
    if (value_bytes_ <= limits_.value_bytes) return;
    Job& job = entry.job;
    // A small value is cheap, and bounded by the count of jobs.
    if (job.state != JobState::done || job.value_gone || &entry == newest ||
        job.value_bytes <= limits_.listed_value_bytes)
      continue;
    value_bytes_ -= job.value_bytes;
    job.value = json::Value();
    job.value_left_out = true;
    job.value_gone = true;
  }
}

std::deque<JobRegistry::Entry>::iterator JobRegistry::locate(std::string_view id) {
  return std::find_if(jobs_.begin(), jobs_.end(),
                      [&](const Entry& entry) { return entry.job.id == id; });
}

Outcome<Job> JobRegistry::begin(const std::string& id, const std::string& command, std::string face,
                                std::stop_source stop) {
  std::lock_guard lock(mutex_);
  drop_expired();
  if (const auto same = locate(id); same != jobs_.end()) {
    if (!ended(same->job)) return fail("任务已在运行：" + id, FailureKind::busy);
    erase(same);
  }
  while (jobs_.size() >= std::max<std::size_t>(limits_.most, 1)) {
    const auto oldest_ended = std::find_if(jobs_.begin(), jobs_.end(),
                                           [](const Entry& entry) { return ended(entry.job); });
    if (oldest_ended == jobs_.end())
      return fail("忙：已有 " + std::to_string(jobs_.size()) + " 个任务在运行", FailureKind::busy);
    erase(oldest_ended);
  }
  Job job;
  job.id = id;
  job.command = command;
  job.face = std::move(face);
  jobs_.push_back(Entry{job, std::move(stop)});
  return job;
}

std::string JobRegistry::fresh_id() {
  std::lock_guard lock(mutex_);
  for (;;) {
    std::string id = "j-" + tag_ + "-" + std::to_string(++issued_);
    if (locate(id) == jobs_.end()) return id;
  }
}

void JobRegistry::progress(std::string_view id, const json::Value& payload) {
  std::lock_guard lock(mutex_);
  const auto entry = locate(id);
  if (entry == jobs_.end() || ended(entry->job)) return;
  Job& job = entry->job;
  // A job has one state at a time: a final stage is the job's only once it has ended, so a
  // device's "done" inside a running job leaves the job's stage as it was.
  if (const std::string* stage = text_of(json::member(payload, "stage"))) {
    if (!is_final_stage(*stage)) job.stage = kept_text(*stage, kMostStageBytes);
  } else if (const std::string* message = text_of(json::member(payload, "message")))
    job.stage = kept_text(*message, kMostStageBytes);
  // Both or neither: a total from one event and a count from another would mislead.
  const auto current = count_of(json::member(payload, "current"));
  const auto total = count_of(json::member(payload, "total"));
  if (current && total) {
    job.current = *current;
    job.total = *total;
  }
}

bool JobRegistry::finish(std::string_view id, const Outcome<json::Value>& outcome) {
  // Measured before the lock: a large value costs the job's own thread, not the readers.
  const std::size_t size = outcome ? json::write_compact(*outcome).size() : 0;
  std::lock_guard lock(mutex_);
  const auto entry = locate(id);
  if (entry == jobs_.end() || ended(entry->job)) return false;
  Job& job = entry->job;
  job.ended = now_();
  if (outcome) {
    job.state = JobState::done;
    job.value = *outcome;
    job.value_bytes = size;
    value_bytes_ += size;
  } else {
    job.state = outcome.kind() == FailureKind::cancelled ? JobState::cancelled : JobState::failed;
    job.error = kept_text(outcome.error(), kMostErrorBytes);
    job.kind = outcome.kind();
  }
  // The final stage is the state, whether or not the command reported a final event.
  job.stage = std::string(job_state_name(job.state));
  fit_values();
  return true;
}

bool JobRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto entry = locate(id);
  if (entry == jobs_.end() || ended(entry->job)) return false;
  entry->stop.request_stop();
  return true;
}

std::optional<Job> JobRegistry::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  drop_expired();
  const auto entry = locate(id);
  if (entry == jobs_.end()) return std::nullopt;
  return entry->job;
}

std::vector<Job> JobRegistry::list() {
  std::lock_guard lock(mutex_);
  drop_expired();
  std::vector<Job> listed;
  listed.reserve(jobs_.size());
  for (const Entry& entry : jobs_) {
    const Job& job = entry.job;
    if (job.state != JobState::done || job.value_left_out ||
        job.value_bytes <= limits_.listed_value_bytes) {
      listed.push_back(job);
      continue;
    }
    // Copied without its value: a list never carries a large one.
    Job shown;
    shown.id = job.id;
    shown.command = job.command;
    shown.face = job.face;
    shown.state = job.state;
    shown.stage = job.stage;
    shown.current = job.current;
    shown.total = job.total;
    shown.value_bytes = job.value_bytes;
    shown.value_left_out = true;
    shown.ended = job.ended;
    listed.push_back(std::move(shown));
  }
  return listed;
}

}  // namespace velmora
