// SPDX-License-Identifier: MIT
// Device subcommands: `scan`, `send`, `query`, `files`, `delete`, `play`, `pause`, `stop`,
// `blackout` and `config`, each a friendly face on one command of the shared table.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli.hpp"
#include "common/small_file.hpp"
#include "report.hpp"

namespace velmora::cli {

namespace {

// A configuration record is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMostConfigBytes = 1 << 20;

// The record as written, its comment lines (those starting with //, as `config --template`
// writes them) blanked: the lines stay, so a parse error's line number is the file's own. A JSON
// string cannot span lines, so no such line is inside one.
std::string without_comment_lines(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first, 2) != "//") kept += line;
    if (end < text.size()) kept += '\n';
    start = end + 1;
  }
  return kept;
}

// Reports the outcome's failure on standard error ("velmoractl SUB: TARGET: text") and sets the
// exit status; true on success. `target` names the device the command talks to, if any.
bool settle(Cli& cli, std::string_view sub, const CommandOutcome& outcome,
            std::string_view target = {}) {
  cli.exit_code = exit_status_for(outcome);
  if (outcome) return true;
  print_failure(sub, target, failure_text(outcome.failure()));
  return false;
}

// Refuses a line whose "cmd" no device knows (a typo a device would silently ignore), naming
// the closest known command; exit 2. `--raw` skips this.
bool check_vocabulary(Cli& cli, std::string_view sub, const std::string& ip,
                      const std::string& line) {
  auto outcome = cli.run("check_device_command", json::Object{{"cmdJson", line}});
  cli.exit_code = exit_status_for(outcome);
  if (outcome) return true;
  print_failure(sub, ip, outcome.error() + "（确需原样发送请加 --raw）");
  return false;
}

// Runs a command whose success value is a text; prints `done` and that text after it.
void run_text(Cli& cli, std::string_view sub, std::string_view command, const json::Value& args,
              std::string_view target, const std::string& done) {
  auto outcome = cli.run(command, args);
  if (!settle(cli, sub, outcome, target)) return;
  const auto* text = outcome->get_if<std::string>();
  print_line(done + ": " + (text != nullptr ? *text : json::write_compact(*outcome)));
}

// The whole file, or standard input for "-"; a file with the console's own reader, so that a
// FIFO or a device put in its place is refused rather than read without end.
Outcome<std::string> read_all(const std::string& path) {
  if (path == "-")
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  return read_small_file(path, kMostConfigBytes);
}

// Looks a field up without demanding an object first. Any other kind of node gives null, which
// scalar_text and megabytes turn into an empty cell, so one odd array element cannot stop a whole
// table.
const json::Node* member(const json::Node& object, std::string_view name) {
  return object.kind == json::Node::Kind::object ? object.find(name) : nullptr;
}

// Turns a JSON value into the text of a table cell. Strings come out without quotes or escapes,
// numbers keep the integer or floating form the reader gave them, and null, the sign of an absent
// field, becomes an empty cell.
std::string scalar_text(const json::Node* node) {
  if (node == nullptr) return "";
  switch (node->kind) {
    case json::Node::Kind::string:
      return node->string;
    case json::Node::Kind::integer:
      return std::to_string(node->integer);
    case json::Node::Kind::unsigned_integer:
      return std::to_string(node->unsigned_integer);
    case json::Node::Kind::floating:
      return json::format_f64(node->floating);
    case json::Node::Kind::boolean:
      return node->boolean ? "true" : "false";
    default:
      // The remaining kinds have no plain text form, so they are shown as compact JSON.
      return json::write_compact(json::to_value(*node));
  }
}

// Mebibytes with two decimals, as the console page shows them (its "MB" counts 2^20 bytes).
std::string mebibytes(const json::Node* size) {
  if (size == nullptr) return "";
  auto bytes = json::as_f64(*size);
  if (!bytes) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f MiB", *bytes / 1024.0 / 1024.0);
  return text;
}

