// `velmoractl serve`: options in, the service (src/serve) does the rest.
#include "cli.hpp"
#include "serve/serve.hpp"

namespace velmora::cli {

namespace {

struct ServeOptionsText {
  std::string http{serve::kDefaultHttp};
  std::string osc{serve::kDefaultOsc};
  std::string token_file;
  std::vector<std::string> osc_allow;
};

constexpr const char* kServeFooter =
    R"HELP(HTTP (every request needs "Authorization: Bearer <token>"; a request with an Origin
header is refused with 403, so a web page cannot drive the wall):
  POST /api/v1/commands/NAME   body: the arguments as a JSON object
       200 {"ok":<value>}   422 {"error":"<text>"}   404 unknown command
       400 body not a JSON object   413 body over 1 MiB   401 wrong or missing token
  GET  /api/v1/commands        the command table (names, argument keys, descriptions)
  GET  /api/v1/events          Server-Sent Events: "event: <name>" / "data: <payload>" per
                               progress event of any command run through the service
The token is read from --token-file, by default $XDG_CONFIG_HOME/com.velmora.console/serve-token
(~/.config/...). When the file is absent it is created with 32 random bytes as hex, mode 0600;
the path is printed at start, the token never. A token file others may read is refused.

OSC over UDP (messages from sources outside --osc-allow are dropped and logged):
  /velmora/play   /velmora/pause   /velmora/stop   /velmora/blackout   [s prefix, default GLOBAL]
  /velmora/snapshot/apply s    a saved snapshot's file name (load it, push it to its devices)
  /velmora/send s s            device address, JSON command line
Each message is answered to its sender with /velmora/reply s s s: the address handled, "ok" or
"error", and the outcome text. Bundles run in order when their time tag is "now"; bundles for a
later time are refused.

Log: one line per request on standard error (source, command, outcome, time taken).
Stop with SIGINT or SIGTERM: requests still running are finished first.

Bitfocus Companion (Generic HTTP, "POST" action):
  URL     http://127.0.0.1:9870/api/v1/commands/broadcast_global_command
  Header  {"Authorization": "Bearer <token from the token file>"}
  Body    {"cmd":"PLAY","prefix":"GLOBAL"}
  or from a shell:
  curl -H "Authorization: Bearer $(cat ~/.config/com.velmora.console/serve-token)" \
       -d '{"cmd":"PLAY","prefix":"GLOBAL"}' http://127.0.0.1:9870/api/v1/commands/broadcast_global_command

QLab (Network cue, OSC message; destination 127.0.0.1, port 9871, UDP):
  /velmora/play
  /velmora/snapshot/apply "snapshot_20240501_083015.json"
  or from a shell:  oscsend 127.0.0.1 9871 /velmora/blackout
To let a show controller on another machine in, listen on the LAN address and allow it:
  velmoractl serve --osc 0.0.0.0:9871 --osc-allow 192.168.1.20/32)HELP";

}  // namespace

void add_serve_subcommand(CLI::App& app, Cli& cli) {
  auto* serve = app.add_subcommand(
      "serve", "Serve the commands to show controllers over HTTP and OSC until stopped");
  auto options = std::make_shared<ServeOptionsText>();
  serve->add_option(
      "--http", options->http,
      "HTTP address and port, or off (default " + std::string(serve::kDefaultHttp) + ")");
  serve->add_option(
      "--osc", options->osc,
      "OSC (UDP) address and port, or off (default " + std::string(serve::kDefaultOsc) + ")");
  serve->add_option("--token-file", options->token_file,
                    "File holding the HTTP bearer token (created when absent)");
  serve->add_option("--osc-allow", options->osc_allow,
                    "Network whose OSC messages are accepted, e.g. 192.168.1.0/24; repeatable "
                    "(default: loopback only)");
  serve->footer(kServeFooter);
  serve->callback([&cli, options] {
    serve::ServiceOptions service;
    auto usage_error = [&cli](const std::string& message) {
      print_error("velmoractl serve: " + message);
      cli.exit_code = 2;
    };
    if (options->http != "off") {
      auto endpoint = serve::parse_endpoint(options->http);
      if (!endpoint) return usage_error("--http: " + endpoint.error());
      service.http = *endpoint;
    }
    if (options->osc != "off") {
      auto endpoint = serve::parse_endpoint(options->osc);
      if (!endpoint) return usage_error("--osc: " + endpoint.error());
      service.osc = *endpoint;
    }
    if (!options->token_file.empty()) service.token_file = options->token_file;
    for (const auto& text : options->osc_allow) {
      auto network = serve::parse_cidr(text);
      if (!network) return usage_error("--osc-allow: " + network.error());
      service.osc_allow.push_back(*network);
    }
    cli.exit_code = serve::run_service(cli.table(), service, [](std::string_view line) {
      print_error("velmoractl serve: " + std::string(line));
    });
  });
}

}  // namespace velmora::cli
