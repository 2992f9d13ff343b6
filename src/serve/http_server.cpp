#include "http_server.hpp"

#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <set>

#include "serve/http_api.hpp"

namespace velmora::serve {

namespace {

// A refused request whose declared body is already on its way is read up to this size (within
// the request's time limit) and thrown away before the refusal is written; see drain_body().
constexpr std::uint64_t kMostDrainedBytes = 64 * 1024 * 1024;

struct ReadingGuard;
struct Stream;

}  // namespace

struct HttpService::State {
  Door& door;
  RequestLog& log;
  std::string token;
  HttpLimits limits;
  SoupServer* server = nullptr;
  // Connections still reading a request, oldest first.
  std::list<ReadingGuard*> reading;
  // Open event streams.
  std::set<Stream*> streams;
  // Set once the service stops: answers that arrive later are not written.
  bool stopped = false;
  // Command requests not yet written out (see open_requests).
  std::shared_ptr<std::size_t> open = std::make_shared<std::size_t>(0);
  guint stream_check = 0;
  std::function<json::Value()> devices = {};
  HttpService::JobEnded job_ended = {};
  std::uint64_t jobs_started = 0;
  // The jobs of /api/v1/jobs; shared with the event sinks of the jobs still running.
  std::shared_ptr<JobBoard> jobs = std::make_shared<JobBoard>();
};

namespace {

// Watches one request while it is being read: its deadline, the size of a chunked body, and
// its place among the connections still reading.
struct ReadingGuard {
  HttpService::State* state = nullptr;  // null once the request is read (or the service ended)
  std::list<ReadingGuard*>::iterator position;
  GSocket* socket = nullptr;
  guint timer = 0;
  bool head_read = false;
  bool draining = false;  // a refused body read only to be thrown away
  std::uint64_t body_bytes = 0;
  std::string source;
};

void leave_reading(ReadingGuard& guard) {
  if (guard.timer != 0) g_source_remove(guard.timer);
  guard.timer = 0;
  if (guard.state != nullptr) guard.state->reading.erase(guard.position);
  guard.state = nullptr;
}

// Shutting the socket down makes libsoup's pending read fail, and it drops the connection.
void close_connection(ReadingGuard& guard, std::string_view why) {
  HttpService::State* state = guard.state;
  leave_reading(guard);
  if (guard.socket != nullptr) g_socket_shutdown(guard.socket, TRUE, TRUE, nullptr);
  // Idle kept-alive connections close the same way; only a request that had begun is logged.
  if (state != nullptr && guard.head_read)
    state->log.note("http " + guard.source + " closed: " + std::string(why));
}

void free_guard(gpointer data) {
  auto* guard = static_cast<ReadingGuard*>(data);
  leave_reading(*guard);
  if (guard->socket != nullptr) g_object_unref(guard->socket);
  delete guard;
}

gboolean request_deadline(gpointer data) {
  auto& guard = *static_cast<ReadingGuard*>(data);
  guard.timer = 0;
  close_connection(guard, "request not complete in time");
  return G_SOURCE_REMOVE;
}

std::string source_of(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  if (remote == nullptr) return "?";
  sockaddr_storage native{};
  const gssize length = g_socket_address_get_native_size(remote);
  if (length <= 0 || static_cast<std::size_t>(length) > sizeof native ||
      !g_socket_address_to_native(remote, &native, sizeof native, nullptr))
    return "?";
  return address_text(&native, static_cast<std::size_t>(length));
}

ReadingGuard* guard_of(SoupServerMessage* msg) {
  return static_cast<ReadingGuard*>(g_object_get_data(G_OBJECT(msg), "velmora-reading"));
}

void got_headers(SoupServerMessage* msg, gpointer) {
  if (auto* guard = guard_of(msg)) guard->head_read = true;
}

void got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* guard = guard_of(msg);
  if (guard == nullptr || guard->state == nullptr) return;
  guard->body_bytes += g_bytes_get_size(chunk);
  // A declared length over the limit is refused from the head (and drained); a chunked body is
  // counted here.
  if (!guard->draining && guard->body_bytes > kMaxBodyBytes)
    close_connection(*guard, "chunked body over " + std::to_string(kMaxBodyBytes) + " bytes");
}

void got_body(SoupServerMessage* msg, gpointer) {
  if (auto* guard = guard_of(msg)) leave_reading(*guard);
}

void request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<HttpService::State*>(data);
  auto* guard = new ReadingGuard;
  guard->state = state;
  if (GSocket* socket = soup_server_message_get_socket(msg))
    guard->socket = G_SOCKET(g_object_ref(socket));
  guard->source = source_of(msg);
  guard->position = state->reading.insert(state->reading.end(), guard);
  guard->timer = g_timeout_add_seconds(state->limits.request_seconds, request_deadline, guard);
  g_object_set_data_full(G_OBJECT(msg), "velmora-reading", guard, free_guard);
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers), nullptr);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(got_chunk), nullptr);
  g_signal_connect(msg, "got-body", G_CALLBACK(got_body), nullptr);
  if (state->reading.size() > state->limits.reading_connections)
    close_connection(*state->reading.front(), "too many connections reading a request");
}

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

