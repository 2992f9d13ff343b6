#include "options.hpp"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <optional>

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

// What the command line gives before its checks: the options, and the texts that become
// options only once they are checked.
struct Pending : Options {
  std::string close_at;
  std::string upload_pace;
  std::string query_mode = "normal";
  std::string query_reply;
  std::vector<std::string> discovery_payloads;
};

// A usage error's text, or nothing when the option's value is good.
using Problem = std::optional<std::string>;

// One option: its help group, name and text, how CLI11 reads it into `Pending`, and the check
// that turns what it read into its final value.
struct OptionRow {
  const char* group;
  const char* name;
  const char* help;
  std::function<CLI::Option*(CLI::App&, const std::string&, const std::string&, Pending&)> add;
  std::function<Problem(Pending&)> check = {};
};

// The member a path of member pointers leads to from `object`.
template <class T>
T& follow(T& object) {
  return object;
}
template <class T, class C, class M, class... Rest>
auto& follow(T& object, M C::*member, Rest... rest) {
  return follow(object.*member, rest...);
}

// An option with a value, read into the member that `path` leads to.
template <class... Path>
auto value(Path... path) {
  return [path...](CLI::App& app, const std::string& name, const std::string& help, Pending& p) {
    return app.add_option(name, follow(p, path...), help);
  };
}

template <class... Path>
auto flag(Path... path) {
  return [path...](CLI::App& app, const std::string& name, const std::string& help, Pending& p) {
    return app.add_flag(name, follow(p, path...), help);
  };
}

// The same option with its default shown in the help.
template <class Add>
auto with_default(Add add) {
  return [add](CLI::App& app, const std::string& name, const std::string& help, Pending& p) {
    return add(app, name, help, p)->capture_default_str();
  };
}

Problem none() {
  return std::nullopt;
}

Problem usage(std::string text) {
  return text;
}

Problem check_address(Pending& p) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, p.address.c_str(), &parsed) != 1)
    return usage("--address must be a dotted IPv4 address: " + p.address);
  const bool loopback = (ntohl(parsed.s_addr) >> 24) == 127;
  if (!loopback && !p.allow_remote)
    return usage(
        "--address " + p.address +
        " is not a loopback address; add --allow-remote, and only inside a test network namespace");
  return none();
}

// A reply text with its escapes decoded, in place.
Problem decode_reply(std::string& text) {
  auto decoded = decode_escapes(text);
  if (!decoded) return usage("reply text " + text + ": " + decoded.error());
  text = std::move(decoded.value());
  return none();
}

Problem not_negative(int value) {
  return value < 0 ? usage("delays must not be negative") : none();
}

Problem read_close_at(Pending& p) {
  using CloseAt = UploadFaults::CloseAt;
  const std::string& close_at = p.close_at;
  UploadFaults& upload = p.upload;
  if (close_at.empty()) {
    upload.close_at = CloseAt::never;
  } else if (close_at == "name") {
    upload.close_at = CloseAt::name;
  } else if (close_at == "ready") {
    upload.close_at = CloseAt::ready;
  } else if (close_at == "final") {
    upload.close_at = CloseAt::final;
  } else if (close_at.starts_with("data:")) {
    const std::string_view count = std::string_view(close_at).substr(5);
    auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), upload.close_after_bytes);
    if (count.empty() || error != std::errc{} || end != count.data() + count.size())
      return usage("--upload-close-at data:N needs a byte count");
    upload.close_at = CloseAt::data;
  } else {
    return usage("--upload-close-at: unknown step " + close_at);
  }
  return none();
}

Problem read_upload_pace(Pending& p) {
  if (p.upload_pace.empty()) return none();
  UploadFaults& upload = p.upload;
  const std::string_view pace = p.upload_pace;
  const std::size_t colon = pace.find(':');
  const std::string_view bytes = pace.substr(0, colon);
  const std::string_view ms =
      colon == std::string_view::npos ? std::string_view{} : pace.substr(colon + 1);
  auto [bytes_end, bytes_error] =
      std::from_chars(bytes.data(), bytes.data() + bytes.size(), upload.pace_bytes);
  auto [ms_end, ms_error] = std::from_chars(ms.data(), ms.data() + ms.size(), upload.pace_ms);
  if (bytes_error != std::errc{} || bytes_end != bytes.data() + bytes.size() ||
      ms_error != std::errc{} || ms_end != ms.data() + ms.size() || upload.pace_bytes == 0 ||
      upload.pace_ms < 0)
    return usage("--upload-pace needs N:MS, a byte count above 0 and milliseconds");
  return none();
}

