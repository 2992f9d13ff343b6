// SPDX-License-Identifier: MIT
#pragma once
// The HTTP API as pure logic: which request gets which answer, before and after the command runs.
// The server feeds it what it read from the socket; nothing here touches a socket.
//
//   POST /api/v1/commands/{name}  body: the arguments object (empty: {}) → 200 {"ok":…}, or the
//                                 failure {"error":text,"kind":kind} with the status of its kind;
//                                 a device command no device knows is refused unless the body
//                                 says "raw": true (device_command_refusal)
//   GET  /api/v1/commands         the command table as JSON
//   GET  /api/v1/event-types      the declared events as JSON
//   GET  /api/v1/events           Server-Sent Events, one block per progress event
//   GET  /api/v1/devices          the devices the service has seen (its watch's roster)
//   GET  /api/v1/walls            every group of the wall record with its ready flag
//                                 (serve/walls.hpp), from the device watch's latest scan
//   GET  /api/v1/walls/{group}    that group's wall_status answer, from the same scan (400 a
//                                 group that is no positive whole number)
//   GET  /api/v1/health           200 {"ok":true,"version":…}; the one path without a token
//   POST /api/v1/jobs/{name}      a background command as a job: 202 with Location:
//                                 /api/v1/jobs/{id} and the job (commands/job_registry.hpp);
//                                 the body's "jobId" names it, else the engine does
//   GET  /api/v1/jobs             every job of the engine, whichever face started it;
//                                 GET /api/v1/jobs/{id} one (404 unknown)
//   DELETE /api/v1/jobs/{id}      cancels: 202 and the job while it runs; a finished job is
//                                 answered 200 unchanged
//
// HEAD is answered wherever GET is, with the headers GET would have and no body.
//
// Refusals, checked in this order: 403 a request with an Origin header (a web page in the
// operator's browser must not drive the wall), 401 a missing or wrong bearer token, 404 an
// unknown path or command, 405 a known path asked with another method (with an Allow header;
// the health path too, without a token), 413 a body over 1 MiB, 400 a body that is not a UTF-8
// JSON object. Every error body is JSON, {"error":text,"kind":kind}: the refusals of the request
// itself (401, 403, 405, 413 and the HTTP layer's own 400) have the kind invalid_argument.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/command_table.hpp"
#include "commands/job_registry.hpp"

namespace velmora::serve {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct HttpRequestHead {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> origin;
  std::optional<std::uint64_t> content_length;  // as declared, when declared
};

struct HttpReply {
  int status = 200;
  std::string body;           // JSON text
  std::string allow = {};     // the Allow header of a 405, e.g. "POST"
  std::string location = {};  // the Location header of a created resource
  std::string content_type = "application/json";
};

// What to do with a request that passed the checks.
struct RunCommand {
  std::string name;
};
struct ListCommands {};
struct ListEventTypes {};
struct DescribeApi {};
struct StreamEvents {};
struct ListDevices {};
struct ListWalls {};
struct ReadWall {
  std::int64_t group = 0;
};
struct StartJob {
  std::string name;
};
struct ListJobs {};
struct ReadJob {
  std::string id;
};
struct CancelJob {
  std::string id;
};
using HttpRoute =
    std::variant<HttpReply, RunCommand, ListCommands, ListEventTypes, StreamEvents, ListDevices,
                 StartJob, ListJobs, ReadJob, CancelJob, ListWalls, ReadWall, DescribeApi>;

// Decides from the head alone (before any body is read): a refusal, or where the request goes.
HttpRoute route_request(const HttpRequestHead& head, std::string_view token,
                        const CommandTable& table);

// The arguments of a command request from its body (an empty body is {}), or the 400/413
// refusal.
std::variant<Arguments, HttpReply> command_arguments(std::string_view body);

// A device command that no device knows, refused before it runs: the "cmd" of
// send_tcp_command's or send_tcp_query's "cmdJson", or of broadcast_global_command, outside the
// devices' vocabulary (or a "cmdJson" that is not a JSON object) is answered 400
// invalid_argument naming the closest known command, unless the body says "raw": true
// (commands/device_checks.hpp). Nothing for every other request.
std::optional<HttpReply> device_command_refusal(std::string_view name, const Arguments& args);

// The status a command's failure answers with: 400 invalid_argument, 404 an unknown command
// (not_found while the table has no such command; a missing file is 422), 409 busy and
// cancelled, 422 every other failure.
int status_for(FailureKind kind, bool unknown_command);

// 200 {"ok":<value>}, the value written as `velmoractl invoke` writes it, or
// {"error":"<text>","kind":"<kind>"} with `status_for` its kind.
HttpReply reply_for(const CommandOutcome& outcome, const CommandTable& table,
                    std::string_view name);

// [{"name":…,"keys":[…],"run":"inline"|"background","description":…[,"emits":[…]]}, …]
std::string command_list(const CommandTable& table);

// [{"name":…,"payload":[member names],"commands":[names]}, …]
std::string event_type_list();
// The API as an OpenAPI 3.1 document, written from the table (GET /api/v1/openapi.json).
std::string api_description(const CommandTable& table);

// One Server-Sent Events block: "id: <id>\nevent: <name>\ndata: <payload>\n\n".
std::string event_block(std::string_view id, std::string_view event, std::string_view payload_json);

// The event a reconnecting client gets before the whole backlog when the event after its
// Last-Event-ID is not what comes next: "event: reset" (no id) with
// {"lastEventId": what it sent (cut, valid UTF-8), "reason": why, "from": the first id it gets}.
inline constexpr std::string_view kResetEvent = "reset";
std::string reset_block(std::string_view last_event_id, std::string_view reason,
                        std::string_view from);

// What opens every event stream: a comment, so that the client sees it open at once, and the
// time a client should wait before it reconnects.
inline constexpr std::string_view kStreamOpening = ": velmora events\nretry: 3000\n\n";
// A comment sent when a stream has been silent for a while, so that clients and proxies see it
// is alive.
inline constexpr std::string_view kStreamHeartbeat = ": keep-alive\n\n";

// A job request the engine refused before it became a job (it checks the arguments, the
// "jobId", a running job holding it): its text, kind and status (400 bad arguments or id, 409
// busy: an id a running job holds, or a full registry).
HttpReply job_refused_reply(const Failure& refusal);

// Finds a job of the engine by id.
using JobLookup = std::function<std::optional<Job>(std::string_view id)>;

// 202 with the job and Location: /api/v1/jobs/{id}.
HttpReply job_started_reply(const Job& job);
// 200 [job, …] in the order they began.
HttpReply job_list_reply(const std::vector<Job>& jobs);
// 200 the job, or 404 {"error":"no such job: <id>","kind":"not_found"}.
HttpReply read_job(const JobLookup& find, std::string_view id);
// Asks `cancel` to stop the job when it runs: 202 with the job as it is (it ends cancelled soon
// after); a finished job 200 unchanged; 404 an unknown id.
HttpReply cancel_job(const JobLookup& find, std::string_view id,
                     const std::function<bool(std::string_view)>& cancel);

// 200 {"ok":true,"version":"<version>"}.
HttpReply health_reply();

// {"error":"<text>","kind":"<kind>"} with the given status.
HttpReply error_reply(int status, std::string_view text, FailureKind kind);

}  // namespace velmora::serve