void respond(SoupServerMessage* msg, const HttpReply& reply) {
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (reply.status == 401) soup_message_headers_replace(headers, "WWW-Authenticate", "Bearer");
  if (!reply.allow.empty()) soup_message_headers_replace(headers, "Allow", reply.allow.c_str());
  if (!reply.location.empty())
    soup_message_headers_replace(headers, "Location", reply.location.c_str());
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reply.body.data(),
                                   reply.body.size());
}

void log_reply(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
               const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  std::string outcome = std::to_string(reply.status);
  outcome += reply.status / 100 == 2 ? " ok" : " " + reply.body;
  state.log.request("http", source_of(msg), what, outcome, started);
}

// Writes the reply and its log line.
void answer(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
            const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  respond(msg, reply);
  log_reply(state, msg, what, reply, started);
}

// A client that sent "Expect: 100-continue" waits for the refusal and sends no body. Most
// clients (Python's http.client, curl -H 'Expect:') send the body at once; closing the
// connection with it unread resets the connection under them before they read the answer. Such
// a declared body is read without being kept, and the handler answers once it is in; the
// request's time limit and kMostDrainedBytes bound the reading. Answers whether it drains.
bool drain_body(SoupServerMessage* msg, const HttpRequestHead& head) {
  if (!head.content_length || *head.content_length == 0 || *head.content_length > kMostDrainedBytes)
    return false;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if ((soup_message_headers_get_expectations(headers) & SOUP_EXPECTATION_CONTINUE) != 0)
    return false;
  ReadingGuard* guard = guard_of(msg);
  if (guard == nullptr) return false;
  guard->draining = true;
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  return true;
}

void early_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  const auto started = std::chrono::steady_clock::now();
  const HttpRequestHead head = head_of(msg);
  // Refusals are decided from the head: an unauthenticated or oversized body is never kept.
  // The handler decides the same again once a drained body is in.
  auto route = route_request(head, state.token, state.door.table);
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    if (!drain_body(msg, head)) answer(state, msg, request_name(head), *reply, started);
  }
}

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

