#include "commands/device_checks.hpp"

#include "protocol/address.hpp"
#include "protocol/device_commands.hpp"
#include "protocol/ports.hpp"

namespace velmora {

namespace {

Failure unknown_command(std::string_view cmd) {
  return fail("未知的设备指令：" + std::string(cmd) + "，最接近的已知指令是 " +
                  std::string(protocol::closest_device_command(cmd)),
              FailureKind::invalid_argument);
}

// A text member of the request's arguments, or nothing when it is missing or not a text.
const std::string* text_member(const Arguments& args, std::string_view key) {
  const auto* object = std::get_if<json::Node>(&args);
  const json::Node* member =
      object != nullptr && object->kind == json::Node::Kind::object ? object->find(key) : nullptr;
  return member != nullptr && member->kind == json::Node::Kind::string ? &member->string : nullptr;
}

}  // namespace

Status check_device_address(std::string_view ip) {
  if (protocol::parse_socket_address(protocol::device_address_text(ip, protocol::command_port)))
    return ok_status();
  return fail("IP 格式错误：" + std::string(ip), FailureKind::invalid_argument);
}

Outcome<std::string> check_device_command(std::string_view line) {
  auto parsed = json::parse(line);
  const json::Node* cmd =
      parsed && parsed->kind == json::Node::Kind::object ? parsed->find("cmd") : nullptr;
  if (cmd == nullptr || cmd->kind != json::Node::Kind::string)
    return fail("不是设备指令：需要一个带 \"cmd\" 的 JSON 对象", FailureKind::invalid_argument);
  if (!protocol::is_device_command(cmd->string)) return unknown_command(cmd->string);
  return cmd->string;
}

Status check_device_request(std::string_view command, const Arguments& args) {
  const bool line = command == "send_tcp_command" || command == "send_tcp_query";
  if (!line && command != "broadcast_global_command") return ok_status();
  if (!std::holds_alternative<json::Node>(args)) return ok_status();
  VELMORA_ASSIGN_OR_RETURN(auto raw, decode_argument<OptionalKey<bool>>(args, command, "raw"));
  if (raw.value.value_or(false)) return ok_status();
  if (!line) {
    const std::string* cmd = text_member(args, "cmd");
    if (cmd == nullptr || protocol::is_device_command(*cmd)) return ok_status();
    return unknown_command(*cmd);
  }
  const std::string* ip = text_member(args, "ip");
  const std::string* cmd_json = text_member(args, "cmdJson");
  if (ip == nullptr || cmd_json == nullptr || !check_device_address(*ip)) return ok_status();
  VELMORA_RETURN_IF_ERROR(check_device_command(*cmd_json));
  return ok_status();
}

}  // namespace velmora
