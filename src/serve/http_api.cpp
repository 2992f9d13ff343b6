#include "serve/http_api.hpp"

#include <charconv>

#include "commands/catalogue.hpp"
#include "commands/device_checks.hpp"
#include "commands/openapi.hpp"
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
constexpr std::string_view kEventTypesPath = "/api/v1/event-types";
constexpr std::string_view kOpenApiPath = "/api/v1/openapi.json";
constexpr std::string_view kJobsPath = "/api/v1/jobs";
constexpr std::string_view kJobPrefix = "/api/v1/jobs/";
constexpr std::string_view kWallsPath = "/api/v1/walls";
constexpr std::string_view kWallPrefix = "/api/v1/walls/";
// Groups are small numbers; more digits than this are no group.
constexpr std::size_t kMostGroupDigits = 9;

HttpReply too_large() {
  return error_reply(413, "request body over " + std::to_string(kMaxBodyBytes) + " bytes",
                     FailureKind::invalid_argument);
}

// What the resources read with GET answer; HEAD is GET without the body.
constexpr std::string_view kReadMethods = "GET, HEAD";

bool reads(const HttpRequestHead& head) {
  return head.method == "GET" || head.method == "HEAD";
}

// A path the service knows, asked with a method it does not answer there.
HttpReply wrong_method(const HttpRequestHead& head, std::string_view allowed) {
  HttpReply reply = error_reply(405,
                                std::string(head.method) + " is not allowed on " +
                                    std::string(head.path) + "; use " + std::string(allowed),
                                FailureKind::invalid_argument);
  reply.allow = allowed;
  return reply;
}

// /api/v1/jobs/{x}: POST starts the background command x, GET reads and DELETE cancels the job x.
HttpRoute route_job(const HttpRequestHead& head, const CommandTable& table) {
  const std::string name(head.path.substr(kJobPrefix.size()));
  if (name.empty() || name.find('/') != std::string::npos)
    return error_reply(
        404, "no such resource: " + std::string(head.method) + " " + std::string(head.path),
        FailureKind::not_found);
  if (reads(head)) return ReadJob{name};
  if (head.method == "DELETE") return CancelJob{name};
  if (head.method != "POST") return wrong_method(head, "GET, HEAD, POST, DELETE");
  const Command* command = table.find(name);
  if (command == nullptr)
    return error_reply(404, "Command " + name + " not found", FailureKind::not_found);
  // An inline command has no job to poll: it answers on the synchronous route.
  if (command->run != Run::background)
    return error_reply(
        400, name + " is not a background command; POST /api/v1/commands/" + name + " runs it",
        FailureKind::invalid_argument);
  if (head.content_length && *head.content_length > kMaxBodyBytes) return too_large();
  return StartJob{name};
}

// /api/v1/walls/{group}: read with GET, the group a positive whole number.
HttpRoute route_wall(const HttpRequestHead& head) {
  const std::string_view group = head.path.substr(kWallPrefix.size());
  if (group.find('/') != std::string_view::npos)
    return error_reply(
        404, "no such resource: " + std::string(head.method) + " " + std::string(head.path),
        FailureKind::not_found);
  if (!reads(head)) return wrong_method(head, kReadMethods);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), number);
  if (group.empty() || group.size() > kMostGroupDigits || error != std::errc{} ||
      end != group.data() + group.size() || number < 1)
    return error_reply(400, "not a group: \"" + std::string(group) + "\" (a whole number from 1)",
                       FailureKind::invalid_argument);
  return ReadWall{number};
}

HttpReply job_reply(int status, const Job& job) {
  return HttpReply{status, json::write_compact(job_json(job))};
}

}  // namespace

HttpReply error_reply(int status, std::string_view text, FailureKind kind) {
  return HttpReply{status,
                   json::write_compact(json::Record{{"error", std::string(text)},
                                                    {"kind", std::string(kind_name(kind))}}),
                   {}};
}

HttpRoute route_request(const HttpRequestHead& head, std::string_view token,
                        const CommandTable& table) {
  if (head.origin)
    return error_reply(403, "requests from web pages (with an Origin header) are refused",
                       FailureKind::invalid_argument);
  // Whoever can reach the port may learn that the service is alive and its version; nothing more.
  if (head.path == kHealthPath)
    return reads(head) ? health_reply() : wrong_method(head, kReadMethods);
  if (!head.authorization || !constant_time_equal(token, bearer_token(*head.authorization)))
    return error_reply(401, "missing or wrong bearer token", FailureKind::invalid_argument);
  if (head.path.starts_with(kCommandPrefix)) {
    const std::string name(head.path.substr(kCommandPrefix.size()));
    // The table's own text and kind, as every face answers an unknown command.
    if (table.find(name) == nullptr)
      return error_reply(404, "Command " + name + " not found", FailureKind::not_found);
    if (head.method != "POST") return wrong_method(head, "POST");
    if (head.content_length && *head.content_length > kMaxBodyBytes) return too_large();
    return RunCommand{name};
  }
  if (head.path.starts_with(kJobPrefix)) return route_job(head, table);
  if (head.path.starts_with(kWallPrefix)) return route_wall(head);
  // The resources read with GET.
  const std::pair<std::string_view, HttpRoute> readable[] = {
      {kCommandsPath, ListCommands{}}, {kEventTypesPath, ListEventTypes{}},
      {kEventsPath, StreamEvents{}},   {kDevicesPath, ListDevices{}},
      {kJobsPath, ListJobs{}},         {kWallsPath, ListWalls{}},
      {kOpenApiPath, DescribeApi{}},
  };
  for (const auto& [path, route] : readable)
    if (head.path == path) return reads(head) ? route : wrong_method(head, kReadMethods);
  return error_reply(404,
                     "no such resource: " + std::string(head.method) + " " + std::string(head.path),
                     FailureKind::not_found);
}

