// SPDX-License-Identifier: MIT
#pragma once
// The engine: the one place where the commands of every face run, one engine per process (owned
// by its command table).
//
// Short commands run in the lanes of their face. Each face has three, with workers of their own:
// the global cues' (broadcast_global_command), the scans' (scan_devices, watch_scan) and the
// general one, where a device command waits under its device ("ip") and everything else under
// one shared key. Requests of one key start in arrival order; a key whose requests are running
// or stuck never holds up another key, another lane or another face:
//   - window: up to 8 workers, one request of a key at a time: one device's requests, and the
//             page's other requests, run in the order they came (the page relies on it);
//   - http:   8 workers, the shared key on all of them, one device on at most half of them;
//   - osc:    2 workers, one request of a device at a time; at most 64 waiting requests per
//             lane, beyond which a request is refused at once with "忙：OSC 队列已满" (busy);
//   - local:  no lane: the caller's own thread (velmoractl, the tests).
// The cues' and the scans' lanes have one worker each. Every lane's queue is bounded; a request
// beyond it is refused at once as busy.
// Background commands run in one bounded job pool shared by the faces. A face with nothing
// running always finds a free place in it, so no face's backlog delays another face's request.
//
// Every background request is a job, from whichever face: it may carry an optional "jobId"
// argument (a text `check_job_id` accepts); without one the engine issues an id (see
// job_registry.hpp), which `submit` returns. Before it becomes a job a request is checked: its
// arguments, the command's own `admit`, and its id, which no running job may hold. A request
// refused there is answered with the refusal and never is a job. The engine's job registry then
// holds the job, with the face that started it, until its retention ends; `cancel_job` names its id
// to stop it. When the caller named the job, its progress events carry the id, and when it ends one
// final event goes out on its progress event: {"jobId","stage","message"}, the stage one of
// `events::final_stages()` (a caller that must name its job before it starts takes an id from
// `fresh_job_id` or the `new_job_id` command). The command sees a named id as
// `CallContext::job_id`.
//
// Answers reach a face through its Poster, on the face's own loop. `stop()` cancels every job,
// waits at most five seconds, answers whatever is still pending with "已取消" (cancelled), and
// after it returns nothing runs and nothing is posted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/job_registry.hpp"

namespace velmora {

// How a front end receives its answers: a way to run a task on its own loop.
class Poster {
 public:
  virtual ~Poster() = default;
  // Runs `task` later on the front end's loop, from any thread. Once the loop has stopped the
  // task is destroyed unrun and the answer is false.
  virtual bool post(std::function<void()> task) = 0;
};

// Runs the task at once, on the thread that finished the request: for callers that block until
// their answer comes (velmoractl, the tests).
class DirectPoster final : public Poster {
 public:
  bool post(std::function<void()> task) override {
    task();
    return true;
  }
};

// Receives the events of one request besides the engine's host (velmoractl prints them).
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

inline constexpr std::string_view kOscBusyText = "忙：OSC 队列已满";
inline constexpr std::string_view kLaneBusyText = "忙：等待的请求过多";

// The "jobId" a background request asks for: empty when it asks for none, refused
// (invalid_argument) when it is not a text `check_job_id` accepts.
Outcome<std::string> asked_job_id(const Arguments& args);

struct EngineLimits {
  std::size_t jobs = CommandTable::kDefaultMaxRunning;  // background commands at once, all faces
  std::size_t window_workers = 8;
  std::size_t http_workers = 8;
  std::size_t http_per_device = 4;  // at most half the HTTP workers
  std::size_t osc_workers = 2;
  std::size_t osc_queue = 64;     // OSC requests waiting, per lane and in the job pool
  std::size_t lane_queue = 1024;  // window and HTTP requests waiting, per lane
  std::size_t scan_queue = 16;    // scans waiting, per face
  std::chrono::milliseconds stop_wait{5000};
  JobLimits kept = {};  // how long and how many jobs the registry holds
  ThreadStarter start = start_system_thread;
};

class Engine {
 public:
  Engine(const CommandTable& table, Host& host, EngineLimits limits = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops, then joins every worker thread.
  ~Engine();

  // Gives a face its poster (before its first request; the local face has a DirectPoster).
  // A face that is open is counted when the job pool keeps a place free for each face.
  void open(Face face, std::shared_ptr<Poster> poster);

  // Runs one request and answers it exactly once, through the face's poster (or, when the
  // engine is full or has stopped, at once on the calling thread). `args` may be a failure
  // found while reading the request: it is answered in the request's turn. The id of the job it
  // runs as, or empty (a short command, or a request refused before it became a job).
  std::string submit(Face face, std::string_view name, Outcome<Arguments> args, Responder respond,
                     EventSink events = {});

  // Submits on the local face and waits for the answer.
  CommandOutcome call(std::string_view name, Arguments args, EventSink events = {});

  // Asks the job with this id to stop; false when none runs or waits. A job still waiting for a
  // place in the pool never runs: it is answered "已取消" (cancelled) with its final event at once.
  bool cancel(std::string_view job_id);

  // An id no job holds, from the registry: for a caller that names its job before it starts it.
  std::string fresh_job_id();
  // Six characters drawn when the engine is made, in every id it issues: they name this
  // instance of the process (the service's event ids carry them too).
  const std::string& instance_tag() const;

  // The jobs the registry holds, in the order they began, and one of them by id.
  std::vector<Job> list_jobs() const;
  std::optional<Job> find_job(std::string_view job_id) const;

  // See the top of this file. May be called more than once; later calls return at once.
  void stop();

  // Whether no worker thread is running a command (after stop, one stuck past the wait may be).
  bool idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
