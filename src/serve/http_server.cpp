#include "http_server.hpp"

#include <libsoup/soup.h>
#include <sys/socket.h>

#include <list>
#include <memory>
#include <set>

#include "serve/http_api.hpp"

namespace velmora::serve {

namespace {

// A client that reads no events while they keep coming is dropped after this many unsent
// blocks, so its backlog cannot grow without end.
constexpr int kMostUnsentEventBlocks = 1024;

struct ReadingGuard;
struct Stream;

}  // namespace

struct HttpService::State {
  CommandRunner& runner;
  EventHub& hub;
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
  // A declared length is refused before the body is read; a chunked body is counted here.
  if (guard->body_bytes > kMaxBodyBytes)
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
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reply.body.data(),
                                   reply.body.size());
}

void log_reply(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
               const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  std::string outcome = std::to_string(reply.status);
  outcome += reply.status == 200 ? " ok" : " " + reply.body;
  state.log.request("http", source_of(msg), what, outcome, started);
}

// Writes the reply and its log line.
void answer(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
            const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  respond(msg, reply);
  log_reply(state, msg, what, reply, started);
}

void early_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  const auto started = std::chrono::steady_clock::now();
  const HttpRequestHead head = head_of(msg);
  // Refusals are answered from the head: an unauthenticated or oversized body is never read.
  auto route = route_request(head, state.token, state.runner.table());
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    answer(state, msg, request_name(head), *reply, started);
  }
}

// Marks a message whose client went away, so a late answer is not written to it.
struct Liveness {
  bool gone = false;
};
void mark_gone(SoupServerMessage*, gpointer data) {
  static_cast<std::shared_ptr<Liveness>*>(data)->get()->gone = true;
}
void free_liveness(gpointer data) {
  delete static_cast<std::shared_ptr<Liveness>*>(data);
}
std::shared_ptr<Liveness> watch_liveness(SoupServerMessage* msg) {
  auto* holder = new std::shared_ptr<Liveness>(std::make_shared<Liveness>());
  g_object_set_data_full(G_OBJECT(msg), "velmora-liveness", holder, free_liveness);
  g_signal_connect(msg, "finished", G_CALLBACK(mark_gone), holder);
  g_signal_connect(msg, "disconnected", G_CALLBACK(mark_gone), holder);
  return *holder;
}

void run_command(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                 std::chrono::steady_clock::time_point started) {
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  auto arguments = command_arguments(std::string_view(data == nullptr ? "" : data, size));
  g_bytes_unref(body);
  const std::string what = "POST " + name;
  if (auto* refusal = std::get_if<HttpReply>(&arguments)) {
    answer(state, msg, what, *refusal, started);
    return;
  }
  auto liveness = watch_liveness(msg);
  soup_server_message_pause(msg);
  g_object_ref(msg);
  state.runner.run(
      name, std::move(std::get<Arguments>(arguments)),
      [&state, msg, liveness, name, what, started](CommandOutcome outcome) {
        on_main_loop([&state, msg, liveness, name, what, started, outcome = std::move(outcome)] {
          const HttpReply reply = reply_for(outcome, state.runner.table(), name);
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
      });
}

struct Stream {
  HttpService::State* state;  // null once the stream has ended
  SoupServerMessage* msg;
  int subscription = 0;
  int unsent = 0;
  std::chrono::steady_clock::time_point started;
  std::string source;
};

void end_stream(SoupServerMessage*, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  HttpService::State* state = std::exchange(stream->state, nullptr);
  if (state == nullptr) return;
  state->hub.unsubscribe(stream->subscription);
  state->streams.erase(stream);
  state->log.request("http", stream->source, "GET /api/v1/events", "stream ended", stream->started);
}

void free_stream(gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  end_stream(nullptr, stream);
  delete stream;
}

void wrote_chunk(SoupServerMessage*, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  if (stream->unsent > 0) --stream->unsent;
}

void start_stream(HttpService::State& state, SoupServerMessage* msg,
                  std::chrono::steady_clock::time_point started) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Blocks already written are dropped from memory.
  soup_message_body_set_accumulate(body, FALSE);
  // A comment line first, so that the client sees the stream open at once.
  static constexpr std::string_view kHello = ": velmora events\n\n";
  soup_message_body_append(body, SOUP_MEMORY_STATIC, kHello.data(), kHello.size());

  auto* stream = new Stream{&state, msg, 0, 1, started, source_of(msg)};
  g_object_set_data_full(G_OBJECT(msg), "velmora-stream", stream, free_stream);
  state.streams.insert(stream);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(wrote_chunk), stream);
  g_signal_connect(msg, "finished", G_CALLBACK(end_stream), stream);
  g_signal_connect(msg, "disconnected", G_CALLBACK(end_stream), stream);
  stream->subscription =
      state.hub.subscribe([stream, body](const std::string& event, const std::string& payload) {
        if (stream->state == nullptr) return;
        if (stream->unsent >= kMostUnsentEventBlocks) {
          stream->state->log.note("http " + stream->source +
                                  " events: client reads too slowly, "
                                  "stream closed");
          end_stream(nullptr, stream);
          if (GSocket* socket = soup_server_message_get_socket(stream->msg))
            g_socket_shutdown(socket, TRUE, TRUE, nullptr);
          return;
        }
        const std::string block = event_block(event, payload);
        soup_message_body_append(body, SOUP_MEMORY_COPY, block.data(), block.size());
        ++stream->unsent;
        soup_server_message_unpause(stream->msg);
      });
  state.log.request("http", stream->source, "GET /api/v1/events", "stream open", started);
}

void handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  if (soup_server_message_get_status(msg) != 0) return;  // refused by the early handler
  const auto started = std::chrono::steady_clock::now();
  const HttpRequestHead head = head_of(msg);
  auto route = route_request(head, state.token, state.runner.table());
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    answer(state, msg, request_name(head), *reply, started);
  } else if (std::holds_alternative<ListCommands>(route)) {
    const HttpReply list{200, command_list(state.runner.table()), {}};
    answer(state, msg, request_name(head), list, started);
  } else if (std::holds_alternative<ListEventTypes>(route)) {
    answer(state, msg, request_name(head), HttpReply{200, event_type_list(), {}}, started);
  } else if (std::holds_alternative<StreamEvents>(route)) {
    start_stream(state, msg, started);
  } else {
    run_command(state, msg, std::get<RunCommand>(route).name, started);
  }
}

}  // namespace

HttpService::HttpService(CommandRunner& runner, EventHub& hub, RequestLog& log, std::string token,
                         HttpLimits limits)
    : state_(new State{runner, hub, log, std::move(token), limits, nullptr, {}, {}, false}) {
  state_->server = soup_server_new("server-header", "velmoractl-serve", nullptr);
  soup_server_add_early_handler(state_->server, nullptr, early_handler, state_.get(), nullptr);
  soup_server_add_handler(state_->server, nullptr, handler, state_.get(), nullptr);
  g_signal_connect(state_->server, "request-started", G_CALLBACK(request_started), state_.get());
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

void HttpService::stop() {
  if (state_->stopped) return;
  // Requests still being read no longer refer to this service.
  for (ReadingGuard* guard : state_->reading) {
    if (guard->timer != 0) g_source_remove(guard->timer);
    guard->timer = 0;
    guard->state = nullptr;
  }
  state_->reading.clear();
  while (!state_->streams.empty()) end_stream(nullptr, *state_->streams.begin());
  state_->stopped = true;
  soup_server_disconnect(state_->server);
}

}  // namespace velmora::serve