// A background command's job id: the request's jobId, or one the service gives it; empty for an
// inline command.
std::string job_id_of(HttpService::State& state, const std::string& name, const Arguments& args) {
  const Command* command = state.door.table.find(name);
  if (command == nullptr || command->run != Run::background) return {};
  if (const auto* node = std::get_if<json::Node>(&args))
    if (const json::Node* id = node->find("jobId");
        id != nullptr && id->kind == json::Node::Kind::string)
      return id->string;
  return "http-" + std::to_string(++state.jobs_started);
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

void run_command(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                 std::chrono::steady_clock::time_point started) {
  auto arguments = arguments_of(msg);
  const std::string what = "POST " + name;
  if (auto* refusal = std::get_if<HttpReply>(&arguments)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  auto liveness = watch_liveness(msg, state.open);
  soup_server_message_pause(msg);
  g_object_ref(msg);
  const std::string job = job_id_of(state, name, std::get<Arguments>(arguments));
  // Answered on the main loop: the engine's http face posts there.
  state.door.submit(Face::http, name, std::move(std::get<Arguments>(arguments)),
                    [&state, msg, liveness, name, what, started, job](CommandOutcome outcome) {
                      if (!job.empty() && state.job_ended) state.job_ended(job, name, outcome);
                      const HttpReply reply = reply_for(outcome, state.door.table, name);
                      if (state.stopped) {
                        // The connection was closed with the service.
                      } else if (!liveness->gone) {
                        respond(msg, reply);
                        soup_server_message_unpause(msg);
                        log_reply(state, msg, what, reply, started);
                      } else {
                        state.log.request("http", source_of(msg), what,
                                          std::to_string(reply.status) + " (client gone)", started);
                      }
                      g_object_unref(msg);
                    });
}

// POST /api/v1/jobs/{name}: the job is registered and handed to the engine, and the request is
// answered at once; the job's progress events and its outcome go to the board.
void start_job_request(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                       std::chrono::steady_clock::time_point started) {
  auto arguments = arguments_of(msg);
  const std::string what = "POST /api/v1/jobs/" + name;
  if (auto* refusal = std::get_if<HttpReply>(&arguments)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  const Command& command = *state.door.table.find(name);
  Engine& engine = state.door.table.engine();
  auto checked = start_job(command, std::move(std::get<Arguments>(arguments)), *state.jobs,
                           [&engine](std::string_view id) { return engine.has_job(id); });
  if (auto* refusal = std::get_if<HttpReply>(&checked)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  JobStart& job = std::get<JobStart>(checked);
  const std::string id = job.job.id;
  answer(state, msg, what, job_started_reply(job.job), started);
  state.log.note("http job " + id + " " + name + " started");
  state.door.submit(
      Face::http, name, std::move(job.args),
      [&state, id, name, board = state.jobs](CommandOutcome outcome) {
        const auto ended = board->finish(id, outcome);
        if (ended)
          state.log.note("http job " + id + " " + name + " " +
                         std::string(job_state_name(ended->state)) +
                         (outcome ? std::string() : ": " + outcome.error()));
        if (state.job_ended) state.job_ended(id, name, outcome);
      },
      [board = state.jobs, id, event_name = command.progress_event](std::string_view event,
                                                                    const json::Value& payload) {
        if (event == event_name) board->progress(id, payload);
      });
}

using Clock = std::chrono::steady_clock;

// One client of GET /api/v1/events. Owned by its message (freed with it); the hub's listener
// holds it weakly, so a late event finds it gone rather than freed.
struct Stream {
  HttpService::State* state = nullptr;  // null once the stream has ended
  SoupServerMessage* msg = nullptr;
  int subscription = 0;
  std::chrono::steady_clock::time_point started;
  std::string source;
  // Sizes of the chunks handed to libsoup and not yet written to the socket, oldest first.
  std::deque<std::size_t> chunks;
  std::size_t unsent = 0;  // their sum
  // When the client last took data, or when data began to wait for it.
  Clock::time_point progress;
  // When the last line was handed over, for the heartbeat.
  Clock::time_point last_line;
};

void end_stream(Stream& stream) {
  HttpService::State* state = std::exchange(stream.state, nullptr);
  if (state == nullptr) return;
  state->door.hub.unsubscribe(stream.subscription);
  state->streams.erase(&stream);
  state->log.request("http", stream.source, "GET /api/v1/events", "stream ended", stream.started);
}

void stream_gone(SoupServerMessage*, gpointer data) {
  end_stream(*static_cast<Stream*>(data));
}

void free_stream(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Stream>*>(data);
  end_stream(**holder);
  delete holder;
}

// Ends a stream whose client is not keeping up: one log line, and the socket shut down so that
// libsoup drops the connection with whatever was still waiting for it.
void drop_stream(Stream& stream, const std::string& why) {
  HttpService::State* state = stream.state;
  if (state == nullptr) return;
  state->log.note("http " + stream.source + " events: " + why + ", stream closed");
  end_stream(stream);
  if (GSocket* socket = soup_server_message_get_socket(stream.msg))
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

void append_chunk(Stream& stream, std::string chunk) {
  if (chunk.empty()) return;
  stream.last_line = Clock::now();
  if (stream.unsent == 0) stream.progress = stream.last_line;
  stream.chunks.push_back(chunk.size());
  stream.unsent += chunk.size();
  SoupMessageBody* body = soup_server_message_get_response_body(stream.msg);
  auto* bytes = g_bytes_new(chunk.data(), chunk.size());
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
  soup_server_message_unpause(stream.msg);
}

void wrote_chunk(SoupServerMessage*, gpointer data) {
  auto& stream = *static_cast<Stream*>(data);
  if (stream.chunks.empty()) return;
  stream.unsent -= stream.chunks.front();
  stream.chunks.pop_front();
  stream.progress = Clock::now();
}

void wrote_body_data(SoupServerMessage*, guint, gpointer data) {
  static_cast<Stream*>(data)->progress = Clock::now();
}

// Blocks are gathered into chunks of about this size: fewer writes for a burst, and still
// fine-grained enough to see a slow client's progress.
constexpr std::size_t kChunkBytes = 16 * 1024;

void deliver(Stream& stream, std::span<const HubEvent> events) {
  const HttpLimits& limits = stream.state->limits;
  std::string chunk;
  for (const HubEvent& event : events) {
    chunk += event_block(event.id, event.name, event.payload);
    if (chunk.size() >= kChunkBytes) append_chunk(stream, std::exchange(chunk, {}));
    if (stream.unsent + chunk.size() > limits.stream_unsent_bytes) {
      drop_stream(stream, "client reads too slowly (more than " +
                              std::to_string(limits.stream_unsent_bytes) + " bytes unsent)");
      return;
    }
  }
  append_chunk(stream, std::move(chunk));
}

// The kernel may hold this much for a stream's client; the rest waits in the service, where
// the limits above can see it.
constexpr int kStreamSendBuffer = 256 * 1024;

void start_stream(HttpService::State& state, SoupServerMessage* msg,
                  std::chrono::steady_clock::time_point started) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  // Blocks already written are dropped from memory.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  if (GSocket* socket = soup_server_message_get_socket(msg))
    g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kStreamSendBuffer, nullptr);

  auto holder = new std::shared_ptr<Stream>(std::make_shared<Stream>());
  Stream& stream = **holder;
  stream.state = &state;
  stream.msg = msg;
  stream.started = started;
  stream.source = source_of(msg);
  g_object_set_data_full(G_OBJECT(msg), "velmora-stream", holder, free_stream);
  state.streams.insert(&stream);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(wrote_chunk), &stream);
  g_signal_connect(msg, "wrote-body-data", G_CALLBACK(wrote_body_data), &stream);
  g_signal_connect(msg, "finished", G_CALLBACK(stream_gone), &stream);
  g_signal_connect(msg, "disconnected", G_CALLBACK(stream_gone), &stream);
  append_chunk(stream, std::string(kStreamOpening));
  // A client back after a break first gets what it missed, of what the hub still holds.
  const char* last_id =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Last-Event-ID");
  if (auto after = last_id != nullptr ? last_event_id(last_id) : std::nullopt)
    deliver(stream, state.door.hub.since(*after));
  if (stream.state == nullptr) return;  // what it missed was already too much
  stream.subscription = state.door.hub.subscribe(
      [weak = std::weak_ptr<Stream>(*holder)](std::span<const HubEvent> events) {
        const auto alive = weak.lock();
        if (alive != nullptr && alive->state != nullptr) deliver(*alive, events);
      });
  state.log.request("http", stream.source, "GET /api/v1/events", "stream open", started);
}

// Closes the streams whose client has taken nothing for too long while data waited for it.
gboolean check_streams(gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  const auto now = Clock::now();
  std::vector<Stream*> stalled;
  for (Stream* stream : state.streams)
    if (stream->unsent > 0 && now - stream->progress >= state.limits.stream_stall)
      stalled.push_back(stream);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.limits.stream_stall);
  for (Stream* stream : stalled)
    drop_stream(*stream, "client read nothing for " + std::to_string(ms.count()) + " ms");
  for (Stream* stream : state.streams)
    if (now - stream->last_line >= state.limits.stream_heartbeat)
      append_chunk(*stream, std::string(kStreamHeartbeat));
  return G_SOURCE_CONTINUE;
}

// How often the streams are checked: often enough that a limit is kept to a tenth of itself.
guint check_interval_ms(const HttpLimits& limits) {
  const auto tenth = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::min(limits.stream_stall, limits.stream_heartbeat)) /
                     10;
  return static_cast<guint>(std::clamp<std::int64_t>(tenth.count(), 10, 1000));
}

void handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  if (soup_server_message_get_status(msg) != 0) return;  // refused by the early handler
  const auto started = std::chrono::steady_clock::now();
  const HttpRequestHead head = head_of(msg);
  auto route = route_request(head, state.token, state.door.table);
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    answer(state, msg, request_name(head), *reply, started);
  } else if (std::holds_alternative<ListCommands>(route)) {
    const HttpReply list{200, command_list(state.door.table), {}};
    answer(state, msg, request_name(head), list, started);
  } else if (std::holds_alternative<ListEventTypes>(route)) {
    answer(state, msg, request_name(head), HttpReply{200, event_type_list(), {}}, started);
  } else if (std::holds_alternative<StreamEvents>(route)) {
    start_stream(state, msg, started);
  } else if (std::holds_alternative<ListDevices>(route)) {
    const json::Value devices = state.devices ? state.devices() : json::Value(json::Array{});
    answer(state, msg, request_name(head), HttpReply{200, json::write_compact(devices), {}},
           started);
  } else if (auto* job = std::get_if<StartJob>(&route)) {
    start_job_request(state, msg, job->name, started);
  } else if (std::holds_alternative<ListJobs>(route)) {
    answer(state, msg, request_name(head), job_list_reply(state.jobs->list()), started);
  } else if (auto* read = std::get_if<ReadJob>(&route)) {
    answer(state, msg, request_name(head), read_job(*state.jobs, read->id), started);
  } else if (auto* cancel = std::get_if<CancelJob>(&route)) {
    Engine& engine = state.door.table.engine();
    const HttpReply cancelled = cancel_job(
        *state.jobs, cancel->id, [&engine](std::string_view id) { return engine.cancel(id); });
    answer(state, msg, request_name(head), cancelled, started);
  } else {
    run_command(state, msg, std::get<RunCommand>(route).name, started);
  }
}

}  // namespace

