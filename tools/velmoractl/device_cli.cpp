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
#include "report.hpp"

namespace velmora::cli {

namespace {

// Reports the outcome's failure on standard error and sets the exit status; true on success.
// `ip` names the device the command talks to, if any.
bool settle(Cli& cli, const CommandOutcome& outcome, std::string_view ip = {}) {
  cli.exit_code = exit_status_for(outcome);
  if (outcome) return true;
  print_error(failure_text(outcome.failure(), ip));
  return false;
}

// Runs one of the table's device checks; prints its refusal (with `hint` after it) and sets the
// exit status (2) when it refuses.
bool passes(Cli& cli, std::string_view check, json::Object args, std::string_view hint = {}) {
  auto outcome = cli.run(check, json::Value(std::move(args)));
  cli.exit_code = exit_status_for(outcome);
  if (outcome) return true;
  print_error(outcome.error() + std::string(hint));
  return false;
}

// Refuses an address that is not one before anything is sent: "IP 格式错误：{ip}", exit 2.
bool check_address(Cli& cli, const std::string& ip) {
  return passes(cli, "check_device_address", json::Object{{"ip", ip}});
}

// Refuses a line whose "cmd" no device knows (a typo a device would silently ignore), naming
// the closest known command; exit 2. `--raw` skips this.
bool check_vocabulary(Cli& cli, const std::string& line) {
  return passes(cli, "check_device_command", json::Object{{"cmdJson", line}},
                "（确需原样发送请加 --raw）");
}

// Prints a text success value as it is.
void run_text(Cli& cli, std::string_view command, const json::Value& args,
              std::string_view ip = {}) {
  auto outcome = cli.run(command, args);
  if (!settle(cli, outcome, ip)) return;
  if (const auto* text = outcome->get_if<std::string>())
    print_line(*text);
  else
    print_line(json::write_compact(*outcome));
}

// The whole file, or standard input for "-".
Outcome<std::string> read_all(const std::string& path) {
  if (path == "-")
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const json::Node* member(const json::Node& object, std::string_view name) {
  return object.kind == json::Node::Kind::object ? object.find(name) : nullptr;
}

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
      return json::write_compact(json::to_value(*node));
  }
}

// Megabytes with two decimals, as the console page shows them.
std::string megabytes(const json::Node* size) {
  if (size == nullptr) return "";
  auto bytes = json::as_f64(*size);
  if (!bytes) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f MB", *bytes / 1024.0 / 1024.0);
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
    if (!settle(cli, outcome)) return;
    if (*as_json) {
      print_line(json::write_compact(*outcome));
      return;
    }
    // As the JSON reader would see it: the table shows exactly what the page would get.
    const json::Node devices = json::node_from(*outcome);
    if (devices.items.empty()) {
      print_line("No device answered.");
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
         text_table({"IP", "GROUP", "ROW", "COL", "MASTER", "BLEND", "GAMMA"}, rows,
                    {false, true, true, true, false, true, true}))
      print_line(line);
    print_line(std::to_string(devices.items.size()) +
               (devices.items.size() == 1 ? " device" : " devices"));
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
      // Standard input cannot fail to open.
      std::string body = *text == "-" ? read_all("-").value() : *text;
      // A command typed into a shell pipe usually ends with a line feed; the link adds its own.
      if (*text == "-" && !body.empty() && body.back() == '\n') body.pop_back();
      if (!check_address(cli, *ip) || (!*raw && !check_vocabulary(cli, body))) return;
      run_text(cli, query ? "send_tcp_query" : "send_tcp_command",
               json::Object{{"ip", *ip}, {"cmdJson", body}}, *ip);
    });
  }
}

