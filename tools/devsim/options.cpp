#include "options.hpp"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>

#include "text.hpp"

namespace velmora::devsim {
namespace {

constexpr const char* kDescription =
    R"(velmora-devsim: a simulated Velmora playback device for development, tests and demos.

It answers what the console expects of a device:
  UDP  8888  the probe "WHO_IS_VELMORA" gets a JSON reply {"group","row","col","isMaster",
             "blendPct","gamma",...} sent to the probe's source; global commands
             {"cmd":"PLAY|PAUSE|STOP|BLACKOUT","prefix":...} change the playback state.
  TCP  8888  one JSON command line per connection (SET_*, SET_CONFIG, SELECT_POINT, MOVE_POINT,
             TOGGLE_GRID, SHOW_INFO, GRID_INC, GRID_DEC, DELETE_FILE); LIST_FILES is answered
             with one line [{"name","size","ip"},...]; DEVSIM_STATE (simulator only) with the
             whole state. Discovery replies follow SET_SELF_ROW/COL, SET_GROUP_ID, SET_BLEND_PCT,
             SET_GAMMA and SET_CONFIG.
  TCP  8889  uploads: name line, size line, "READY", exactly size bytes, stored under a
             temporary name, synced and renamed, then "SUCCESS".

Stdout gets one line "ready address=A udp=P tcp=P upload=P storage=DIR" once every socket is
bound (ports given as 0 are chosen by the system and reported there). SIGTERM/SIGINT end it.
Exit status: 0 after a signal, 2 for a bad command line, 3 when an address is in use, 1 otherwise.

Safety: on the machine's own network only loopback peers (127.0.0.0/8) are served. A
non-loopback --address such as 0.0.0.0 (for a device inside a test network namespace) needs
--allow-remote, which also lets it answer peers outside 127.0.0.0/8.

Loopback multi-device mode: with a specific --address, the UDP port is bound twice: on that
address (unicast probes) and on 0.0.0.0 with SO_REUSEADDR (a copy of every broadcast, for a
fresh namespace); replies leave from --address. TCP listeners bind to --address.

Reply texts (--ready-reply, --final-reply, --query-reply, --discovery-payload) are sent exactly
as given after decoding the escapes \n \r \t \0 \\ and \xHH (e.g. '\xff\xfe' for invalid
UTF-8); no line feed is added.

Event log (--log FILE): one compact JSON object per line, flushed per event, e.g.
  {"event":"command","line":"{\"cmd\":\"SET_GAMMA\",\"gamma\":2.2}","peer":"127.0.0.1:40112",
   "port":8888,"proto":"tcp","result":"applied",...}
Members: event (command|datagram|upload), proto, port, peer, line (received text; invalid
UTF-8 as U+FFFD, with line_hex holding the exact bytes), result, detail, and for uploads
name, size, received.)";

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  Options o;
  CLI::App app(kDescription, "velmora-devsim");
  app.get_formatter()->column_width(34);

  std::string close_at;
  std::string upload_pace;
  std::string query_mode = "normal";
  std::string query_reply;
  std::vector<std::string> discovery_payloads;
  int matrix_rows = o.initial.matrix_rows;
  int matrix_cols = o.initial.matrix_cols;

  auto* where = "Where it listens";
  app.add_option("--address", o.address,
                 "IPv4 address to listen on (e.g. 127.0.0.12; 0.0.0.0 in a namespace)")
      ->capture_default_str()
      ->group(where);
  app.add_option("--udp-port", o.udp_port, "discovery and global command port")
      ->capture_default_str()
      ->group(where);
  app.add_option("--tcp-port", o.tcp_port, "command and query port")
      ->capture_default_str()
      ->group(where);
  app.add_option("--upload-port", o.upload_port, "upload port")
      ->capture_default_str()
      ->group(where);
  app.add_flag("--allow-remote", o.allow_remote,
               "serve peers outside 127.0.0.0/8 (only inside a test network namespace)")
      ->group(where);
  app.add_option("--configure-interface", o.configure_interface,
                 "IF=ADDR/PREFIX: after entering --netns, bring lo and IF up and give IF that IPv4 "
                 "address (lab set-up without an ip process per device; needs CAP_NET_ADMIN)")
      ->group(where);
  app.add_option("--instances", o.instances,
                 "run several devices in this process: FILE holds one device per line, each line "
                 "that device's options (e.g. --netns lab-d3 --address 0.0.0.0 --allow-remote "
                 "--storage DIR --log FILE); one ready line per device, in file order")
      ->group(where);
  app.add_flag("--no-accept", o.no_accept,
               "never accept connections on the command port (a backlog of one: later connects "
               "wait until the client gives up), as a hung device's network stack does")
      ->group(where);
  app.add_flag("--exit-with-parent", o.exit_with_parent,
               "end (as on SIGTERM) when the thread that started it ends; for test harnesses")
      ->group(where);
  app.add_option("--netns", o.netns, "enter the network namespace /run/netns/NAME before binding")
      ->group(where);

