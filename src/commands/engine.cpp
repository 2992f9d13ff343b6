#include "commands/engine.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "commands/events.hpp"
#include "lane_queue.hpp"

namespace velmora {

namespace {

constexpr std::size_t index_of(Face face) {
  return static_cast<std::size_t>(face);
}

Failure cancelled_failure() {
  return fail(std::string(events::kCancelledText), FailureKind::cancelled);
}

}  // namespace

Outcome<std::string> asked_job_id(const Arguments& args) {
  const auto* object = std::get_if<json::Node>(&args);
  if (object == nullptr || object->kind != json::Node::Kind::object) return std::string();
  const json::Node* member = object->find("jobId");
  if (member == nullptr) return std::string();
  if (member->kind != json::Node::Kind::string)
    return fail("jobId is not a string: found " + json::describe_unexpected(*member),
                FailureKind::invalid_argument);
  VELMORA_RETURN_IF_ERROR(check_job_id(member->string));
  return member->string;
}

namespace {

// The payload with the job's id added, when it is an object without one.
json::Value with_job_id(const json::Value& payload, const std::string& job_id) {
  if (const auto* object = payload.get_if<json::Object>()) {
    if (object->contains("jobId")) return payload;
    json::Object copy = *object;
    copy.emplace("jobId", job_id);
    return copy;
  }
  if (const auto* record = payload.get_if<json::Record>()) {
    for (const auto& member : *record)
      if (member.name == "jobId") return payload;
    json::Record copy;
    copy.reserve(record->size() + 1);
    copy.push_back({"jobId", job_id});
    copy.insert(copy.end(), record->begin(), record->end());
    return copy;
  }
  return payload;
}

// The host one request's command sees: the engine's host, plus the request's own event sink, the
// job's id on every event, and a door that closes once the request has ended (after its final
// event), so that nothing it emits later reaches anyone.
class RequestHost final : public Host {
 public:
  // A job's progress events also reach `jobs`. Only a job its caller named has its id on its
  // events and a final event: a caller that gave no id listens to no id.
  RequestHost(Host& base, EventSink sink, std::string job_id, bool named, JobRegistry& jobs,
              std::string progress_event)
      : base_(base),
        sink_(std::move(sink)),
        job_id_(std::move(job_id)),
        named_(named),
        jobs_(jobs),
        progress_event_(std::move(progress_event)) {}

  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!job_id_.empty() && event == progress_event_) jobs_.progress(job_id_, payload);
    forward(event, named_ ? with_job_id(payload, job_id_) : payload);
  }
  Outcome<std::filesystem::path> resource_dir() const override { return base_.resource_dir(); }
  Outcome<std::filesystem::path> data_dir() const override { return base_.data_dir(); }
  void report(std::string_view text) override { base_.report(text); }

  // Sends the final event of a job with an id on `progress_event` (when it has one) and lets
  // nothing through afterwards. Only the first call does anything.
  void close(const std::string& progress_event, const CommandOutcome& outcome) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (!named_ || progress_event.empty()) return;
    const auto stage = events::final_stage(outcome);
    std::string message = "完成";
    if (!outcome)
      message = outcome.error();
    else if (const auto* text = outcome->get_if<std::string>())
      message = *text;
    forward(progress_event,
            json::Record{{"jobId", job_id_}, {"stage", stage}, {"message", message}});
  }

 private:
  void forward(std::string_view event, const json::Value& payload) {
    base_.emit(event, payload);
    if (sink_) sink_(event, payload);
  }

  std::mutex mutex_;
  Host& base_;
  EventSink sink_;
  std::string job_id_;
  const bool named_;
  JobRegistry& jobs_;
  std::string progress_event_;
  bool closed_ = false;
};

struct Request {
  Request(Face f, std::string n, const Command* c, Outcome<Arguments> a, Responder r)
      : face(f),
        name(std::move(n)),
        command(c != nullptr ? std::optional<Command>(*c) : std::nullopt),
        args(std::move(a)),
        respond(std::move(r)) {}

  bool background() const { return command && command->run == Run::background; }
  const std::string& progress_event() const {
    static const std::string none;
    return command ? command->progress_event : none;
  }

  const Face face;
  const std::string name;
  // A copy: a running command never refers into the table.
  const std::optional<Command> command;
  const Outcome<Arguments> args;
  Responder respond;  // moved out by whoever answers first
  std::shared_ptr<Poster> poster;
  std::shared_ptr<RequestHost> host;
  std::string job_id;
  bool named_job = false;  // the caller chose the id
  std::stop_source stop;
  std::atomic<bool> answered{false};
};
using RequestPtr = std::shared_ptr<Request>;