void add_files_and_delete(CLI::App& app, Cli& cli) {
  auto* files = app.add_subcommand("files", "List the files stored on a device");
  auto ip = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  files->add_option("IP", *ip, "Device address")->required();
  files->add_flag("--json", *as_json, "Print the device's reply line as it came");
  files->footer("Queries {\"cmd\":\"LIST_FILES\"} and shows name, size in bytes and in MB.");
  files->callback([&cli, ip, as_json] {
    if (!check_address(cli, *ip)) return;
    auto outcome = cli.run("send_tcp_query",
                           json::Object{{"ip", *ip}, {"cmdJson", R"({"cmd":"LIST_FILES"})"}});
    if (!settle(cli, outcome, *ip)) return;
    const std::string reply = *outcome->get_if<std::string>();
    if (*as_json) {
      print_line(reply);
      return;
    }
    auto list = json::parse(reply);
    if (!list || list->kind != json::Node::Kind::array) {
      print_error("the device's file list is not a JSON array: " + reply);
      cli.exit_code = 1;
      return;
    }
    if (list->items.empty()) {
      print_line("No files on " + *ip + ".");
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const json::Node& entry : list->items)
      rows.push_back({scalar_text(member(entry, "name")), scalar_text(member(entry, "size")),
                      megabytes(member(entry, "size"))});
    for (const std::string& line : text_table({"NAME", "SIZE", "MB"}, rows, {false, true, true}))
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
    if (!check_address(cli, *del_ip)) return;
    std::string command =
        json::write_compact(json::Record{{"cmd", "DELETE_FILE"}, {"name", *name}});
    run_text(cli, "send_tcp_command", json::Object{{"ip", *del_ip}, {"cmdJson", command}}, *del_ip);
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
    sub->callback([&cli, prefix, cmd = std::string(g.cmd)] {
      run_text(cli, "broadcast_global_command", json::Object{{"cmd", cmd}, {"prefix", *prefix}});
    });
  }
}

void add_config(CLI::App& app, Cli& cli) {
  auto* config = app.add_subcommand("config", "Push a whole configuration record to one device");
  auto ip = std::make_shared<std::string>();
  auto path = std::make_shared<std::string>();
  config->add_option("IP", *ip, "Device address")->required();
  config->add_option("FILE", *path, "AppConfig as JSON (- reads standard input)")->required();
  config->footer(
      "FILE holds one object with all sixteen fields (or an array of them in this order):\n"
      "  matrix_rows matrix_cols self_row self_col blend_percentage   integers\n"
      "  enable_feather show_red_zone                                 true/false\n"
      "  color_r color_g color_b brightness gamma                     numbers\n"
      "  group_id play_mode startup_mode                              integers\n"
      "  auto_start                                                   true/false\n"
      "The device receives one SET_CONFIG line on TCP port 8888 (auto_start is not part of it).\n"
      "Example: velmoractl config 10.0.0.21 wall.json");
  config->callback([&cli, ip, path] {
    if (!check_address(cli, *ip)) return;
    auto read = read_all(*path);
    if (!read) {
      print_error(read.error());
      cli.exit_code = 1;
      return;
    }
    const std::string& text = *read;
    if (auto parsed = json::parse(text); !parsed) {
      print_error(*path + " is not JSON: " + json::describe_at(parsed.failure(), text));
      cli.exit_code = kExitUsage;
      return;
    }
    // The record goes to the command as written, so its own checks (a repeated field, say)
    // see the file's text rather than a re-encoded copy.
    auto args = arguments_from_text("{\"ip\":" + json::quote(*ip) + ",\"config\":" + text + "}");
    if (!args) {
      print_error(args.error());
      cli.exit_code = exit_status_for(args.kind());
      return;
    }
    auto outcome = cli.run("send_device_config", *args);
    if (settle(cli, outcome, *ip)) print_line(*outcome->get_if<std::string>());
  });
}

}  // namespace

void add_device_subcommands(CLI::App& app, Cli& cli) {
  add_scan(app, cli);
  add_send_and_query(app, cli);
  add_files_and_delete(app, cli);
  add_global(app, cli);
  add_config(app, cli);
}

}  // namespace velmora::cli