void add_scan(CLI::App& app, Cli& cli) {
  auto* scan = app.add_subcommand("scan", "Find the playback devices on the local network");
  auto as_json = std::make_shared<bool>(false);
  scan->add_flag("--json", *as_json, "Print the raw DeviceInfo array (one line of JSON)");
  scan->footer(
      "Broadcasts the probe \"WHO_IS_VELMORA\" to UDP 255.255.255.255:8888 once and lists every\n"
      "address that answers within 1.5 seconds, in the order of their first valid replies.\n"
      "An empty network is not an error. Exit status: 0, or 1 when the probe cannot be sent.");
  scan->callback([&cli, as_json] {
    auto outcome = cli.run("scan_devices", json::Object{});
    if (!settle(cli, "scan", outcome)) return;
    if (*as_json) {
      print_line(json::write_compact(*outcome));
      return;
    }
    // As the JSON reader would see it: the table shows exactly what the page would get.
    const json::Node devices = json::node_from(*outcome);
    const bool terminal = stdout_is_terminal();
    if (devices.items.empty()) {
      if (terminal) print_line("No device answered.");
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const json::Node& d : devices.items) {
      const json::Node* master = member(d, "isMaster");
      rows.push_back({scalar_text(member(d, "ip")), scalar_text(member(d, "group")),
                      scalar_text(member(d, "row")), scalar_text(member(d, "col")),
                      master != nullptr && master->boolean ? "yes" : "no",
                      scalar_text(member(d, "blendPct")) + "%", scalar_text(member(d, "gamma"))});
    }
    for (const std::string& line :
         listing_lines(terminal, {"IP", "GROUP", "ROW", "COL", "MASTER", "BLEND", "GAMMA"}, rows,
                       {false, true, true, true, false, true, true}))
      print_line(line);
    if (terminal) print_line(count_text(devices.items.size(), "device"));
  });
}

constexpr std::string_view kSendChecks =
    "Before anything is sent, an address that is not one and a \"cmd\" no device knows are\n"
    "refused (the closest known command is named); --raw sends any text.\n"
    "Exit status: 0; 2 for a refused address or command; 1 with the error text on standard\n"
    "error when the device cannot be reached (\"无法连接目标设备 IP：...\") or the command fails.";

void add_send_and_query(CLI::App& app, Cli& cli) {
  for (bool query : {false, true}) {
    auto* sub =
        app.add_subcommand(query ? "query" : "send",
                           query ? "Send one JSON command to a device and print its reply line"
                                 : "Send one JSON command to a device (no reply is read)");
    auto ip = std::make_shared<std::string>();
    auto text = std::make_shared<std::string>();
    auto raw = std::make_shared<bool>(false);
    sub->add_option("IP", *ip, "Device address: a.b.c.d, or [v6] in brackets")->required();
    sub->add_option("JSON", *text,
                    "The command text, sent unchanged with a line feed; - reads standard input")
        ->required();
    sub->add_flag("--raw", *raw, "Send the text even when its \"cmd\" is not one the devices know");
    sub->footer(
        query
            ? "Connects to TCP port 8888 (2 s limit), writes the line, reads one reply line (3 s\n"
              "per receive, 10 s for the whole line) and prints it without surrounding white "
              "space.\n"
              "Example: velmoractl query 10.0.0.21 '{\"cmd\":\"LIST_FILES\"}'\n" +
                  std::string(kSendChecks)
            : "Connects to TCP port 8888 (1 s limit), writes the line and closes.\n"
              "Example: velmoractl send 10.0.0.21 '{\"cmd\":\"SET_GAMMA\",\"gamma\":2.4}'\n" +
                  std::string(kSendChecks));
    sub->callback([&cli, ip, text, query, raw] {
      const std::string_view name = query ? "query" : "send";
      // Standard input cannot fail to open.
      std::string body = *text == "-" ? read_all("-").value() : *text;
      // A command typed into a shell pipe usually ends with a line feed; the link adds its own.
      if (*text == "-" && !body.empty() && body.back() == '\n') body.pop_back();
      if (!check_address(cli, name, *ip) || (!*raw && !check_vocabulary(cli, name, *ip, body)))
        return;
      const json::Value args = json::Object{{"ip", *ip}, {"cmdJson", body}};
      if (!query) {
        run_text(cli, name, "send_tcp_command", args, *ip, "Sent to " + *ip);
        return;
      }
      // The reply is the device's own line: a script reads it as it came.
      auto outcome = cli.run("send_tcp_query", args);
      if (settle(cli, name, outcome, *ip)) print_line(*outcome->get_if<std::string>());
    });
  }
}

