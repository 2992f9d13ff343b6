#include "serve/http_api.hpp"

#include <charconv>

#include "common/utf8.hpp"
#include "serve/token.hpp"
#include "version/version.hpp"

namespace velmora::serve {

namespace {

constexpr std::string_view kCommandsPath = "/api/v1/commands";
constexpr std::string_view kCommandPrefix = "/api/v1/commands/";
constexpr std::string_view kEventsPath = "/api/v1/events";
constexpr std::string_view kDevicesPath = "/api/v1/devices";
constexpr std::string_view kHealthPath = "/api/v1/health";

HttpReply too_large() {
  return error_reply(413, "request body over " + std::to_string(kMaxBodyBytes) + " bytes");
}

}  // namespace

HttpReply error_reply(int status, std::string_view text) {
  return HttpReply{status, json::write_compact(json::Record{{"error", std::string(text)}})};
}

HttpRoute route_request(const HttpRequestHead& head, std::string_view token,
                        const CommandTable& table) {
  if (head.origin)
    return error_reply(403, "requests from web pages (with an Origin header) are refused");
  // Whoever can reach the port may learn that the service is alive and its version; nothing more.
  if (head.method == "GET" && head.path == kHealthPath) return health_reply();
  if (!head.authorization || !constant_time_equal(token, bearer_token(*head.authorization)))
    return error_reply(401, "missing or wrong bearer token");
  if (head.method == "GET" && head.path == kCommandsPath) return ListCommands{};
  if (head.method == "GET" && head.path == kEventsPath) return StreamEvents{};
  if (head.method == "GET" && head.path == kDevicesPath) return ListDevices{};
  if (head.method != "POST" || !head.path.starts_with(kCommandPrefix))
    return error_reply(
        404, "no such resource: " + std::string(head.method) + " " + std::string(head.path));
  const std::string name(head.path.substr(kCommandPrefix.size()));
  if (table.find(name) == nullptr) return error_reply(404, "Command " + name + " not found");
  if (head.content_length && *head.content_length > kMaxBodyBytes) return too_large();
  return RunCommand{name};
}

std::variant<Arguments, HttpReply> command_arguments(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return too_large();
  if (!is_valid_utf8(body)) return error_reply(400, "body is not UTF-8 text");
  auto parsed = json::parse(body);
  if (!parsed)
    return error_reply(400, "body is not JSON: " + json::describe_at(parsed.failure(), body));
  json::Node& node = *parsed;
  if (node.kind != json::Node::Kind::object)
    return error_reply(400, "body is not a JSON object: found " + json::describe_unexpected(node));
  return Arguments{std::move(node)};
}

HttpReply reply_for(const CommandOutcome& outcome, const CommandTable& table,
                    std::string_view name) {
  int status = 200;
  if (!outcome) status = table.find(name) == nullptr ? 404 : 422;
  // A request the engine refused as busy, or cancelled (by cancel_job or a stop), is a conflict.
  if (!outcome && (outcome.kind() == FailureKind::busy || outcome.kind() == FailureKind::cancelled))
    status = 409;
  return HttpReply{status, outcome_line(outcome)};
}

std::string command_list(const CommandTable& table) {
  json::Array commands;
  for (const Command& command : table.commands()) {
    json::Array keys(command.keys.begin(), command.keys.end());
    commands.emplace_back(
        json::Record{{"name", command.name},
                     {"keys", std::move(keys)},
                     {"run", command.run == Run::background ? "background" : "inline"},
                     {"description", command.description}});
  }
  return json::write_compact(commands);
}

std::string event_block(std::uint64_t id, std::string_view event, std::string_view payload_json) {
  // A payload is compact JSON, so it never holds a line break that would end the data field.
  return "id: " + std::to_string(id) + "\nevent: " + std::string(event) +
         "\ndata: " + std::string(payload_json) + "\n\n";
}

std::optional<std::uint64_t> last_event_id(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), id);
  if (header.empty() || error != std::errc{} || end != header.data() + header.size())
    return std::nullopt;
  return id;
}

HttpReply health_reply() {
  return HttpReply{
      200, json::write_compact(json::Record{{"ok", true}, {"version", std::string(kVersion)}})};
}

}  // namespace velmora::serve
