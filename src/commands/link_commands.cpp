#include "commands/device_checks.hpp"
#include "commands/registry.hpp"
#include "link/app_config.hpp"
#include "link/broadcast.hpp"
#include "link/tcp_link.hpp"
#include "protocol/settings.hpp"

namespace velmora {

template <>
struct ArgDecoder<link::AppConfig> {
  static Outcome<link::AppConfig> decode(const json::Node& node) {
    return link::decode_app_config(node);
  }
  // The sixteen fields as an object, or an array of them in the record's order.
  static json::Value schema() { return json::Object{{"type", json::Array{"object", "array"}}}; }
};

namespace {

CommandOutcome deliver(std::string_view ip, std::string_view text) {
  VELMORA_RETURN_IF_ERROR(link::send_command(ip, text));
  return json::Value(link::command_sent_text);
}

CommandOutcome send_tcp_command(CallContext& /*ctx*/, std::string ip, std::string cmd_json) {
  return deliver(ip, cmd_json);
}

CommandOutcome send_tcp_query(CallContext& /*ctx*/, std::string ip, std::string cmd_json) {
  VELMORA_ASSIGN_OR_RETURN(auto reply, link::send_query(ip, cmd_json));
  return json::Value(std::move(reply));
}

CommandOutcome broadcast_global_command(CallContext& /*ctx*/, std::string cmd, std::string prefix) {
  VELMORA_RETURN_IF_ERROR(link::broadcast_datagram(link::global_command_datagram(cmd, prefix)));
  return json::Value(link::broadcast_sent_text);
}

CommandOutcome send_device_config(CallContext& /*ctx*/, std::string ip, link::AppConfig config) {
  return deliver(ip, link::set_config_text(config));
}

CommandOutcome check_address(CallContext& /*ctx*/, std::string ip) {
  VELMORA_RETURN_IF_ERROR(check_device_address(ip));
  return json::Value(std::move(ip));
}

CommandOutcome check_command(CallContext& /*ctx*/, std::string cmd_json) {
  VELMORA_ASSIGN_OR_RETURN(auto cmd, check_device_command(cmd_json));
  return json::Value(std::move(cmd));
}

}  // namespace

void register_link_commands(CommandTable& table) {
  table.add(
      in_lane(Lane::device, define_command<std::string, std::string>(
                                "send_tcp_command", Run::inline_call, {"ip", "cmdJson"},
                                "Send one JSON command line to a device's TCP port 8888 without "
                                "waiting for a reply",
                                std::function(send_tcp_command))));
  table.add(in_lane(Lane::device, define_command<std::string, std::string>(
                                      "send_tcp_query", Run::inline_call, {"ip", "cmdJson"},
                                      "Send one JSON command line to a device's TCP port 8888 "
                                      "and return its reply line",
                                      std::function(send_tcp_query))));
  table.add(in_lane(Lane::cue, define_command<std::string, std::string>(
                                   "broadcast_global_command", Run::inline_call, {"cmd", "prefix"},
                                   "Broadcast {\"cmd\",\"prefix\"} once to UDP port 8888 of "
                                   "every device",
                                   std::function(broadcast_global_command))));
  table.add(in_lane(Lane::device,
                    define_command<std::string, link::AppConfig>(
                        "send_device_config", Run::inline_call, {"ip", "config"},
                        "Push a whole configuration record to one device as a SET_CONFIG command",
                        std::function(send_device_config))));
  table.add(define_command<>(
      "config_template", Run::inline_call, {},
      "A configuration record to start from, as commented text: the sixteen fields with the "
      "page's defaults, what send_device_config takes once the // lines are left out",
      std::function([](CallContext&) -> CommandOutcome {
        return json::Value(protocol::commented_record(
            protocol::page_defaults,
            "A configuration record for `velmoractl config IP FILE`, with the values the console\n"
            "page starts with. Every field must be there; lines starting with // are left out."));
      })));
  table.add(define_command<std::string>(
      "check_device_address", Run::inline_call, {"ip"},
      "Refuse an address that is not a literal device address; answers the address",
      std::function(check_address)));
  table.add(define_command<std::string>(
      "check_device_command", Run::inline_call, {"cmdJson"},
      "Refuse a device command line whose \"cmd\" no device knows, naming the closest known "
      "one; answers the \"cmd\"",
      std::function(check_command)));
}

}  // namespace velmora
