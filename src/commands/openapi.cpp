#include "commands/openapi.hpp"

#include <string>

#include "commands/events.hpp"
#include "commands/job_registry.hpp"

namespace velmora {

namespace {

using json::Array;
using json::Record;
using json::Value;

Value ref(std::string_view schema) {
  return Record{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

Value json_content(Value schema) {
  return Record{{"application/json", Record{{"schema", std::move(schema)}}}};
}

Value response(std::string_view description, std::string_view schema) {
  return Record{{"description", std::string(description)}, {"content", json_content(ref(schema))}};
}

// The failures every authorised request may meet before it reaches a command.
void add_common_failures(Record& responses) {
  responses.push_back({"401", response("Missing or wrong bearer token", "Error")});
  responses.push_back({"403", response("A request with an Origin header (a web page)", "Error")});
}

Value error_schema() {
  Array kinds;
  for (FailureKind kind : failure_kinds) kinds.emplace_back(std::string(kind_name(kind)));
  return Record{{"type", "object"},
                {"required", Array{"error"}},
                {"properties", Record{{"error", Record{{"type", "string"}}},
                                      {"kind", Record{{"enum", std::move(kinds)}}}}}};
}

Value job_schema() {
  Array states, faces, kinds;
  for (JobState state : {JobState::running, JobState::done, JobState::failed, JobState::cancelled})
    states.emplace_back(std::string(job_state_name(state)));
  for (Face face : {Face::window, Face::local, Face::http, Face::osc})
    faces.emplace_back(std::string(face_name(face)));
  for (FailureKind kind : failure_kinds) kinds.emplace_back(std::string(kind_name(kind)));
  const Value text{Record{{"type", "string"}}};
  const Value count{Record{{"type", "integer"}, {"minimum", 0}}};
  return Record{
      {"type", "object"},
      {"required", Array{"id", "command", "face", "state", "stage", "progress"}},
      {"properties",
       Record{{"id", text},
              {"command", text},
              {"face", Record{{"enum", std::move(faces)}}},
              {"state", Record{{"enum", std::move(states)}}},
              {"stage", text},
              {"progress", Record{{"type", "object"},
                                  {"properties", Record{{"current", count}, {"total", count}}}}},
              {"value", Record{{"description", "The command's answer, once the job is done"}}},
              {"error",
               Record{{"type", "object"},
                      {"properties",
                       Record{{"text", text}, {"kind", Record{{"enum", std::move(kinds)}}}}}}}}}};
}

// An event's payload: its declared members, and "stage" with the values it takes (a job's final
// event carries one even where its progress events do not).
Value event_schema(const events::EventType& event) {
  Record members;
  const Value stages{Record{{"enum", Array(event.stages.begin(), event.stages.end())}}};
  bool stage_told = false;
  for (std::string_view member : event.payload) {
    const bool stage = member == "stage" && !event.stages.empty();
    stage_told = stage_told || stage;
    members.push_back({std::string(member), stage ? stages : Value(Record{})});
  }
  if (!event.stages.empty() && !stage_told) members.push_back({"stage", stages});
  return Record{{"type", "object"},
                {"description",
                 std::string(event.description) + " (event \"" + std::string(event.name) + "\")"},
                {"properties", std::move(members)}};
}

// A command's arguments as its table entry declares them; a background command also takes the
// optional "jobId" its caller names the job by.
Value arguments_schema(const Command& command) {
  Record properties;
  Array required;
  for (std::size_t i = 0; i < command.keys.size(); ++i) {
    properties.push_back({command.keys[i], i < command.key_schemas.size() ? command.key_schemas[i]
                                                                          : Value(Record{})});
    if (i < command.key_required.size() && command.key_required[i])
      required.emplace_back(command.keys[i]);
  }
  if (command.run == Run::background)
    properties.push_back(
        {"jobId", Record{{"type", "string"},
                         {"pattern", "^[A-Za-z0-9._~-]{1,64}$"},
                         {"description", "The job's id; the engine names it when absent"}}});
  Record schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.push_back({"required", std::move(required)});
  return schema;
}

std::string emitted_text(const Command& command) {
  std::string text;
  for (std::string_view event : events::emitted_by(command.name))
    text += (text.empty() ? "" : ", ") + std::string(event);
  return text.empty() ? "" : " Emits: " + text + ".";
}

// A POST of a command's arguments; every one may also meet the common failures.
Value post_operation(std::string id, std::string summary, std::string description,
                     const Command& command, Record responses) {
  add_common_failures(responses);
  return Record{{"operationId", std::move(id)},
                {"summary", std::move(summary)},
                {"description", std::move(description)},
                {"requestBody",
                 Record{{"required", false}, {"content", json_content(arguments_schema(command))}}},
                {"responses", std::move(responses)}};
}

Value command_operation(const Command& command) {
  Record responses{
      {"200", Record{{"description", "The command's answer"},
                     {"content", json_content(Record{{"type", "object"},
                                                     {"required", Array{"ok"}},
                                                     {"properties", Record{{"ok", Record{}}}}})}}},
      {"400", response("Arguments the command cannot take (kind invalid_argument), a body that "
                       "is not a JSON object, or a device command no device knows",
                       "Error")},
      {"404", response("No such command", "Error")},
      {"409", response("Busy or cancelled", "Error")},
      {"413", response("A body over 1 MiB", "Error")},
      {"422", response("The command failed; its kind says how", "Error")}};
  return post_operation("command_" + command.name, command.description,
                        std::string(command.run == Run::background
                                        ? "A background command: the answer waits for its end "
                                          "(POST /api/v1/jobs/" +
                                              command.name + " answers at once)."
                                        : "A short command.") +
                            emitted_text(command),
                        command, std::move(responses));
}

Value job_operation(const Command& command) {
  Record responses{
      {"202", response("The job, started; Location names it", "Job")},
      {"400", response("Arguments or a jobId the job cannot take", "Error")},
      {"409", response("A running job holds that jobId, or the engine is busy", "Error")},
      {"413", response("A body over 1 MiB", "Error")}};
  return post_operation("job_" + command.name, "Start " + command.name + " as a job",
                        command.description + "." + emitted_text(command), command,
                        std::move(responses));
}

// A GET of a listing or a record, answered with JSON.
Record read_operation(std::string_view id, std::string_view summary, Value schema,
                      bool authorised = true) {
  Record responses{{"200", Record{{"description", std::string(summary)},
                                  {"content", json_content(std::move(schema))}}}};
  if (authorised) add_common_failures(responses);
  Record operation{{"operationId", std::string(id)},
                   {"summary", std::string(summary)},
                   {"responses", std::move(responses)}};
  if (!authorised) operation.push_back({"security", Array{}});
  return Record{{"get", std::move(operation)}};
}

Value group_parameter() {
  return Record{{"name", "group"},
                {"in", "path"},
                {"required", true},
                {"schema", Record{{"type", "integer"}, {"minimum", 1}}}};
}

Value id_parameter() {
  return Record{
      {"name", "id"}, {"in", "path"}, {"required", true}, {"schema", Record{{"type", "string"}}}};
}

Value events_path() {
  std::string names;
  for (const events::EventType& event : events::event_types())
    names += (names.empty() ? "" : ", ") + std::string(event.name);
  Record responses{
      {"200", Record{{"description",
                      "Server-Sent Events: \"id: <n>\", \"event: <name>\" and \"data: <payload "
                      "as JSON>\" per progress event of any command the service runs (" +
                          names +
                          "); each payload's schema is components.schemas.event-<name>. A "
                          "Last-Event-ID header replays the events missed (of the last 1000)."},
                     {"content", Record{{"text/event-stream",
                                         Record{{"schema", Record{{"type", "string"}}}}}}}}}};
  add_common_failures(responses);
  return Record{
      {"get", Record{{"operationId", "events"},
                     {"summary", "The event stream"},
                     {"parameters", Array{Record{{"name", "Last-Event-ID"},
                                                 {"in", "header"},
                                                 {"required", false},
                                                 {"schema", Record{{"type", "string"}}}}}},
                     {"responses", std::move(responses)}}}};
}

Value job_path() {
  Record read_responses{{"200", response("The job", "Job")},
                        {"404", response("No such job", "Error")}};
  add_common_failures(read_responses);
  Record cancel_responses{{"200", response("The job had ended; unchanged", "Job")},
                          {"202", response("Cancelled: the job soon ends \"cancelled\"", "Job")},
                          {"404", response("No such job", "Error")}};
  add_common_failures(cancel_responses);
  return Record{{"parameters", Array{id_parameter()}},
                {"get", Record{{"operationId", "read_job"},
                               {"summary", "One job, kept 10 minutes after it ends"},
                               {"responses", std::move(read_responses)}}},
                {"delete", Record{{"operationId", "cancel_job_by_id"},
                                  {"summary", "Cancel a job"},
                                  {"responses", std::move(cancel_responses)}}}};
}

}  // namespace

json::Value openapi_document(const CommandTable& table, std::string_view version) {
  const Value any_array{Record{{"type", "array"}}};
  Record paths{
      {"/api/v1/health",
       read_operation("health", "Alive, with the version (no token needed)",
                      Record{{"type", "object"},
                             {"properties", Record{{"ok", Record{{"const", true}}},
                                                   {"version", Record{{"type", "string"}}}}}},
                      false)},
      {"/api/v1/openapi.json",
       read_operation("openapi", "This document", Record{{"type", "object"}})},
      {"/api/v1/commands", read_operation("commands", "The command table", any_array)},
      {"/api/v1/event-types",
       read_operation("event_types", "The declared events, their payload members and stages",
                      any_array)},
      {"/api/v1/events", events_path()},
      {"/api/v1/devices",
       read_operation("devices", "Every device the device watch has seen", any_array)},
      {"/api/v1/walls", read_operation("walls", "Every group of the wall record", any_array)},
  };
  Record wall = read_operation("wall", "One group's wall_status", Record{{"type", "object"}});
  wall.push_back({"parameters", Array{group_parameter()}});
  paths.push_back({"/api/v1/walls/{group}", std::move(wall)});
  paths.push_back(
      {"/api/v1/jobs", read_operation("jobs", "Every job kept, oldest first",
                                      Record{{"type", "array"}, {"items", ref("Job")}})});
  paths.push_back({"/api/v1/jobs/{id}", job_path()});
  for (const Command& command : table.commands())
    paths.push_back(
        {"/api/v1/commands/" + command.name, Record{{"post", command_operation(command)}}});
  for (const Command& command : table.commands())
    if (command.run == Run::background)
      paths.push_back({"/api/v1/jobs/" + command.name, Record{{"post", job_operation(command)}}});

  Record schemas{{"Error", error_schema()}, {"Job", job_schema()}};
  for (const events::EventType& event : events::event_types())
    schemas.push_back({"event-" + std::string(event.name), event_schema(event)});

  return Record{
      {"openapi", "3.1.0"},
      {"info", Record{{"title", "Velmora Console service"},
                      {"version", std::string(version)},
                      {"description",
                       "velmoractl serve: the console's backend commands over "
                       "HTTP, every request with a bearer token."}}},
      {"security", Array{Record{{"bearer", Array{}}}}},
      {"paths", std::move(paths)},
      {"components", Record{{"securitySchemes",
                             Record{{"bearer", Record{{"type", "http"}, {"scheme", "bearer"}}}}},
                            {"schemas", std::move(schemas)}}}};
}

}  // namespace velmora