// Answers through the face's poster; only the first answer of a request counts.
void answer(const RequestPtr& request, CommandOutcome outcome) {
  if (request->answered.exchange(true)) return;
  request->poster->post([respond = std::move(request->respond),
                         outcome = std::move(outcome)]() mutable { respond(std::move(outcome)); });
}

// Ends a request that will not run (or whose run is abandoned) with a cancellation.
void cancel_unrun(JobRegistry& jobs, const RequestPtr& request) {
  const CommandOutcome cancelled = cancelled_failure();
  if (!request->job_id.empty()) jobs.finish(request->job_id, cancelled);
  request->host->close(request->progress_event(), cancelled);
  answer(request, cancelled);
}

struct Workers {
  std::size_t most = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::condition_variable wake;
};

// A face's short requests wait in one of three lanes: the general one (shared and device keys),
// the cues' and the scans', each with workers of its own, so that nothing waiting in one delays
// the others.
enum class LaneKind : std::size_t { general, cue, scan };
constexpr std::size_t kLaneKinds = 3;

LaneKind lane_kind(const Request& request) {
  const Lane lane = request.command ? request.command->lane : Lane::shared;
  if (lane == Lane::cue) return LaneKind::cue;
  if (lane == Lane::scan) return LaneKind::scan;
  return LaneKind::general;
}

// The key a request waits under in its lane: its device for a device command ("ip" as given),
// else the one shared key.
std::string lane_key(const Request& request) {
  if (!request.command || request.command->lane != Lane::device || !request.args) return {};
  const auto* object = std::get_if<json::Node>(&*request.args);
  if (object == nullptr || object->kind != json::Node::Kind::object) return {};
  const json::Node* ip = object->find("ip");
  if (ip == nullptr || ip->kind != json::Node::Kind::string) return {};
  return "device " + ip->string;
}

struct ShortLane {
  LaneQueue<RequestPtr> queue;
  Workers workers;
};

// How each lane of a face runs: its workers, its bound and how many of one key run together.
struct LaneShape {
  std::size_t workers = 1;
  LaneQueue<RequestPtr>::Limits limits;
};

LaneShape lane_shape(const EngineLimits& limits, Face face, LaneKind kind) {
  const std::size_t waiting = face == Face::osc ? limits.osc_queue : limits.lane_queue;
  if (kind == LaneKind::cue) return {1, {.waiting = waiting, .shared = 1, .per_key = 1}};
  if (kind == LaneKind::scan) return {1, {.waiting = limits.scan_queue, .shared = 1, .per_key = 1}};
  switch (face) {
    case Face::window: {
      // The page relies on the order of its requests, one device at a time.
      const std::size_t most = std::max<std::size_t>(limits.window_workers, 1);
      return {most, {.waiting = waiting, .shared = 1, .per_key = 1}};
    }
    case Face::http: {
      // Separate HTTP requests promise no order; a hung device holds only some of the workers.
      const std::size_t most = std::max<std::size_t>(limits.http_workers, 1);
      const std::size_t per_device =
          std::clamp<std::size_t>(limits.http_per_device, 1, std::max<std::size_t>(most / 2, 1));
      return {most, {.waiting = waiting, .shared = most, .per_key = per_device}};
    }
    case Face::osc: {
      // A cue list's sends to one device keep their order.
      const std::size_t most = std::max<std::size_t>(limits.osc_workers, 1);
      return {most, {.waiting = waiting, .shared = most, .per_key = 1}};
    }
    case Face::local:
      break;
  }
  return {1, {.waiting = waiting, .shared = 1, .per_key = 1}};
}

}  // namespace

struct Engine::State {
  State(const CommandTable& t, Host& h, EngineLimits l)
      : table(t), host(h), limits(std::move(l)), jobs(limits.kept) {
    for (auto& poster : posters) poster = std::make_shared<DirectPoster>();
    for (std::size_t f = 0; f < kFaceCount; ++f)
      for (std::size_t k = 0; k < kLaneKinds; ++k) {
        const LaneShape shape = lane_shape(limits, static_cast<Face>(f), static_cast<LaneKind>(k));
        lanes[f][k].queue = LaneQueue<RequestPtr>(shape.limits);
        lanes[f][k].workers.most = shape.workers;
      }
    job_workers.most = std::max<std::size_t>(limits.jobs, 1);
  }

  std::size_t queue_limit(Face face) const {
    return face == Face::osc ? limits.osc_queue : static_cast<std::size_t>(-1);
  }

