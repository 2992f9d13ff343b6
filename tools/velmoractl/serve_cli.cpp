// SPDX-License-Identifier: MIT
// `velmoractl serve`: options in, the service (src/serve) does the rest.
#include <algorithm>
#include <chrono>

#include "cli.hpp"
#include "serve/serve.hpp"

namespace velmora::cli {

namespace {

// Where a show controller commonly listens for the feedback (the help's Companion recipe).
constexpr std::string_view kFeedbackExample = "127.0.0.1:9872";

// Holds the options as typed until the callback turns them into serve::ServiceOptions. The initial
// values are what an option left out means: HTTP on at its default address, OSC off, no feedback
// targets.
struct ServeOptionsText {
  std::string http{serve::kDefaultHttp};
  std::string osc{"off"};
  std::string token_file;
  std::vector<std::string> osc_allow;
  bool osc_send = false;
  std::vector<std::string> osc_feedback;
  // A negative number can stand for "not given" because the option's range check admits only 0 to
  // 3600; 0 itself is a real choice that turns the watch off.
  double watch_seconds = -1;  // not given
};

// The HELP delimiter is needed because the text itself contains a closing parenthesis followed by
// a quote, as in "(Multiple Arguments)", which would end a raw string without one. Backslashes and
// line breaks reach the reader as they stand here. Ports, limits and status codes are plain text,
// not built from the constants the service uses, so a change to one of those has to be repeated
// here by hand.
constexpr const char* kServeFooter =
    R"HELP(HTTP (every request needs "Authorization: Bearer <token>"; a request with an Origin
header is refused with 403, so a web page cannot drive the wall):
  POST /api/v1/commands/NAME   body: the arguments as a JSON object
       200 {"ok":<value>}   422 {"error":"<text>"}   404 unknown command
       400 body not a JSON object   413 body over 1 MiB   401 wrong or missing token
       400 a device command no device knows (the "cmd" of send_tcp_command's or
       send_tcp_query's "cmdJson", or of broadcast_global_command), naming the closest
       known one; "raw": true in the body sends it unchecked
  POST /api/v1/jobs/NAME       a background command as a job, answered at once:
       202 Location: /api/v1/jobs/{id} and the job; the body's "jobId" names it, else the
       engine does ("j-<tag>-1", ...); 409 an id a running job holds; 400 an inline command
  GET  /api/v1/jobs/{id}       {"id","command","face","state":"running"|"done"|"failed"|
                               "cancelled","stage","progress":{"current","total"}} and "value" or
                               "error":{"text","kind"}; kept 10 min after it ends (the last
                               1000 jobs); 404 an unknown id
  GET  /api/v1/jobs            every job kept, oldest first, whichever face started it
  DELETE /api/v1/jobs/{id}     cancels: 202 and the job, which soon ends "cancelled"; a
                               finished job is answered 200 unchanged
  GET  /api/v1/commands        the command table (names, argument keys, descriptions)
  GET  /api/v1/event-types     the declared events: name, payload members, emitting commands,
                               the values of "stage"
  GET  /api/v1/openapi.json    this API as an OpenAPI 3.1 document: every command with its
                               arguments, the job routes, statuses, failure kinds and events
  GET  /api/v1/events          Server-Sent Events: "id: <instance>-<n>" / "event: <name>" /
                               "data: <payload>" per progress event of any command run through
                               the service; a client sending Last-Event-ID gets the events it
                               missed (of the last 1000, 8 MiB at most), or, for an id of another
                               run or older than those, "event: reset" and all of them; a
                               ": keep-alive" comment after 15 s of silence. A client
                               leaving more than 4 MiB unread, or reading nothing for 30 s while
                               events wait, is disconnected.
  GET  /api/v1/devices         every device the scans run through the service have found (the
                               device watch's and any client's scan_devices), with its last scan
                               values, last-seen time and "online" (false after two missed
                               scans); at most 4096, the longest gone forgotten first
  GET  /api/v1/walls           every group of the wall record: [{"group","ready","summary",
                               "problems"}], judged against the device watch's latest scan
  GET  /api/v1/walls/{group}   that group's wall_status: "ready", "problems", "summary" and
                               each cell's status ("cells": "issues", "drift", "text", ...)
  POST /api/v1/jobs/restore_wall  {"group":1,"dryRun":false} puts the wall back as a job
  GET  /api/v1/health          200 {"ok":true,"version":"..."}, without a token
The token is read from --token-file, by default $XDG_CONFIG_HOME/com.velmora.console/serve-token
(~/.config/...). When the file is absent it is created with 32 random bytes as hex, mode 0600;
the path is printed at start, the token never. A token file others may read is refused.

OSC over UDP is off unless --osc ADDR:PORT turns it on. OSC carries no credentials, and a
datagram's source address can be forged: --osc-allow keeps out mistakes, not attackers. On an
untrusted network use HTTP with the token. What OSC offers by default are the cues:
  /velmora/play   /velmora/pause   /velmora/stop   /velmora/blackout
        no argument, or s (a prefix, default GLOBAL), or one int/float, T/F or string as
        button surfaces send them: 1 / T / "1" / "true" acts on the press, 0 / F / "0" /
        "false" (the release) is ignored; an empty prefix and NaN are refused
  /velmora/snapshot/apply s    a saved snapshot's file name (load it, push it to its devices);
                               the reply is a summary ("4/4 台设备已应用" or the failures)
  /velmora/ping                answered /velmora/pong s (the version)
  /velmora/wall/status i       a group; answered /velmora/wall/status i s s: the group,
                               "ready" or "not_ready", and the record's summary of the wall
and, only with --osc-send as well, any device command the devices know:
  /velmora/send s s            device address, JSON command line (a "cmd" no device knows is
                               refused, naming the closest known one)
Each message is answered to its sender with /velmora/reply s s s: the address handled, "ok" or
"error", and the outcome text (cut to one 8 KiB datagram, ending "…"). Bundles run in order when
their time tag is "now"; bundles for a later time are refused.
Feedback: with --osc-feedback HOST:PORT every reply goes there too, and the service sends
  /velmora/device/online s     a device answered the watch's scan (first time, or back)
  /velmora/device/offline s    a device missed two scans in a row
  /velmora/job s s s           a job ended: job id, "done"|"failed"|"cancelled", text
  /velmora/wall/ready i i      a group and 1 (ready) or 0: for every group of the wall record
                               after the watch's first scan, then whenever one changes
The device watch scans (broadcasts) at start and every --watch-interval seconds (default 5 when
feedback is set, otherwise off; --watch-interval 0 keeps it off with feedback).

Log: one line per request on standard error (source, command, outcome, time taken).
Stop with SIGINT or SIGTERM: new requests are refused and every request and job still running
is cancelled (an open request is answered 409, kind cancelled); each job's final event is
written to every open event stream before the stream closes; whatever ignores the cancel is
abandoned after 5 seconds. A second signal ends the service at once.

Bitfocus Companion:
  OSC (Generic OSC module; target 127.0.0.1 port 9871; feedback port 9872):
    velmoractl serve --osc 127.0.0.1:9871 --osc-feedback 127.0.0.1:9872
    button "down" action: /velmora/play  int 1     button "up" action: /velmora/play  int 0
    (the release is ignored, so press/release buttons fire the cue once)
    feedback: listen on 9872 for /velmora/device/online, /velmora/device/offline, /velmora/job
    a tally: feedback "Listen for OSC messages (Multiple Arguments)", path /velmora/wall/ready,
    arguments "1 1" (group 1 ready), comparison "=", with a green style
  HTTP (Generic HTTP, "POST" action):
    URL     http://127.0.0.1:9870/api/v1/commands/broadcast_global_command
    Header  {"Authorization": "Bearer <token from the token file>"}
    Body    {"cmd":"PLAY","prefix":"GLOBAL"}
  or from a shell:
  curl -H "Authorization: Bearer $(cat ~/.config/com.velmora.console/serve-token)" \
       -d '{"cmd":"PLAY","prefix":"GLOBAL"}' http://127.0.0.1:9870/api/v1/commands/broadcast_global_command

QLab (Network cue, OSC message; destination 127.0.0.1, port 9871, UDP):
  velmoractl serve --osc 127.0.0.1:9871 --osc-feedback 127.0.0.1:53001
  /velmora/play           (or /velmora/play 1 from a press, /velmora/play 0 is ignored)
  /velmora/snapshot/apply "snapshot_20240501_083015.json"
  /velmora/wall/status 1  (before the show: the answer names the wall's state)
  replies, device status, job ends and wall readiness arrive at the feedback port QLab listens on
  or from a shell:  oscsend 127.0.0.1 9871 /velmora/blackout i 1
                    oscdump 9872   (with --osc-feedback 127.0.0.1:9872)
To let a show controller on another machine in, listen on the LAN address and allow it:
  velmoractl serve --osc 0.0.0.0:9871 --osc-allow 192.168.1.20/32)HELP";

}  // namespace

// Only declares the options; the work happens in the callback, which CLI11 runs once the command
// line has parsed. The callback checks the options in turn, fills a ServiceOptions from them and
// hands it to serve::run_service as its last step, so a usage error is reported before the service
// has been started.
void add_serve_subcommand(CLI::App& app, Cli& cli) {
  auto* serve = app.add_subcommand(
      "serve", "Serve the commands to show controllers over HTTP and OSC until stopped");
  // Shared with the callback, since the options are bound to these fields by reference and are
  // written after this function has returned.
  auto options = std::make_shared<ServeOptionsText>();
  // The default in the help comes from the same constant as the field's initial value, so the two
  // cannot drift apart.
  serve->add_option(
      "--http", options->http,
      "HTTP address and port, or off (default " + std::string(serve::kDefaultHttp) + ")");
  serve->add_option("--osc", options->osc,
                    "OSC (UDP) address and port to listen on, e.g. " +
                        std::string(serve::kDefaultOsc) +
                        ", or off (the default). OSC carries no credentials: on an untrusted "
                        "network use HTTP with the token");
  // The field stays empty when the option is not given, and the callback then leaves the service's
  // own choice of path alone.
  serve->add_option("--token-file", options->token_file,
                    "File holding the HTTP bearer token (created when absent)");
  // Repeated uses collect in the vector in the order given; the texts are parsed as networks only
  // in the callback.
  serve->add_option("--osc-allow", options->osc_allow,
                    "Network whose OSC messages are accepted, e.g. 192.168.1.0/24; repeatable "
                    "(default: loopback only). Source addresses can be forged: this keeps out "
                    "mistakes, not attackers");
  // The flag's dependence on --osc is not declared to CLI11; the callback tests it, because --osc
  // off counts as no OSC too.
  serve->add_flag("--osc-send", options->osc_send,
                  "Also serve /velmora/send (any known device command) over OSC; needs --osc");
  serve->add_option("--osc-feedback", options->osc_feedback,
                    "HOST:PORT (numeric address) that gets every OSC reply and the device and job "
                    "status; repeatable; turns the device watch on");
  // The range check runs during parsing and only on a value that was typed, so the -1 default
  // passes untouched. The callback therefore sees either -1 or a number from 0 to 3600.
  serve
      ->add_option("--watch-interval", options->watch_seconds,
                   "Seconds between the device watch's scans, 0 to 3600 (default 5 with "
                   "--osc-feedback); giving it turns the watch on, 0 turns it off")
      ->type_name("SECONDS")
      ->check(seconds_range(0.0, 3600.0));
  serve->footer(kServeFooter);
  // options is copied as a shared pointer, while cli is held by reference and has to outlive the
  // parse.
  serve->callback([&cli, options] {
    serve::ServiceOptions service;
    // Returns nothing, so "return usage_error(...)" both reports the message and leaves the
    // callback. The first wrong option ends the check; later ones are not reported in the same
    // run.
    auto usage_error = [&cli](const std::string& message) {
      print_error("velmoractl serve: " + message);
      cli.exit_code = 2;
    };
    // The word is compared exactly: "OFF" is not recognised and goes to parse_endpoint as an
    // address.
    if (options->http != "off") {
      auto endpoint = serve::parse_endpoint(options->http);
      if (!endpoint) return usage_error("--http: " + endpoint.error());
      service.http = *endpoint;
    }
    // service.osc is set only here. The tests for --osc-send and --osc-feedback below look at it,
    // not at the typed text, so this block has to come before them.
    if (options->osc != "off") {
      auto endpoint = serve::parse_endpoint(options->osc, serve::kDefaultOsc);
      if (!endpoint) return usage_error("--osc: " + endpoint.error());
      service.osc = *endpoint;
    }
    // --osc-send alone stops here with status 2, since the OSC text is then still "off".
    if (options->osc_send && !service.osc) return usage_error("--osc-send needs --osc ADDR:PORT");
    service.osc_send = options->osc_send;
    // The need for --osc is tested inside the loop, so it applies only when at least one target
    // was given. Targets keep their order and repeated ones are not merged.
    for (const auto& text : options->osc_feedback) {
      if (!service.osc) return usage_error("--osc-feedback needs --osc ADDR:PORT");
      auto endpoint = serve::parse_endpoint(text, kFeedbackExample);
      if (!endpoint) return usage_error("--osc-feedback: " + endpoint.error());
      service.osc_feedback.push_back(*endpoint);
    }
    // Three cases. A positive number becomes milliseconds, cut to a whole number and raised to at
    // least 100: 2.5 gives 2500, 0.05 gives 50 and so 100. With no number typed, a feedback target
    // brings in the default interval. An explicit 0 matches neither branch and leaves
    // watch_interval as ServiceOptions starts it, even with feedback set; testing for <= 0 in the
    // second branch would lose that way of turning the watch off.
    if (options->watch_seconds > 0)
      service.watch_interval = std::chrono::milliseconds(
          std::max<std::int64_t>(100, static_cast<std::int64_t>(options->watch_seconds * 1000)));
    else if (options->watch_seconds < 0 && !service.osc_feedback.empty())
      service.watch_interval = serve::kDefaultWatchInterval;
    // Assigned only when given, so that an empty path never replaces the default.
    if (!options->token_file.empty()) service.token_file = options->token_file;
    // The networks are read even when OSC is off, so a malformed one is a usage error either way.
    // With none given the list stays empty, which the help describes as loopback only.
    for (const auto& text : options->osc_allow) {
      auto network = serve::parse_cidr(text);
      if (!network) return usage_error("--osc-allow: " + network.error());
      service.osc_allow.push_back(*network);
    }
    // The service runs on the same command table as the other subcommands, and its result becomes
    // the exit status. Its log lines go through print_error with the prefix the usage errors
    // carry, which keeps them off standard output. The line is copied into a string because a
    // string literal and a string_view cannot be joined with +.
    cli.exit_code = serve::run_service(cli.table(), service, [](std::string_view line) {
      print_error("velmoractl serve: " + std::string(line));
    });
  });
}

}  // namespace velmora::cli