void add_files_and_delete(CLI::App& app, Cli& cli) {
  auto* files = app.add_subcommand("files", "List the files stored on a device");
  auto ip = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  files->add_option("IP", *ip, "Device address")->required();
  files->add_flag("--json", *as_json, "Print the device's reply line as it came");
  files->footer(
      "Queries {\"cmd\":\"LIST_FILES\"} and shows name, size in bytes and in MiB (2^20 bytes).\n"
      "In a pipe: one file per line, name, bytes and MiB separated by tabs, no header.");
  files->callback([&cli, ip, as_json] {
    if (!check_address(cli, "files", *ip)) return;
    auto outcome = cli.run("send_tcp_query",
                           json::Object{{"ip", *ip}, {"cmdJson", R"({"cmd":"LIST_FILES"})"}});
    if (!settle(cli, "files", outcome, *ip)) return;
    const std::string reply = *outcome->get_if<std::string>();
    if (*as_json) {
      print_line(reply);
      return;
    }
    auto list = json::parse(reply);
    if (!list || list->kind != json::Node::Kind::array) {
      print_failure("files", *ip, "the device's file list is not a JSON array: " + reply);
      cli.exit_code = 1;
      return;
    }
    const bool terminal = stdout_is_terminal();
    if (list->items.empty()) {
      if (terminal) print_line("No files on " + *ip + ".");
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const json::Node& entry : list->items)
      rows.push_back({scalar_text(member(entry, "name")), scalar_text(member(entry, "size")),
                      mebibytes(member(entry, "size"))});
    for (const std::string& line :
         listing_lines(terminal, {"NAME", "SIZE", "MIB"}, rows, {false, true, true}))
      print_line(line);
  });

  auto* del = app.add_subcommand("delete", "Delete one stored file from a device");
  auto del_ip = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>();
  del->add_option("IP", *del_ip, "Device address")->required();
  del->add_option("NAME", *name, "The file name as `files` shows it")->required();
  del->footer(
      "Sends {\"cmd\":\"DELETE_FILE\",\"name\":NAME}; the device does not answer, so check with "
      "`files`.");
  del->callback([&cli, del_ip, name] {
    if (!check_address(cli, "delete", *del_ip)) return;
    std::string command =
        json::write_compact(json::Record{{"cmd", "DELETE_FILE"}, {"name", *name}});
    run_text(cli, "delete", "send_tcp_command", json::Object{{"ip", *del_ip}, {"cmdJson", command}},
             *del_ip, "Asked " + *del_ip + " to delete " + *name);
  });
}

void add_global(CLI::App& app, Cli& cli) {
  struct Global {
    const char* name;
    const char* cmd;
    const char* what;
  };
  for (const Global& g : {Global{"play", "PLAY", "Start playback on every device"},
                          Global{"pause", "PAUSE", "Pause playback on every device"},
                          Global{"stop", "STOP", "Stop playback on every device"},
                          Global{"blackout", "BLACKOUT", "Black out every device"}}) {
    auto* sub = app.add_subcommand(g.name, g.what);
    auto prefix = std::make_shared<std::string>("GLOBAL");
    sub->add_option("--prefix", *prefix, "Scope word sent with the command")->capture_default_str();
    sub->footer(std::string("Broadcasts {\"cmd\":\"") + g.cmd +
                "\",\"prefix\":\"GLOBAL\"} once to UDP 255.255.255.255:8888.\n"
                "Devices do not acknowledge it: success means the datagram left this machine.");
    sub->callback([&cli, prefix, cmd = std::string(g.cmd), name = std::string(g.name)] {
      run_text(cli, name, "broadcast_global_command",
               json::Object{{"cmd", cmd}, {"prefix", *prefix}}, {},
               "Broadcast " + cmd + " to every device (prefix " + *prefix + ")");
    });
  }
}

