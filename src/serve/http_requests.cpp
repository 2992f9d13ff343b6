// SPDX-License-Identifier: MIT
// Command, job and wall requests: their arguments from the body, handed to the engine on the
// http face, and their replies written when the answer comes back on the main loop.
#include <memory>
#include <string>
#include <variant>

#include "commands/events.hpp"
#include "http_state.hpp"
#include "serve/walls.hpp"
#include "wall_survey.hpp"

namespace velmora::serve {

HttpRequestHead head_of(SoupServerMessage* msg) {
  HttpRequestHead head;
  head.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  head.path = uri != nullptr ? g_uri_get_path(uri) : "";
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (const char* value = soup_message_headers_get_one(headers, "Authorization"))
    head.authorization = value;
  if (const char* value = soup_message_headers_get_one(headers, "Origin")) head.origin = value;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    head.content_length =
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  return head;
}

std::string request_name(const HttpRequestHead& head) {
  return std::string(head.method) + " " + std::string(head.path);
}

namespace {

void respond(SoupServerMessage* msg, const HttpReply& reply) {
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (reply.status == 401) soup_message_headers_replace(headers, "WWW-Authenticate", "Bearer");
  if (!reply.allow.empty()) soup_message_headers_replace(headers, "Allow", reply.allow.c_str());
  if (!reply.location.empty())
    soup_message_headers_replace(headers, "Location", reply.location.c_str());
  // The error every request is readied with goes (see request_started); libsoup appends.
  soup_message_body_truncate(soup_server_message_get_response_body(msg));
  soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                   reply.body.data(), reply.body.size());
}

void log_reply(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
               const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  std::string outcome = std::to_string(reply.status);
  outcome += reply.status / 100 == 2 ? " ok" : " " + reply.body;
  state.log.request("http", source_of(msg), what, outcome, started);
}

}  // namespace

// Writes the reply and its log line.
void answer(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
            const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  respond(msg, reply);
  log_reply(state, msg, what, reply, started);
}

namespace {

// Marks a message whose client went away (or whose answer is written), so a late answer is not
// written to it.
struct Liveness {
  bool gone = false;
  std::shared_ptr<std::size_t> open;  // the service's count of open requests
};
void mark_gone(SoupServerMessage*, gpointer data) {
  Liveness& liveness = **static_cast<std::shared_ptr<Liveness>*>(data);
  if (!liveness.gone) --*liveness.open;
  liveness.gone = true;
}
void free_liveness(gpointer data) {
  delete static_cast<std::shared_ptr<Liveness>*>(data);
}
std::shared_ptr<Liveness> watch_liveness(SoupServerMessage* msg,
                                         const std::shared_ptr<std::size_t>& open) {
  auto* holder = new std::shared_ptr<Liveness>(std::make_shared<Liveness>(Liveness{false, open}));
  ++*open;
  g_object_set_data_full(G_OBJECT(msg), "velmora-liveness", holder, free_liveness);
  g_signal_connect(msg, "finished", G_CALLBACK(mark_gone), holder);
  g_signal_connect(msg, "disconnected", G_CALLBACK(mark_gone), holder);
  return *holder;
}

// The arguments of a command or job request from its body, or the refusal.
std::variant<Arguments, HttpReply> arguments_of(SoupServerMessage* msg) {
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  auto arguments = command_arguments(std::string_view(data == nullptr ? "" : data, size));
  g_bytes_unref(body);
  return arguments;
}

// Writes the reply of a paused request unless its client went away or the service stopped.
void answer_paused(HttpService::State& state, SoupServerMessage* msg, const Liveness& liveness,
                   const std::string& what, const HttpReply& reply,
                   std::chrono::steady_clock::time_point started) {
  if (state.stopped) {
    // The connection was closed with the service.
  } else if (!liveness.gone) {
    respond(msg, reply);
    soup_server_message_unpause(msg);
    log_reply(state, msg, what, reply, started);
  } else {
    state.log.request("http", source_of(msg), what, std::to_string(reply.status) + " (client gone)",
                      started);
  }
}

// Holds a request open until its reply is known: the returned function, called once on the main
// loop, writes it (or logs it when the client has gone meanwhile).
std::function<void(const HttpReply&)> reply_later(HttpService::State& state, SoupServerMessage* msg,
                                                  std::string what,
                                                  std::chrono::steady_clock::time_point started) {
  auto liveness = watch_liveness(msg, state.open);
  soup_server_message_pause(msg);
  g_object_ref(msg);
  return [&state, msg, liveness, what = std::move(what), started](const HttpReply& reply) {
    answer_paused(state, msg, *liveness, what, reply, started);
    g_object_unref(msg);
  };
}

}  // namespace

