// SPDX-License-Identifier: MIT
// A request while it is being read: its deadline, the size of a chunked body, the number of
// connections still reading, and the draining of a refused body.
#include <sys/socket.h>

#include <string>

#include "http_state.hpp"

namespace velmora::serve {

namespace {

// A refused request whose declared body is already on its way is read up to this size (within
// the request's time limit) and thrown away before the refusal is written; see drain_body().
constexpr std::uint64_t kMostDrainedBytes = 64 * 1024 * 1024;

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
  std::uint64_t body_bytes = 0;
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

namespace {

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

}  // namespace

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

void release_reading(HttpService::State& state) {
  for (ReadingGuard* guard : state.reading) {
    if (guard->timer != 0) g_source_remove(guard->timer);
    guard->timer = 0;
    guard->state = nullptr;
  }
  state.reading.clear();
}

}  // namespace velmora::serve