HttpService::HttpService(Door& door, RequestLog& log, std::string token, HttpLimits limits)
    : state_(new State{door, log, std::move(token), limits, nullptr, {}, {}, false}) {
  state_->server = soup_server_new("server-header", "velmoractl-serve", nullptr);
  soup_server_add_early_handler(state_->server, nullptr, early_handler, state_.get(), nullptr);
  soup_server_add_handler(state_->server, nullptr, handler, state_.get(), nullptr);
  g_signal_connect(state_->server, "request-started", G_CALLBACK(request_started), state_.get());
  state_->stream_check =
      g_timeout_add(check_interval_ms(state_->limits), check_streams, state_.get());
}

HttpService::~HttpService() {
  stop();
  g_object_unref(state_->server);
}

namespace {

// A listening socket with a backlog for bursts: with GLib's default of 10, connections beyond it
// wait for SYN retries (a second and more) before the service even sees them.
constexpr int kListenBacklog = 1024;

Outcome<GSocket*> listening_socket(const Endpoint& endpoint) {
  GInetAddress* address = g_inet_address_new_from_string(endpoint.host.c_str());
  if (address == nullptr) return fail("\"" + endpoint.host + "\" is not a numeric address");
  GSocketAddress* socket_address = g_inet_socket_address_new(address, endpoint.port);
  GError* error = nullptr;
  GSocket* socket = g_socket_new(g_inet_address_get_family(address), G_SOCKET_TYPE_STREAM,
                                 G_SOCKET_PROTOCOL_TCP, &error);
  g_object_unref(address);
  if (socket != nullptr) {
    g_socket_set_listen_backlog(socket, kListenBacklog);
    if (!g_socket_bind(socket, socket_address, TRUE, &error) || !g_socket_listen(socket, &error))
      g_clear_object(&socket);
  }
  g_object_unref(socket_address);
  if (socket == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(message);
  }
  return socket;
}

}  // namespace

Outcome<std::string> HttpService::listen(const Endpoint& endpoint) {
  VELMORA_ASSIGN_OR_RETURN(auto socket, listening_socket(endpoint));
  GError* error = nullptr;
  const gboolean listening = soup_server_listen_socket(
      state_->server, socket, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(socket);
  if (!listening) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(message);
  }
  GSList* uris = soup_server_get_uris(state_->server);
  std::string url;
  if (uris != nullptr) {
    gchar* text = g_uri_to_string(static_cast<GUri*>(uris->data));
    url = text;
    g_free(text);
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return url;
}

std::size_t HttpService::open_requests() const {
  return *state_->open;
}

void HttpService::set_devices(std::function<json::Value()> devices) {
  state_->devices = std::move(devices);
}

void HttpService::set_job_ended(JobEnded job_ended) {
  state_->job_ended = std::move(job_ended);
}

void HttpService::stop() {
  if (state_->stopped) return;
  // Requests still being read no longer refer to this service.
  for (ReadingGuard* guard : state_->reading) {
    if (guard->timer != 0) g_source_remove(guard->timer);
    guard->timer = 0;
    guard->state = nullptr;
  }
  state_->reading.clear();
  while (!state_->streams.empty()) end_stream(**state_->streams.begin());
  if (state_->stream_check != 0) g_source_remove(state_->stream_check);
  state_->stream_check = 0;
  state_->stopped = true;
  soup_server_disconnect(state_->server);
}

}  // namespace velmora::serve