  // The next job the pool may start, chosen in turn among the faces, or null. A face that
  // already runs a job takes another place only if one stays free for every other open face
  // that runs none.
  RequestPtr pick_job() {
    if (jobs_running_total >= job_workers.most) return nullptr;
    for (std::size_t k = 1; k <= kFaceCount; ++k) {
      const std::size_t face = (next_face + k) % kFaceCount;
      if (job_waiting[face].empty() || !may_start_job(face)) continue;
      next_face = face;
      RequestPtr request = std::move(job_waiting[face].front());
      job_waiting[face].pop_front();
      ++jobs_running[face];
      ++jobs_running_total;
      running.insert(request);
      return request;
    }
    return nullptr;
  }

  bool may_start_job(std::size_t face) const {
    if (jobs_running[face] == 0) return true;
    std::size_t reserved = 0;
    for (std::size_t other = 0; other < kFaceCount; ++other)
      if (other != face && opened[other] && jobs_running[other] == 0) ++reserved;
    return job_workers.most - jobs_running_total - 1 >= reserved;
  }

  const CommandTable& table;
  Host& host;
  const EngineLimits limits;
  JobRegistry jobs;

  mutable std::mutex mutex;
  std::condition_variable settled;  // a running request ended, or a worker left
  std::array<std::shared_ptr<Poster>, kFaceCount> posters;
  std::array<bool, kFaceCount> opened{};
  std::array<std::array<ShortLane, kLaneKinds>, kFaceCount> lanes;
  std::array<std::deque<RequestPtr>, kFaceCount> job_waiting;
  std::array<std::size_t, kFaceCount> jobs_running{};
  std::size_t jobs_running_total = 0;
  std::size_t next_face = 0;
  Workers job_workers;
  std::set<RequestPtr> running;
  std::vector<std::thread> threads;
  bool stopping = false;
};

namespace {

using State = Engine::State;

bool cancel_job(State& state, std::string_view job_id);

void execute(State& state, const RequestPtr& request) {
  CommandOutcome outcome = json::Value();
  if (!request->command) {
    outcome = fail("Command " + request->name + " not found", FailureKind::not_found);
  } else if (!request->args) {
    outcome = request->args.failure();
  } else if (request->stop.stop_requested()) {
    // Cancelled after it left the queue but before its command began: it never runs.
    outcome = cancelled_failure();
  } else {
    CallContext ctx{*request->host,
                    [&state](std::string_view id) { return cancel_job(state, id); },
                    request->stop.get_token(),
                    request->named_job ? request->job_id : std::string(),
                    request->face,
                    [&state] { return state.jobs.fresh_id(); }};
    outcome = request->command->call(*request->args, ctx);
    if (!outcome && request->stop.stop_requested() && outcome.kind() != FailureKind::cancelled) {
      Failure stopped = outcome.failure();
      stopped.kind = FailureKind::cancelled;
      outcome = std::move(stopped);
    }
  }
  // The id is free again, and the registry tells how the job ended, before anyone hears of it.
  if (!request->job_id.empty()) state.jobs.finish(request->job_id, outcome);
  request->host->close(request->progress_event(), outcome);
  answer(request, std::move(outcome));
}

void lane_worker(const std::shared_ptr<State>& shared, std::size_t face, std::size_t kind) {
  State& state = *shared;
  ShortLane& lane = state.lanes[face][kind];
  Workers& workers = lane.workers;
  std::unique_lock lock(state.mutex);
  for (;;) {
    std::optional<std::pair<std::string, RequestPtr>> taken;
    ++workers.idle;
    workers.wake.wait(lock, [&] { return state.stopping || (taken = lane.queue.take()); });
    --workers.idle;
    if (state.stopping) break;  // what still waits is answered by stop()
    const RequestPtr request = std::move(taken->second);
    state.running.insert(request);
    lock.unlock();
    execute(state, request);
    lock.lock();
    state.running.erase(request);
    // The key has room again: this worker looks for the next request itself.
    lane.queue.done(taken->first);
    state.settled.notify_all();
  }
  --workers.threads;
  state.settled.notify_all();
}

void job_worker(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  Workers& workers = state.job_workers;
  std::unique_lock lock(state.mutex);
  for (;;) {
    RequestPtr request;
    ++workers.idle;
    workers.wake.wait(lock, [&] { return state.stopping || (request = state.pick_job()); });
    --workers.idle;
    if (!request) break;  // stopping
    lock.unlock();
    execute(state, request);
    lock.lock();
    state.running.erase(request);
    --state.jobs_running[index_of(request->face)];
    --state.jobs_running_total;
    // A place came free: any face's job may be the next.
    workers.wake.notify_all();
    state.settled.notify_all();
    if (state.stopping) break;
  }
  --workers.threads;
  state.settled.notify_all();
}

}  // namespace

