// SPDX-License-Identifier: MIT
// The service's life: start both sides, serve until SIGINT or SIGTERM, end every request.
#include <glib-unix.h>
#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/engine.hpp"
#include "device_watch.hpp"
#include "http_server.hpp"
#include "mainloop/glib_poster.hpp"
#include "osc_server.hpp"
#include "serve/serve.hpp"
#include "serve/token.hpp"
#include "serve/walls.hpp"
#include "wall_survey.hpp"

namespace velmora::serve {

namespace {

// The first SIGINT or SIGTERM ends the loop so the service can stop in order; any later one ends
// the process at once.
struct Signals {
  GMainLoop* loop;
  int seen = 0;
};

gboolean on_signal(gpointer data) {
  auto& signals = *static_cast<Signals*>(data);
  if (++signals.seen > 1) {
    static constexpr char kAbandoned[] = "velmoractl serve: second signal, ending at once\n";
    (void)!::write(STDERR_FILENO, kAbandoned, sizeof kAbandoned - 1);
    _exit(1);
  }
  g_main_loop_quit(signals.loop);
  return G_SOURCE_CONTINUE;
}

// Many idle clients each hold a descriptor; take what the hard limit allows rather than fail
// to accept the next operator's request.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Outcome<std::string> read_token(const ServiceOptions& options, RequestLog& log) {
  std::filesystem::path path;
  if (options.token_file) {
    path = *options.token_file;
  } else {
    VELMORA_ASSIGN_OR_RETURN(path, default_token_path(Environment::from_process()));
  }
  auto token = load_or_create_token(path);
  // The path only: the token itself never goes to a log.
  if (token) log.note("token file: " + path.string());
  return token;
}

// The main loop with SIGINT and SIGTERM ending it. Taken before the service says it listens, so
// that a stop sent as soon as the "listening" lines appear ends it cleanly instead of killing it
// with the signal's default action; released on every path out of run_service.
class StoppableLoop {
 public:
  StoppableLoop()
      : loop_(g_main_loop_new(nullptr, FALSE)),
        signals_{loop_},
        on_int_(g_unix_signal_add(SIGINT, on_signal, &signals_)),
        on_term_(g_unix_signal_add(SIGTERM, on_signal, &signals_)) {}
  ~StoppableLoop() {
    g_source_remove(on_int_);
    g_source_remove(on_term_);
    g_main_loop_unref(loop_);
  }
  StoppableLoop(const StoppableLoop&) = delete;
  StoppableLoop& operator=(const StoppableLoop&) = delete;

  void run() { g_main_loop_run(loop_); }