void add_config(CLI::App& app, Cli& cli) {
  auto* config = app.add_subcommand("config", "Push a whole configuration record to one device");
  auto ip = std::make_shared<std::string>();
  auto path = std::make_shared<std::string>();
  auto template_only = std::make_shared<bool>(false);
  auto* ip_option = config->add_option("IP", *ip, "Device address");
  auto* file_option =
      config->add_option("FILE", *path, "AppConfig as JSON (- reads standard input)");
  config
      ->add_flag("--template", *template_only,
                 "Print a commented record with the page's defaults to start from, send nothing")
      ->excludes(ip_option)
      ->excludes(file_option);
  config->footer(
      "FILE holds one object with all sixteen fields (or an array of them in this order):\n"
      "  matrix_rows matrix_cols self_row self_col blend_percentage   integers\n"
      "  enable_feather show_red_zone                                 true/false\n"
      "  color_r color_g color_b brightness gamma                     numbers\n"
      "  group_id play_mode startup_mode                              integers\n"
      "  auto_start                                                   true/false\n"
      "The device receives one SET_CONFIG line on TCP port 8888 (auto_start is not part of it).\n"
      "Lines starting with // are comments (--template writes one above each field).\n"
      "`velmoractl wall show IP --config` writes what the console knows of a device this way.\n"
      "Example: velmoractl config --template > wall.json; velmoractl config 10.0.0.21 wall.json");
  config->callback([&cli, ip, path, template_only] {
    if (*template_only) {
      auto made = cli.run("config_template", json::Object{});
      if (settle(cli, "config", made)) std::fputs(made->get_if<std::string>()->c_str(), stdout);
      return;
    }
    if (ip->empty() || path->empty()) {
      print_failure("config", {}, "IP and FILE are required (or --template)");
      cli.exit_code = kExitUsage;
      return;
    }
    if (!check_address(cli, "config", *ip)) return;
    const std::string shown = *path == "-" ? "standard input" : *path;
    auto read = read_all(*path);
    if (!read) {
      print_failure("config", shown, read.error());
      cli.exit_code = 1;
      return;
    }
    const std::string text = without_comment_lines(*read);
    if (auto parsed = json::parse(text); !parsed) {
      print_failure("config", shown, "not JSON: " + json::describe_at(parsed.failure(), text));
      cli.exit_code = kExitUsage;
      return;
    }
    // The record goes to the command as written, so its own checks (a repeated field, say)
    // see the file's text rather than a re-encoded copy.
    auto args = arguments_from_text("{\"ip\":" + json::quote(*ip) + ",\"config\":" + text + "}");
    if (!args) {
      print_failure("config", shown, args.error());
      cli.exit_code = exit_status_for(args.kind());
      return;
    }
    auto outcome = cli.run("send_device_config", *args);
    // A record the command refuses is the file's fault; anything else is about the device.
    const bool refused = !outcome && outcome.kind() == FailureKind::invalid_argument;
    if (settle(cli, "config", outcome, refused ? shown : *ip))
      print_line("Sent the configuration of " + shown + " to " + *ip + ": " +
                 *outcome->get_if<std::string>());
  });
}

}  // namespace

// Registers the subcommands; nothing runs yet. Their callbacks keep a reference to `cli`, which
// therefore has to outlive the parse that triggers them.
void add_device_subcommands(CLI::App& app, Cli& cli) {
  add_scan(app, cli);
  add_send_and_query(app, cli);
  add_files_and_delete(app, cli);
  add_global(app, cli);
  add_config(app, cli);
}

}  // namespace velmora::cli