Engine::Engine(const CommandTable& table, Host& host, EngineLimits limits)
    : state_(std::make_shared<State>(table, host, std::move(limits))) {}

Engine::~Engine() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  // A command stuck past stop()'s wait is still waited for here: it may use the host.
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

void Engine::open(Face face, std::shared_ptr<Poster> poster) {
  std::lock_guard lock(state_->mutex);
  state_->posters[index_of(face)] = std::move(poster);
  state_->opened[index_of(face)] = true;
}

namespace {

// Checks a background request before it becomes a job and registers it under its id (the one
// it asked for, else a fresh one); the refusal otherwise.
Status admit_job(State& state, Request& request) {
  const Arguments& args = *request.args;
  VELMORA_RETURN_IF_ERROR(request.command->check_arguments(args));
  VELMORA_ASSIGN_OR_RETURN(std::string id, asked_job_id(args));
  if (request.command->admit) VELMORA_RETURN_IF_ERROR(request.command->admit(args, state.host));
  request.named_job = !id.empty();
  if (id.empty()) id = state.jobs.fresh_id();
  VELMORA_RETURN_IF_ERROR(
      state.jobs.begin(id, request.name, std::string(face_name(request.face)), request.stop));
  request.job_id = std::move(id);
  return ok_status();
}

}  // namespace

namespace {

// Answers a request that never waited in a lane: full, or no worker to run it.
void refuse_short(std::unique_lock<std::mutex>& lock, const RequestPtr& request,
                  CommandOutcome refusal) {
  lock.unlock();
  request->answered = true;
  request->respond(std::move(refusal));
}

// Puts a short request in its lane under its key and makes sure a worker will take it.
void enqueue_short(const std::shared_ptr<State>& shared, const RequestPtr& request,
                   std::unique_lock<std::mutex>& lock) {
  State& state = *shared;
  const std::size_t face = index_of(request->face);
  const std::size_t kind = static_cast<std::size_t>(lane_kind(*request));
  ShortLane& lane = state.lanes[face][kind];
  if (!lane.queue.push(lane_key(*request), request))
    return refuse_short(lock, request,
                        fail(std::string(request->face == Face::osc ? kOscBusyText : kLaneBusyText),
                             FailureKind::busy));
  Workers& workers = lane.workers;
  if (workers.threads < workers.most && lane.queue.startable() > workers.idle) {
    auto started = state.limits.start([shared, face, kind] { lane_worker(shared, face, kind); });
    if (started) {
      ++workers.threads;
      state.threads.push_back(std::move(started).value());
    } else if (workers.threads == 0) {
      // Nobody would ever run it: answer now instead.
      lane.queue.withdraw_last();
      return refuse_short(lock, request, fail("无法启动后台任务：" + started.error()));
    }
  }
  workers.wake.notify_one();
}

}  // namespace

std::string Engine::submit(Face face, std::string_view name, Outcome<Arguments> args,
                           Responder respond, EventSink events) {
  State& state = *state_;
  auto request = std::make_shared<Request>(face, std::string(name), state.table.find(name),
                                           std::move(args), std::move(respond));
  const std::size_t f = index_of(face);
  {
    std::lock_guard lock(state.mutex);
    request->poster = state.posters[f];
    if (state.stopping) {
      request->answered = true;
      request->respond(cancelled_failure());
      return {};
    }
  }
  if (request->background() && request->args) {
    if (Status admitted = admit_job(state, *request); !admitted) {
      // Answered in its turn like any answer, but never a job: no final event, nothing listed.
      answer(request, admitted.failure());
      return {};
    }
  }
  request->host =
      std::make_shared<RequestHost>(state.host, std::move(events), request->job_id,
                                    request->named_job, state.jobs, request->progress_event());

  std::unique_lock lock(state.mutex);
  if (state.stopping) {
    lock.unlock();
    cancel_unrun(state.jobs, request);
    return {};
  }
  if (face == Face::local) state.opened[f] = true;

  if (!request->background() && face == Face::local) {
    // The caller's own thread is the local face's lane.
    state.running.insert(request);
    lock.unlock();
    execute(state, request);
    lock.lock();
    state.running.erase(request);
    state.settled.notify_all();
    return {};
  }

  if (!request->background()) {
    enqueue_short(state_, request, lock);
    return {};
  }

  auto& queue = state.job_waiting[f];
  Workers& workers = state.job_workers;
  if (queue.size() >= state.queue_limit(face)) {
    lock.unlock();
    const CommandOutcome busy = fail(std::string(kOscBusyText), FailureKind::busy);
    if (!request->job_id.empty()) state.jobs.finish(request->job_id, busy);
    request->answered = true;
    request->respond(busy);
    return {};
  }
  queue.push_back(request);
  if (workers.idle == 0 && workers.threads < workers.most) {
    auto started = state.limits.start([shared = state_] { job_worker(shared); });
    if (started) {
      ++workers.threads;
      state.threads.push_back(std::move(started).value());
    } else if (workers.threads == 0) {
      // Nobody would ever run it: answer now instead.
      queue.pop_back();
      lock.unlock();
      const CommandOutcome unstarted = fail("无法启动后台任务：" + started.error());
      if (!request->job_id.empty()) state.jobs.finish(request->job_id, unstarted);
      request->answered = true;
      request->respond(unstarted);
      return {};
    }
  }
  workers.wake.notify_all();
  return request->job_id;
}