  auto* files = "Files";
  app.add_option("--storage", o.storage,
                 "folder of stored files (default: a temporary folder removed at exit)")
      ->group(files);
  app.add_option("--log", o.log,
                 "append one JSON line per received command, datagram and upload ('-' = stdout)")
      ->group(files);
  app.add_option("--max-upload-size", o.max_upload_size, "largest upload accepted, in bytes")
      ->capture_default_str()
      ->group(files);

  auto* state = "Initial state";
  app.add_option("--group", o.initial.group_id, "communication group")
      ->capture_default_str()
      ->group(state);
  app.add_option("--row", o.initial.self_row, "own row in the matrix")
      ->capture_default_str()
      ->group(state);
  app.add_option("--col", o.initial.self_col, "own column in the matrix")
      ->capture_default_str()
      ->group(state);
  app.add_flag("--master", o.initial.is_master, "report isMaster true")->group(state);
  app.add_option("--blend", o.initial.blend_percentage, "blend band width in percent")
      ->capture_default_str()
      ->group(state);
  app.add_option("--gamma", o.initial.gamma, "gamma")->capture_default_str()->group(state);
  app.add_option("--matrix-rows", matrix_rows, "rows of the tile matrix")
      ->capture_default_str()
      ->group(state);
  app.add_option("--matrix-cols", matrix_cols, "columns of the tile matrix")
      ->capture_default_str()
      ->group(state);

  auto* upload = "Upload faults (TCP 8889)";
  app.add_option("--ready-reply", o.upload.ready_reply, "text sent instead of \"READY\\n\"")
      ->group(upload);
  app.add_option("--final-reply", o.upload.final_reply,
                 "text sent instead of \"SUCCESS\\n\" (the file is still stored)")
      ->group(upload);
  app.add_flag("--no-ready-reply", o.upload.no_ready_reply,
               "never answer the two lines; hold the connection")
      ->group(upload);
  app.add_flag("--no-final-reply", o.upload.no_final_reply,
               "store the file but never confirm; hold the connection")
      ->group(upload);
  app.add_option("--delay-ready", o.upload.delay_ready_ms,
                 "milliseconds to wait before the ready reply")
      ->group(upload);
  app.add_option("--delay-final", o.upload.delay_final_ms,
                 "milliseconds to wait before the final reply")
      ->group(upload);
  app.add_option(
         "--upload-close-at", close_at,
         "close the connection at one step: name (after the name line), ready (right after READY), "
         "data:N (after N data bytes), final (after all data, before storing and replying)")
      ->group(upload);
  app.add_option("--upload-stall-after", o.upload.stall_after,
                 "stop reading after N data bytes and keep the connection open")
      ->group(upload);
  app.add_option("--upload-pace", upload_pace,
                 "N:MS: read the data at most N bytes at a time, pausing MS milliseconds after "
                 "each read, through a 16 KiB receive buffer (a slow device that keeps taking "
                 "bytes)")
      ->group(upload);

  auto* query = "Query faults (LIST_FILES on TCP 8888)";
  app.add_option(
         "--query-mode", query_mode,
         "normal | no-newline (reply without line feed, then close) | extra-lines (more lines "
         "after "
         "the reply) | endless (a line that never ends) | none (never reply, hold) | close (close "
         "without replying)")
      ->capture_default_str()
      ->group(query);
  app.add_option("--query-reply", query_reply,
                 "text sent instead of the file list line (add \\n yourself)")
      ->group(query);
  app.add_option("--delay-query", o.query.delay_ms, "milliseconds to wait before the reply")
      ->group(query);
  app.add_option("--query-drip", o.query.drip_ms,
                 "send the reply one byte at a time, this many milliseconds apart")
      ->group(query);

