// The service's life: start both sides, serve until SIGINT or SIGTERM, end every request.
#include <glib-unix.h>
#include <sys/resource.h>

#include "commands/registry.hpp"
#include "device_watch.hpp"
#include "http_server.hpp"
#include "osc_server.hpp"
#include "serve/serve.hpp"
#include "serve/token.hpp"

namespace velmora::serve {

namespace {

gboolean quit_on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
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
        on_int_(g_unix_signal_add(SIGINT, quit_on_signal, loop_)),
        on_term_(g_unix_signal_add(SIGTERM, quit_on_signal, loop_)) {}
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
  guint on_int_;
  guint on_term_;
};

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int run_service(const ServiceOptions& options, const LogLine& log_line) {
  RequestLog log(log_line);
  if (!options.http && !options.osc) {
    log.note("nothing to serve: both --http and --osc are off");
    return 1;
  }
  raise_descriptor_limit();
  StoppableLoop loop;
  EventHub hub;
  ServeHost host(hub);
  auto table = std::make_unique<CommandTable>(host);
  register_all_commands(*table);
  auto runner = std::make_unique<CommandRunner>(*table);

  std::unique_ptr<OscService> osc;
  if (options.osc) {
    osc = std::make_unique<OscService>(
        *runner, log,
        OscSettings{options.osc_allow, OscPolicy{options.osc_send}, options.osc_feedback});
    auto bound = osc->listen(*options.osc);
    if (!bound) {
      log.note("cannot listen for OSC on " + options.osc->host + ":" +
               std::to_string(options.osc->port) + ": " + bound.error());
      return 1;
    }
    log.note("osc listening on udp " + *bound);
  }
  std::unique_ptr<DeviceWatch> watch;
  if (options.watch_interval) {
    watch = std::make_unique<DeviceWatch>(
        *runner, log, *options.watch_interval, [&osc](const DeviceRoster::Change& change) {
          if (osc)
            osc->notify(change.online ? kDeviceOnlineAddress : kDeviceOfflineAddress, {change.ip});
        });
  }

  std::unique_ptr<HttpService> http;
  if (options.http) {
    auto token = read_token(options, log);
    if (!token) {
      log.note("cannot start: " + token.error());
      return 1;
    }
    http = std::make_unique<HttpService>(*runner, hub, log, std::move(token).value());
    http->set_devices([&watch] { return watch ? watch->devices() : json::Value(json::Array{}); });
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
  log.note("stopping: waiting for the requests still running");

  // Stop taking requests, let the running ones end, then drop what they left for the loop.
  if (http) http->stop();
  if (osc) osc->stop();
  watch.reset();
  runner.reset();
  table.reset();
  drain_main_loop();
  http.reset();
  osc.reset();
  log.note("stopped");
  return 0;
}

}  // namespace velmora::serve
