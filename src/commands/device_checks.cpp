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

// The commands that carry a device command, and the key that holds it: a whole command line,
// or (a broadcast) the bare "cmd".
struct Carrier {
  std::string_view command;
  std::string_view key;
  bool line;
};
constexpr Carrier kCarriers[] = {
    {"send_tcp_command", "cmdJson", true},
    {"send_tcp_query", "cmdJson", true},
    {"broadcast_global_command", "cmd", false},
};

}  // namespace

const std::vector<std::string_view>& known_device_commands() {
  return protocol::device_commands();
}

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
  const Carrier* carrier = nullptr;
  for (const Carrier& known : kCarriers)
    if (known.command == command) carrier = &known;
  if (carrier == nullptr || !std::holds_alternative<json::Node>(args)) return ok_status();
  VELMORA_ASSIGN_OR_RETURN(auto raw, decode_argument<OptionalKey<bool>>(args, command, "raw"));
  if (raw.value.value_or(false)) return ok_status();
  const std::string* text = text_member(args, carrier->key);
  if (text == nullptr) return ok_status();
  if (!carrier->line) {
    if (protocol::is_device_command(*text)) return ok_status();
    return unknown_command(*text);
  }
  // The address comes first, as the command checks it: its own text answers a malformed one.
  const std::string* ip = text_member(args, "ip");
  if (ip == nullptr || !check_device_address(*ip)) return ok_status();
  VELMORA_RETURN_IF_ERROR(check_device_command(*text));
  return ok_status();
}

}  // namespace velmora