Problem read_query_mode(Pending& p) {
  static const std::pair<const char*, QueryMode> kModes[] = {
      {"normal", QueryMode::normal},
      {"no-newline", QueryMode::no_newline},
      {"extra-lines", QueryMode::extra_lines},
      {"endless", QueryMode::endless},
      {"none", QueryMode::none},
      {"close", QueryMode::close}};
  const auto mode = std::find_if(std::begin(kModes), std::end(kModes),
                                 [&](const auto& entry) { return p.query_mode == entry.first; });
  if (mode == std::end(kModes)) return usage("--query-mode: unknown mode " + p.query_mode);
  p.query.mode = mode->second;
  return none();
}

Problem read_query_reply(Pending& p) {
  if (p.query_reply.empty()) return none();
  auto decoded = decode_escapes(p.query_reply);
  if (!decoded) return usage("--query-reply: " + decoded.error());
  p.query.reply = std::move(decoded.value());
  return none();
}

Problem read_discovery_payloads(Pending& p) {
  for (const std::string& payload : p.discovery_payloads) {
    auto decoded = decode_escapes(payload);
    if (!decoded) return usage("--discovery-payload: " + decoded.error());
    p.discovery.payloads.push_back(std::move(decoded.value()));
  }
  return none();
}

constexpr const char* kWhere = "Where it listens";
constexpr const char* kFiles = "Files";
constexpr const char* kState = "Initial state";
constexpr const char* kUpload = "Upload faults (TCP 8889)";
constexpr const char* kQuery = "Query faults (LIST_FILES on TCP 8888)";
constexpr const char* kDiscovery = "Discovery faults (UDP 8888)";