  auto* discovery = "Discovery faults (UDP 8888)";
  app.add_flag("--no-discovery-reply", o.discovery.no_reply, "never answer the probe")
      ->group(discovery);
  app.add_option(
         "--discovery-payload", discovery_payloads,
         "raw reply datagram sent instead of the JSON reply; repeat it to send several in order "
         "(e.g. 'hello', '\\xff\\xfe', '[]')")
      ->allow_extra_args(false)  // one text per occurrence, taken as is ("[]" is no list)
      ->group(discovery);
  app.add_option("--discovery-delay", o.discovery.delay_ms, "milliseconds to wait before replying")
      ->group(discovery);
  app.add_option("--discovery-copies", o.discovery.copies, "send each reply datagram N times")
      ->capture_default_str()
      ->group(discovery);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    CommandLine result;
    result.exit_code = error.get_exit_code() == 0 ? 0 : 2;
    result.output = result.exit_code == 0
                        ? app.help()
                        : std::string(error.what()) + "\nRun with --help for usage.\n";
    return result;
  } catch (const std::exception& error) {
    return CommandLine{std::nullopt, error.what() + std::string("\n"), 2};
  }

  const auto usage_error = [](const std::string& text) {
    return CommandLine{std::nullopt, text + "\n", 2};
  };

  in_addr parsed{};
  if (::inet_pton(AF_INET, o.address.c_str(), &parsed) != 1) {
    return usage_error("--address must be a dotted IPv4 address: " + o.address);
  }
  const bool loopback = (ntohl(parsed.s_addr) >> 24) == 127;
  if (!loopback && !o.allow_remote) {
    return usage_error(
        "--address " + o.address +
        " is not a loopback address; add --allow-remote, and only inside a test network namespace");
  }

  for (std::string* text : {&o.upload.ready_reply, &o.upload.final_reply}) {
    auto decoded = decode_escapes(*text);
    if (!decoded) return usage_error("reply text " + *text + ": " + decoded.error());
    *text = std::move(decoded.value());
  }
  if (!query_reply.empty()) {
    auto decoded = decode_escapes(query_reply);
    if (!decoded) return usage_error("--query-reply: " + decoded.error());
    o.query.reply = std::move(decoded.value());
  }
  for (const std::string& payload : discovery_payloads) {
    auto decoded = decode_escapes(payload);
    if (!decoded) return usage_error("--discovery-payload: " + decoded.error());
    o.discovery.payloads.push_back(std::move(decoded.value()));
  }

  static const std::pair<const char*, QueryMode> kModes[] = {
      {"normal", QueryMode::normal},
      {"no-newline", QueryMode::no_newline},
      {"extra-lines", QueryMode::extra_lines},
      {"endless", QueryMode::endless},
      {"none", QueryMode::none},
      {"close", QueryMode::close}};
  const auto mode = std::find_if(std::begin(kModes), std::end(kModes),
                                 [&](const auto& entry) { return query_mode == entry.first; });
  if (mode == std::end(kModes)) return usage_error("--query-mode: unknown mode " + query_mode);
  o.query.mode = mode->second;

  using CloseAt = UploadFaults::CloseAt;
  if (close_at.empty()) {
    o.upload.close_at = CloseAt::never;
  } else if (close_at == "name") {
    o.upload.close_at = CloseAt::name;
  } else if (close_at == "ready") {
    o.upload.close_at = CloseAt::ready;
  } else if (close_at == "final") {
    o.upload.close_at = CloseAt::final;
  } else if (close_at.starts_with("data:")) {
    const std::string_view count = std::string_view(close_at).substr(5);
    auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), o.upload.close_after_bytes);
    if (count.empty() || error != std::errc{} || end != count.data() + count.size()) {
      return usage_error("--upload-close-at data:N needs a byte count");
    }
    o.upload.close_at = CloseAt::data;
  } else {
    return usage_error("--upload-close-at: unknown step " + close_at);
  }

  if (!upload_pace.empty()) {
    const std::size_t colon = upload_pace.find(':');
    const std::string_view bytes = std::string_view(upload_pace).substr(0, colon);
    const std::string_view ms = colon == std::string::npos
                                    ? std::string_view{}
                                    : std::string_view(upload_pace).substr(colon + 1);
    auto [bytes_end, bytes_error] =
        std::from_chars(bytes.data(), bytes.data() + bytes.size(), o.upload.pace_bytes);
    auto [ms_end, ms_error] = std::from_chars(ms.data(), ms.data() + ms.size(), o.upload.pace_ms);
    if (bytes_error != std::errc{} || bytes_end != bytes.data() + bytes.size() ||
        ms_error != std::errc{} || ms_end != ms.data() + ms.size() || o.upload.pace_bytes == 0 ||
        o.upload.pace_ms < 0) {
      return usage_error("--upload-pace needs N:MS, a byte count above 0 and milliseconds");
    }
  }

  if (o.discovery.copies < 1) return usage_error("--discovery-copies must be at least 1");
  if (o.upload.delay_ready_ms < 0 || o.upload.delay_final_ms < 0 || o.query.delay_ms < 0 ||
      o.query.drip_ms < 0 || o.discovery.delay_ms < 0) {
    return usage_error("delays must not be negative");
  }
  o.initial.matrix_rows = matrix_rows;
  o.initial.matrix_cols = matrix_cols;
  return CommandLine{std::move(o), {}, 0};
}

}  // namespace velmora::devsim