CommandOutcome Engine::call(std::string_view name, Arguments args, EventSink events) {
  std::promise<CommandOutcome> promise;
  auto answer_future = promise.get_future();
  submit(
      Face::local, name, std::move(args),
      [&promise](CommandOutcome outcome) { promise.set_value(std::move(outcome)); },
      std::move(events));
  return answer_future.get();
}

bool Engine::cancel(std::string_view job_id) {
  return cancel_job(*state_, job_id);
}

namespace {

bool cancel_job(State& state, std::string_view job_id) {
  if (job_id.empty()) return false;
  // A job still waiting for a place in the pool leaves its queue and is answered at once. The
  // queue and the registry are asked under one lock, the one the pool takes a job under: a job
  // is always either waiting or past the queue with its stop in the registry, and a stop asked
  // before its command begins keeps the command from running at all (see execute).
  RequestPtr waiting;
  {
    std::lock_guard lock(state.mutex);
    for (auto& queue : state.job_waiting) {
      const auto found = std::find_if(queue.begin(), queue.end(), [&](const RequestPtr& request) {
        return request->job_id == job_id;
      });
      if (found == queue.end()) continue;
      waiting = std::move(*found);
      queue.erase(found);
      break;
    }
    if (waiting == nullptr) return state.jobs.cancel(job_id);
  }
  cancel_unrun(state.jobs, waiting);
  return true;
}

}  // namespace

std::string Engine::fresh_job_id() {
  return state_->jobs.fresh_id();
}

const std::string& Engine::instance_tag() const {
  return state_->jobs.tag();
}

std::vector<Job> Engine::list_jobs() const {
  return state_->jobs.list();
}

std::optional<Job> Engine::find_job(std::string_view job_id) const {
  return state_->jobs.find(job_id);
}

void Engine::stop() {
  State& state = *state_;
  std::vector<RequestPtr> unrun;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    for (std::size_t f = 0; f < kFaceCount; ++f) {
      for (ShortLane& lane : state.lanes[f]) {
        for (RequestPtr& request : lane.queue.drain()) unrun.push_back(std::move(request));
        lane.workers.wake.notify_all();
      }
      unrun.insert(unrun.end(), state.job_waiting[f].begin(), state.job_waiting[f].end());
      state.job_waiting[f].clear();
    }
    state.job_workers.wake.notify_all();
    for (const RequestPtr& request : state.running) request->stop.request_stop();
  }
  for (const RequestPtr& request : unrun) cancel_unrun(state.jobs, request);

  std::vector<RequestPtr> stuck;
  {
    std::unique_lock lock(state.mutex);
    state.settled.wait_for(lock, state.limits.stop_wait, [&] { return state.running.empty(); });
    stuck.assign(state.running.begin(), state.running.end());
  }
  // Their commands may still end later; by then they have been answered and their hosts closed.
  for (const RequestPtr& request : stuck) cancel_unrun(state.jobs, request);
}

bool Engine::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.empty();
}

// ---------------------------------------------------------------- CommandTable

CommandTable::CommandTable(Host& host, std::size_t max_running, ThreadStarter start)
    : engine_(std::make_unique<Engine>(
          *this, host, EngineLimits{.jobs = max_running, .start = std::move(start)})) {}

CommandTable::~CommandTable() = default;

}  // namespace velmora
