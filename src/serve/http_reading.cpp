// SPDX-License-Identifier: MIT
// A request while it is being read: its deadline, the size of a chunked body, the number of
// connections still reading, the draining of a refused body, and the refusals answered at once.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <string>

#include "http_state.hpp"

namespace velmora::serve {

namespace {

// A refused request whose declared body is already on its way is read up to this size (within
// the request's time limit) and thrown away; see drain_body() and refuse_at_once().
constexpr std::uint64_t kMostDrainedBytes = 64 * 1024 * 1024;

// The bytes the kernel has received on a connection so far; 0 when it cannot say.
std::uint64_t received_bytes(GSocket* socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (socket == nullptr ||
      ::getsockopt(g_socket_get_fd(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  return info.tcpi_bytes_received;
}

}  // namespace

// Watches one request while it is being read: its deadline, the size of a chunked body, and
// its place among the connections still reading.
struct ReadingGuard {
  HttpService::State* state = nullptr;  // null once the request is read (or the service ended)
  std::list<ReadingGuard*>::iterator position;
  GSocket* socket = nullptr;
  guint timer = 0;
  bool head_read = false;
  bool draining = false;  // a refused body read only to be thrown away
  // Closed by the service before its head was in: whatever libsoup makes of the bytes it had
  // (it takes the end of the connection for the end of the head) is never run.
  bool cut_short = false;
  bool routed = false;  // seen by the service's own handlers
  std::uint64_t body_bytes = 0;
  std::uint64_t received_at_start = 0;
  std::string source;
};

namespace {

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
  guard.cut_short = !guard.head_read;
  // Idle kept-alive connections close the same way; only a request that had begun is logged.
  const bool begun = guard.head_read || received_bytes(guard.socket) > guard.received_at_start;
  if (guard.socket != nullptr) g_socket_shutdown(guard.socket, TRUE, TRUE, nullptr);
  if (state != nullptr && begun)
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

ReadingGuard* guard_of(SoupServerMessage* msg) {
  return static_cast<ReadingGuard*>(g_object_get_data(G_OBJECT(msg), "velmora-reading"));
}

}  // namespace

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

// --- Refusals answered at once

// A connection taken from libsoup to refuse its request at once: the answer is written, the
// sending side closed, and whatever the client still sends of its body is read and thrown away
// (up to kMostDrainedBytes, within the request's time limit) so that a client that sends its
// whole body before it reads gets to read the answer, instead of a reset connection.
struct Refusal {
  HttpService::State* state = nullptr;  // null once the service stopped
  GIOStream* stream = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  std::uint64_t drained = 0;
  std::array<char, 16 * 1024> buffer{};
};

namespace {

void end_refusal(Refusal* refusal) {
  if (refusal->timer != 0) g_source_remove(refusal->timer);
  if (refusal->state != nullptr) refusal->state->refusals.erase(refusal);
  g_io_stream_close(refusal->stream, nullptr, nullptr);
  g_object_unref(refusal->stream);
  g_object_unref(refusal->cancellable);
  delete refusal;
}

void read_more(Refusal* refusal);

void drained(GObject* source, GAsyncResult* result, gpointer data) {
  auto* refusal = static_cast<Refusal*>(data);
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (got <= 0 || refusal->state == nullptr) {
    end_refusal(refusal);
    return;
  }
  refusal->drained += static_cast<std::uint64_t>(got);
  if (refusal->drained >= kMostDrainedBytes) {
    end_refusal(refusal);
    return;
  }
  read_more(refusal);
}

void read_more(Refusal* refusal) {
  g_input_stream_read_async(g_io_stream_get_input_stream(refusal->stream), refusal->buffer.data(),
                            refusal->buffer.size(), G_PRIORITY_DEFAULT, refusal->cancellable,
                            drained, refusal);
}

gboolean refusal_deadline(gpointer data) {
  auto* refusal = static_cast<Refusal*>(data);
  refusal->timer = 0;
  g_cancellable_cancel(refusal->cancellable);  // the pending read ends it
  return G_SOURCE_REMOVE;
}

std::string response_text(const HttpReply& reply) {
  const char* reason = soup_status_get_phrase(static_cast<guint>(reply.status));
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + (reason != nullptr ? reason : "") +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(reply.body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + reply.body;
}

}  // namespace

void refuse_at_once(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
                    const HttpReply& reply, std::chrono::steady_clock::time_point started) {
  ReadingGuard* guard = guard_of(msg);
  if (guard == nullptr || guard->socket == nullptr) {
    // Not a connection the service watches: refused the ordinary way, after its body.
    answer(state, msg, what, reply, started);
    return;
  }
  state.log.request("http", source_of(msg), what, std::to_string(reply.status) + " " + reply.body,
                    started);
  GSocket* socket = G_SOCKET(g_object_ref(guard->socket));
  leave_reading(*guard);
  // libsoup would answer only once it had read the whole body; the connection leaves it here.
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) {  // libsoup let it go already: nothing more is read or run
    g_object_unref(socket);
    return;
  }
  // A few hundred bytes into a connection that has sent nothing yet: the kernel takes them
  // whole; if it does not, the client was not going to read them either.
  const std::string text = response_text(reply);
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  if (G_IS_POLLABLE_OUTPUT_STREAM(out))
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(out), text.data(),
                                               text.size(), nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  g_object_unref(socket);
  auto* refusal = new Refusal;
  refusal->state = &state;
  refusal->stream = stream;
  refusal->timer = g_timeout_add_seconds(state.limits.request_seconds, refusal_deadline, refusal);
  state.refusals.insert(refusal);
  read_more(refusal);
}

// --- Reading

namespace {

void got_headers(SoupServerMessage* msg, gpointer) {
  if (auto* guard = guard_of(msg)) guard->head_read = true;
}

void got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* guard = guard_of(msg);
  if (guard == nullptr || guard->state == nullptr) return;
  guard->body_bytes += g_bytes_get_size(chunk);
  // A declared length over the limit is refused from the head; a chunked body is counted here
  // and refused once it passes the limit.
  if (!guard->draining && guard->body_bytes > kMaxBodyBytes) {
    HttpService::State& state = *guard->state;
    refuse_at_once(
        state, msg, request_name(head_of(msg)),
        error_reply(413, "chunked request body over " + std::to_string(kMaxBodyBytes) + " bytes",
                    FailureKind::invalid_argument),
        std::chrono::steady_clock::now());
  }
}

void got_body(SoupServerMessage* msg, gpointer) {
  if (auto* guard = guard_of(msg)) leave_reading(*guard);
}

// What libsoup answers by itself (a head it cannot parse, an HTTP version or transfer coding it
// does not know) is the body every request starts with; the service's own answers replace it.
constexpr std::string_view kMalformedRequest =
    R"({"error":"not a well-formed HTTP/1.1 request","kind":"invalid_argument"})";

}  // namespace

void request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<HttpService::State*>(data);
  auto* guard = new ReadingGuard;
  guard->state = state;
  if (GSocket* socket = soup_server_message_get_socket(msg))
    guard->socket = G_SOCKET(g_object_ref(socket));
  // The first request of a connection starts at its first byte, which may be in before this
  // runs; a later one where the last one was answered.
  if (guard->socket != nullptr && g_object_get_data(G_OBJECT(guard->socket), "velmora-served")) {
    guard->received_at_start = received_bytes(guard->socket);
  } else if (guard->socket != nullptr) {
    g_object_set_data(G_OBJECT(guard->socket), "velmora-served", guard->socket);
  }
  guard->source = source_of(msg);
  guard->position = state->reading.insert(state->reading.end(), guard);
  guard->timer = g_timeout_add_seconds(state->limits.request_seconds, request_deadline, guard);
  g_object_set_data_full(G_OBJECT(msg), "velmora-reading", guard, free_guard);
  g_signal_connect(msg, "got-headers", G_CALLBACK(got_headers), nullptr);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(got_chunk), nullptr);
  g_signal_connect(msg, "got-body", G_CALLBACK(got_body), nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC,
                                   kMalformedRequest.data(), kMalformedRequest.size());
  if (state->reading.size() > state->limits.reading_connections)
    close_connection(*state->reading.front(),
                     "request not complete in time (too many connections reading a request)");
}

bool drop_cut_short(SoupServerMessage* msg) {
  ReadingGuard* guard = guard_of(msg);
  if (guard == nullptr) return false;
  guard->routed = true;
  if (!guard->cut_short) return false;
  if (GIOStream* stream = soup_server_message_steal_connection(msg)) {
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
  }
  return true;
}

bool routed(SoupServerMessage* msg) {
  ReadingGuard* guard = guard_of(msg);
  return guard != nullptr && guard->routed;
}

std::optional<HttpReply> malformed_length(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  // Every Content-Length header, joined with commas: one plain number is the only length.
  const char* declared = soup_message_headers_get_list(headers, "Content-Length");
  if (declared == nullptr) return std::nullopt;
  std::string_view text = declared;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (!text.empty() && text.front() != '+' && text.front() != '-' && error == std::errc{} &&
      end == text.data() + text.size())
    return std::nullopt;
  return error_reply(400, "malformed Content-Length: \"" + std::string(declared) + "\"",
                     FailureKind::invalid_argument);
}

// A client that sent "Expect: 100-continue" waits for the refusal and sends no body. Most
// clients (Python's http.client, curl -H 'Expect:') send the body at once; closing the
// connection with it unread resets the connection under them before they read the answer. Such
// a declared body (within the limit) is read without being kept, and the handler answers once
// it is in; the request's time limit bounds the reading. Answers whether it drains.
bool drain_body(SoupServerMessage* msg, const HttpRequestHead& head) {
  if (!head.content_length || *head.content_length == 0 || *head.content_length > kMaxBodyBytes)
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

void release_reading(HttpService::State& state) {
  for (ReadingGuard* guard : state.reading) {
    if (guard->timer != 0) g_source_remove(guard->timer);
    guard->timer = 0;
    guard->state = nullptr;
  }
  state.reading.clear();
  // Refusals still draining end at their next read, which the cancel brings at once.
  for (Refusal* refusal : state.refusals) {
    refusal->state = nullptr;
    g_cancellable_cancel(refusal->cancellable);
  }
  state.refusals.clear();
}

}  // namespace velmora::serve