 private:
  GMainLoop* loop_;
  Signals signals_;
  guint on_int_;
  guint on_term_;
};

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// How long the answers of a stop (409 for every request still open) may take to be written.
constexpr auto kAnswerFlushLimit = std::chrono::seconds(2);

// Runs the loop until every command request has its answer written or its client has gone,
// and every event stream has written the events it was given (the final events of the jobs the
// stop cancelled among them) and ended.
void flush_answers(HttpService* http) {
  if (http == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerFlushLimit;
  // What the engine posted while it stopped (answers, and the hub's drains of the last events)
  // reaches the streams before they take no more.
  drain_main_loop();
  bool streams_done = http->finish_streams();
  while ((http->open_requests() > 0 || !streams_done) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    streams_done = http->finish_streams();
  }
}

// The readiness of every group after each scan of the device watch: one survey at a time, and
// what changed (every group after the first survey) told to the OSC feedback addresses.
struct ReadinessFeedback {
  ReadinessTally tally;
  bool surveying = false;
  std::string last_failure;  // logged once until a survey succeeds again
};

void survey_readiness(Door& door, RequestLog& log, const std::shared_ptr<ReadinessFeedback>& state,
                      const json::Value& scan, OscService& osc) {
  if (state->surveying) return;
  state->surveying = true;
  survey_walls(
      door, Face::http, scan, [&log, &osc, state](Outcome<std::vector<json::Value>> statuses) {
        state->surveying = false;
        if (!statuses) {
          if (statuses.error() != state->last_failure)
            log.note("wall readiness: " + statuses.error());
          state->last_failure = statuses.error();
          return;
        }
        state->last_failure.clear();
        std::vector<WallReadiness> survey;
        for (const json::Value& status : *statuses) survey.push_back(readiness_of(status));
        for (const WallReadiness& wall : state->tally.record(survey)) {
          log.note("wall " + std::to_string(wall.group) + (wall.ready ? " ready" : " not ready"));
          osc.notify_ready(wall.group, wall.ready);
        }
      });
}

}  // namespace

int run_service(CommandTable& table, const ServiceOptions& options, const LogLine& log_line) {
  RequestLog log(log_line);
  if (!options.http && !options.osc) {
    log.note("nothing to serve: both --http and --osc are off");
    return 1;
  }
  raise_descriptor_limit();
  StoppableLoop loop;
  Engine& engine = table.engine();
  // The loop's one mailbox: the answers of both faces and every event take it.
  auto poster = std::make_shared<mainloop::GlibPoster>();
  engine.open(Face::http, poster);
  engine.open(Face::osc, poster);
  EventHub hub(poster, engine.instance_tag());
  Door door{table, hub};

  std::unique_ptr<OscService> osc;
  if (options.osc) {
    osc = std::make_unique<OscService>(
        door, log,
        OscSettings{options.osc_allow, OscPolicy{options.osc_send}, options.osc_feedback});
    auto bound = osc->listen(*options.osc);
    if (!bound) {
      log.note("cannot listen for OSC on " + options.osc->host + ":" +
               std::to_string(options.osc->port) + ": " + bound.error());
      return 1;
    }
    log.note("osc listening on udp " + *bound);
  }
  // The roster of every scan run through the service; it scans by itself only with an interval.
  auto watch = std::make_unique<DeviceWatch>(
      door, log, options.watch_interval, [&osc](const DeviceWatch::Change& change) {
        if (osc)
          osc->notify(change.online ? kDeviceOnlineAddress : kDeviceOfflineAddress, {change.ip});
      });
  door.scanned = [&watch](const json::Value& devices) {
    if (watch) watch->found(devices);
  };
  // The walls are judged against the watch's latest scan only when it keeps scanning; else
  // wall_status scans for itself rather than trust a scan that may be old.
  const bool watching = options.watch_interval.has_value();
  if (watching) {
    if (osc) {
      osc->set_latest_scan(
          [&watch] { return watch ? watch->latest_scan() : std::optional<json::Value>(); });
      watch->on_scan([&door, &log, &osc,
                      readiness = std::make_shared<ReadinessFeedback>()](const json::Value& scan) {
        if (osc) survey_readiness(door, log, readiness, scan, *osc);
      });
    }
  }

  std::unique_ptr<HttpService> http;
  if (options.http) {
    auto token = read_token(options, log);
    if (!token) {
      log.note("cannot start: " + token.error());
      return 1;
    }
    http = std::make_unique<HttpService>(door, log, std::move(token).value());
    http->set_devices([&watch] { return watch ? watch->devices() : json::Value(json::Array{}); });
    http->set_latest_scan([&watch, watching] {
      return watch && watching ? watch->latest_scan() : std::optional<json::Value>();
    });
    http->set_job_ended(
        [&osc](const std::string& job, const std::string& command, const CommandOutcome& outcome) {
          if (osc) osc->notify(kJobAddress, job_status(job, command, outcome));
        });
    auto url = http->listen(*options.http);
    if (!url) {
      log.note("cannot listen for HTTP on " + options.http->host + ":" +
               std::to_string(options.http->port) + ": " + url.error());
      return 1;
    }
    log.note("http listening on " + *url + "api/v1/");
  }

  loop.run();
  log.note("stopping: cancelling the jobs still running");
  if (osc) osc->stop();
  door.scanned = {};
  watch.reset();
  // The engine stops on a thread of its own while the loop keeps writing the answers it posts
  // (409 for what it cancels) and a second signal can still end the process.
  std::atomic<bool> engine_stopped{false};
  std::thread stopper([&engine, &engine_stopped] {
    engine.stop();
    engine_stopped = true;
    g_main_context_wakeup(nullptr);
  });
  while (!engine_stopped) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  flush_answers(http.get());

  if (http) http->stop();
  poster->close();
  drain_main_loop();
  http.reset();
  osc.reset();
  log.note("stopped");
  // A command stuck past the engine's wait (a device that holds a socket open) must not keep the
  // process: its answer is given and nothing it does reaches anyone.
  if (!engine.idle()) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

}  // namespace velmora::serve