// Every option in the order the help lists it; the checks run in this order too, after parsing.
const std::vector<OptionRow>& option_table() {
  static const std::vector<OptionRow> rows{
      {kWhere, "--address", "IPv4 address to listen on (e.g. 127.0.0.12; 0.0.0.0 in a namespace)",
       with_default(value(&Options::address)), check_address},
      {kWhere, "--udp-port", "discovery and global command port",
       with_default(value(&Options::udp_port))},
      {kWhere, "--tcp-port", "command and query port", with_default(value(&Options::tcp_port))},
      {kWhere, "--upload-port", "upload port", with_default(value(&Options::upload_port))},
      {kWhere, "--allow-remote",
       "serve peers outside 127.0.0.0/8 (only inside a test network namespace)",
       flag(&Options::allow_remote)},
      {kWhere, "--configure-interface",
       "IF=ADDR/PREFIX: after entering --netns, bring lo and IF up and give IF that IPv4 "
       "address (lab set-up without an ip process per device; needs CAP_NET_ADMIN)",
       value(&Options::configure_interface)},
      {kWhere, "--instances",
       "run several devices in this process: FILE holds one device per line, each line "
       "that device's options (e.g. --netns lab-d3 --address 0.0.0.0 --allow-remote "
       "--storage DIR --log FILE); one ready line per device, in file order",
       value(&Options::instances)},
      {kWhere, "--no-accept",
       "never accept connections on the command port (a backlog of one: later connects "
       "wait until the client gives up), as a hung device's network stack does",
       flag(&Options::no_accept)},
      {kWhere, "--exit-with-parent",
       "end (as on SIGTERM) when the thread that started it ends; for test harnesses",
       flag(&Options::exit_with_parent)},
      {kWhere, "--netns", "enter the network namespace /run/netns/NAME before binding",
       value(&Options::netns)},

      {kFiles, "--storage", "folder of stored files (default: a temporary folder removed at exit)",
       value(&Options::storage)},
      {kFiles, "--log",
       "append one JSON line per received command, datagram and upload ('-' = stdout)",
       value(&Options::log)},
      {kFiles, "--max-upload-size", "largest upload accepted, in bytes",
       with_default(value(&Options::max_upload_size))},

      {kState, "--group", "communication group",
       with_default(value(&Options::initial, &DeviceState::group_id))},
      {kState, "--row", "own row in the matrix",
       with_default(value(&Options::initial, &DeviceState::self_row))},
      {kState, "--col", "own column in the matrix",
       with_default(value(&Options::initial, &DeviceState::self_col))},
      {kState, "--master", "report isMaster true",
       flag(&Options::initial, &DeviceState::is_master)},
      {kState, "--blend", "blend band width in percent",
       with_default(value(&Options::initial, &DeviceState::blend_percentage))},
      {kState, "--gamma", "gamma", with_default(value(&Options::initial, &DeviceState::gamma))},
      {kState, "--matrix-rows", "rows of the tile matrix",
       with_default(value(&Options::initial, &DeviceState::matrix_rows))},
      {kState, "--matrix-cols", "columns of the tile matrix",
       with_default(value(&Options::initial, &DeviceState::matrix_cols))},

      {kUpload, "--ready-reply", "text sent instead of \"READY\\n\"",
       value(&Options::upload, &UploadFaults::ready_reply),
       [](Pending& p) { return decode_reply(p.upload.ready_reply); }},
      {kUpload, "--final-reply", "text sent instead of \"SUCCESS\\n\" (the file is still stored)",
       value(&Options::upload, &UploadFaults::final_reply),
       [](Pending& p) { return decode_reply(p.upload.final_reply); }},
      {kUpload, "--no-ready-reply", "never answer the two lines; hold the connection",
       flag(&Options::upload, &UploadFaults::no_ready_reply)},
      {kUpload, "--no-final-reply", "store the file but never confirm; hold the connection",
       flag(&Options::upload, &UploadFaults::no_final_reply)},
      {kUpload, "--delay-ready", "milliseconds to wait before the ready reply",
       value(&Options::upload, &UploadFaults::delay_ready_ms),
       [](Pending& p) { return not_negative(p.upload.delay_ready_ms); }},
      {kUpload, "--delay-final", "milliseconds to wait before the final reply",
       value(&Options::upload, &UploadFaults::delay_final_ms),
       [](Pending& p) { return not_negative(p.upload.delay_final_ms); }},
      {kUpload, "--upload-close-at",
       "close the connection at one step: name (after the name line), ready (right after READY), "
       "data:N (after N data bytes), final (after all data, before storing and replying)",
       value(&Pending::close_at), read_close_at},
      {kUpload, "--upload-stall-after",
       "stop reading after N data bytes and keep the connection open",
       value(&Options::upload, &UploadFaults::stall_after)},
      {kUpload, "--upload-pace",
       "N:MS: read the data at most N bytes at a time, pausing MS milliseconds after "
       "each read, through a 16 KiB receive buffer (a slow device that keeps taking bytes)",
       value(&Pending::upload_pace), read_upload_pace},

      {kQuery, "--query-mode",
       "normal | no-newline (reply without line feed, then close) | extra-lines (more lines "
       "after the reply) | endless (a line that never ends) | none (never reply, hold) | close "
       "(close without replying)",
       with_default(value(&Pending::query_mode)), read_query_mode},
      {kQuery, "--query-reply", "text sent instead of the file list line (add \\n yourself)",
       value(&Pending::query_reply), read_query_reply},
      {kQuery, "--delay-query", "milliseconds to wait before the reply",
       value(&Options::query, &QueryFaults::delay_ms),
       [](Pending& p) { return not_negative(p.query.delay_ms); }},
      {kQuery, "--query-drip", "send the reply one byte at a time, this many milliseconds apart",
       value(&Options::query, &QueryFaults::drip_ms),
       [](Pending& p) { return not_negative(p.query.drip_ms); }},

      {kDiscovery, "--no-discovery-reply", "never answer the probe",
       flag(&Options::discovery, &DiscoveryFaults::no_reply)},
      {kDiscovery, "--discovery-payload",
       "raw reply datagram sent instead of the JSON reply; repeat it to send several in order "
       "(e.g. 'hello', '\\xff\\xfe', '[]')",
       [](CLI::App& app, const std::string& name, const std::string& help, Pending& p) {
         // One text per occurrence, taken as it is ("[]" is no list).
         return app.add_option(name, p.discovery_payloads, help)->allow_extra_args(false);
       },
       read_discovery_payloads},
      {kDiscovery, "--discovery-delay", "milliseconds to wait before replying",
       value(&Options::discovery, &DiscoveryFaults::delay_ms),
       [](Pending& p) { return not_negative(p.discovery.delay_ms); }},
      {kDiscovery, "--discovery-copies", "send each reply datagram N times",
       with_default(value(&Options::discovery, &DiscoveryFaults::copies)),
       [](Pending& p) {
         return p.discovery.copies < 1 ? usage("--discovery-copies must be at least 1") : none();
       }},
  };
  return rows;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  Pending pending;
  CLI::App app(kDescription, "velmora-devsim");
  app.get_formatter()->column_width(34);
  for (const OptionRow& row : option_table())
    row.add(app, row.name, row.help, pending)->group(row.group);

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

  for (const OptionRow& row : option_table())
    if (row.check)
      if (Problem problem = row.check(pending))
        return CommandLine{std::nullopt, *problem + "\n", 2};
  return CommandLine{Options(std::move(pending)), {}, 0};
}

}  // namespace velmora::devsim