void run_command(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                 std::chrono::steady_clock::time_point started) {
  auto arguments = arguments_of(msg);
  const std::string what = "POST " + name;
  if (auto* refusal = std::get_if<HttpReply>(&arguments)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  if (auto refusal = device_command_refusal(name, std::get<Arguments>(arguments))) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  auto reply = reply_later(state, msg, what, started);
  // Set once the engine took the request as a job; its answer always comes later, on the loop.
  auto job = std::make_shared<std::string>();
  *job = state.door.submit(Face::http, name, std::move(std::get<Arguments>(arguments)),
                           [&state, name, job, reply](CommandOutcome outcome) {
                             if (!job->empty() && state.job_ended)
                               state.job_ended(*job, name, outcome);
                             reply(reply_for(outcome, state.door.table, name));
                           });
}

void read_walls(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
                std::optional<std::int64_t> group, std::chrono::steady_clock::time_point started) {
  auto scan = state.latest_scan ? state.latest_scan() : std::nullopt;
  auto reply = reply_later(state, msg, what, started);
  if (group) {
    state.door.submit(Face::http, "wall_status",
                      arguments_from_value(wall_status_arguments(*group, scan)),
                      [&state, reply](CommandOutcome outcome) {
                        // The resource is the status itself, as /api/v1/devices is the list.
                        reply(outcome ? HttpReply{200, json::write_compact(*outcome), {}}
                                      : reply_for(outcome, state.door.table, "wall_status"));
                      });
    return;
  }
  survey_walls(
      state.door, Face::http, std::move(scan),
      [&state, reply](Outcome<std::vector<json::Value>> statuses) {
        if (!statuses) {
          reply(reply_for(CommandOutcome(statuses.failure()), state.door.table, "wall_groups"));
          return;
        }
        reply(HttpReply{200, json::write_compact(walls_list(*statuses)), {}});
      });
}

// POST /api/v1/jobs/{name}: the engine takes the job (or refuses it) at once, and the request is
// answered then; the engine's registry follows the job from there.
void start_job_request(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                       std::chrono::steady_clock::time_point started) {
  auto arguments = arguments_of(msg);
  const std::string what = "POST /api/v1/jobs/" + name;
  if (auto* refusal = std::get_if<HttpReply>(&arguments)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  auto liveness = watch_liveness(msg, state.open);
  soup_server_message_pause(msg);
  g_object_ref(msg);
  Engine& engine = state.door.table.engine();
  // A job a client polls is named, so that its events on the stream carry its id.
  auto& body = std::get<json::Node>(std::get<Arguments>(arguments));
  if (body.find("jobId") == nullptr)
    body.members.emplace_back("jobId", json::node_from(json::Value(engine.fresh_job_id())));
  // Empty while the answer may still be the refusal of the request itself.
  auto id = std::make_shared<std::string>();
  *id = state.door.submit(Face::http, name, std::move(std::get<Arguments>(arguments)),
                          [&state, msg, liveness, id, name, what, started](CommandOutcome outcome) {
                            if (id->empty()) {
                              answer_paused(state, msg, *liveness, what,
                                            job_refused_reply(outcome.failure()), started);
                              g_object_unref(msg);
                              return;
                            }
                            state.log.note("http job " + *id + " " + name + " " +
                                           std::string(events::final_stage(outcome)) +
                                           (outcome ? std::string() : ": " + outcome.error()));
                            if (state.job_ended) state.job_ended(*id, name, outcome);
                          });
  if (id->empty()) return;
  const auto job = engine.find_job(*id);
  answer_paused(state, msg, *liveness, what,
                job ? job_started_reply(*job)
                    : error_reply(404, "no such job: " + *id, FailureKind::not_found),
                started);
  state.log.note("http job " + *id + " " + name + " started");
  g_object_unref(msg);
}

}  // namespace velmora::serve