std::variant<Arguments, HttpReply> command_arguments(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return too_large();
  // A command without arguments is posted without a body as often as with {}.
  if (body.empty()) body = "{}";
  const auto refused = [](std::string text) {
    return error_reply(400, text, FailureKind::invalid_argument);
  };
  if (!is_valid_utf8(body)) return refused("body is not UTF-8 text");
  auto parsed = json::parse(body);
  if (!parsed) return refused("body is not JSON: " + json::describe_at(parsed.failure(), body));
  json::Node& node = *parsed;
  if (node.kind != json::Node::Kind::object)
    return refused("body is not a JSON object: found " + json::describe_unexpected(node));
  return Arguments{std::move(node)};
}

std::optional<HttpReply> device_command_refusal(std::string_view name, const Arguments& args) {
  Status checked = check_device_request(name, args);
  if (checked) return std::nullopt;
  return error_reply(status_for(checked.kind(), false), checked.error(), checked.kind());
}

int status_for(FailureKind kind, bool unknown_command) {
  switch (kind) {
    case FailureKind::invalid_argument:
      return 400;
    case FailureKind::not_found:
      // The route names nothing only when the command is unknown; a file it names is the
      // command's failure.
      return unknown_command ? 404 : 422;
    case FailureKind::busy:
    case FailureKind::cancelled:
      return 409;
    default:
      return 422;
  }
}

HttpReply reply_for(const CommandOutcome& outcome, const CommandTable& table,
                    std::string_view name) {
  if (outcome) return HttpReply{200, outcome_line(outcome), {}};
  const bool unknown = table.find(name) == nullptr;
  return error_reply(status_for(outcome.kind(), unknown), outcome.error(), outcome.kind());
}

std::string command_list(const CommandTable& table) {
  return json::write_compact(command_catalogue(table));
}

std::string event_type_list() {
  return json::write_compact(event_catalogue());
}

std::string api_description(const CommandTable& table) {
  return json::write_compact(openapi_document(table, kVersion));
}

std::string event_block(std::string_view id, std::string_view event,
                        std::string_view payload_json) {
  // A payload is compact JSON, so it never holds a line break that would end the data field.
  std::string block;
  block.reserve(id.size() + event.size() + payload_json.size() + 24);
  block.append("id: ").append(id).append("\nevent: ").append(event);
  block.append("\ndata: ").append(payload_json).append("\n\n");
  return block;
}

std::string reset_block(std::string_view last_event_id, std::string_view reason,
                        std::string_view from) {
  // Whatever the client sent, the block stays one short line of valid JSON.
  constexpr std::size_t kMostEchoed = 100;
  const std::string whole = lossy_utf8(last_event_id);
  const std::string sent(utf8_prefix(whole, kMostEchoed));
  return "event: " + std::string(kResetEvent) + "\ndata: " +
         json::write_compact(json::Record{
             {"lastEventId", sent}, {"reason", std::string(reason)}, {"from", std::string(from)}}) +
         "\n\n";
}

HttpReply job_refused_reply(const Failure& refusal) {
  return error_reply(status_for(refusal.kind, false), refusal.message, refusal.kind);
}

HttpReply job_started_reply(const Job& job) {
  HttpReply reply = job_reply(202, job);
  reply.location = std::string(kJobPrefix) + job.id;
  return reply;
}

HttpReply job_list_reply(const std::vector<Job>& jobs) {
  json::Array list;
  for (const Job& job : jobs) list.push_back(job_json(job));
  return HttpReply{200, json::write_compact(json::Value(std::move(list)))};
}

HttpReply read_job(const JobLookup& find, std::string_view id) {
  const auto job = find(id);
  if (!job) return error_reply(404, "no such job: " + std::string(id), FailureKind::not_found);
  return job_reply(200, *job);
}

HttpReply cancel_job(const JobLookup& find, std::string_view id,
                     const std::function<bool(std::string_view)>& cancel) {
  const auto job = find(id);
  if (!job) return error_reply(404, "no such job: " + std::string(id), FailureKind::not_found);
  if (job->state != JobState::running) return job_reply(200, *job);
  // 202 only for a cancel the engine took: one that found the job ended meanwhile says how.
  const bool taken = cancel(id);
  // Read again: a job the engine answered at once has ended, cancelled, meanwhile.
  const Job now = find(id).value_or(*job);
  return job_reply(taken ? 202 : 200, now);
}

HttpReply health_reply() {
  return HttpReply{
      200, json::write_compact(json::Record{{"ok", true}, {"version", std::string(kVersion)}}), {}};
}

}  // namespace velmora::serve
