// SPDX-License-Identifier: MIT
// GET /api/v1/events: each client's stream of the hub's events, as Server-Sent Events, with the
// limits that keep a slow or vanished client from holding the service's memory.
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http_state.hpp"

namespace velmora::serve {

using Clock = std::chrono::steady_clock;

// One client of GET /api/v1/events. Owned by its message (freed with it); the hub's listener
// holds it weakly, so a late event finds it gone rather than freed.
struct Stream {
  HttpService::State* state = nullptr;  // null once the stream has ended
  SoupServerMessage* msg = nullptr;
  int subscription = 0;
  std::chrono::steady_clock::time_point started;
  std::string source;
  bool completing = false;  // the service stops: it takes no more, and writes what it holds
  // While it catches up with the backlog: the number of the next event it gets from there
  // (0: it is live, and gets each event as the hub delivers it).
  std::uint64_t replay_next = 0;
  // Sizes of the chunks handed to libsoup and not yet written to the socket, oldest first.
  std::deque<std::size_t> chunks;
  std::size_t unsent = 0;  // their sum
  // When the client last took data, or when data began to wait for it.
  Clock::time_point progress;
  // When the last line was handed over, for the heartbeat.
  Clock::time_point last_line;
};

namespace {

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

// Blocks are gathered into chunks of about this size: fewer writes for a burst, and still
// fine-grained enough to see a slow client's progress.
constexpr std::size_t kChunkBytes = 16 * 1024;
// A replay hands libsoup no more than this at a time; the next part follows as the client
// takes the last, so a replay is never built whole, whatever the backlog holds.
constexpr std::size_t kReplayAhead = 64 * 1024;

// Hands a catching-up stream the next part of the backlog, as far as the client has room;
// the stream is live once it has had every event delivered so far.
void replay(Stream& stream) {
  // A stream catching up when the service stops goes on to the end of the backlog, where the
  // final events of the stop are.
  if (stream.state == nullptr || stream.replay_next == 0) return;
  const EventHub& hub = stream.state->door.hub;
  std::string chunk;
  while (stream.unsent + chunk.size() < kReplayAhead &&
         stream.replay_next <= hub.last_delivered()) {
    const HubEvent* event = hub.held(stream.replay_next);
    if (event == nullptr) {
      // The backlog moved past it while the client read the events before it.
      append_chunk(stream, std::move(chunk));
      drop_stream(stream, "client read the backlog more slowly than events came");
      return;
    }
    chunk += event_block(hub.id_text(event->id), event->name, event->payload);
    ++stream.replay_next;
  }
  append_chunk(stream, std::move(chunk));
  if (stream.replay_next > hub.last_delivered()) stream.replay_next = 0;
}

void wrote_chunk(SoupServerMessage*, gpointer data) {
  auto& stream = *static_cast<Stream*>(data);
  if (stream.chunks.empty()) return;
  stream.unsent -= stream.chunks.front();
  stream.chunks.pop_front();
  stream.progress = Clock::now();
  replay(stream);
}

void wrote_body_data(SoupServerMessage*, guint, gpointer data) {
  static_cast<Stream*>(data)->progress = Clock::now();
}

void deliver(Stream& stream, std::span<const HubEvent> events) {
  // A stream still catching up finds these in the backlog, after the ones before them.
  if (stream.replay_next != 0) {
    replay(stream);
    return;
  }
  const HttpLimits& limits = stream.state->limits;
  const EventHub& hub = stream.state->door.hub;
  std::string chunk;
  for (const HubEvent& event : events) {
    chunk += event_block(hub.id_text(event.id), event.name, event.payload);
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

}  // namespace

void start_stream(HttpService::State& state, SoupServerMessage* msg,
                  std::chrono::steady_clock::time_point started) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  // Blocks already written are dropped from memory; the stream starts with none (not the error
  // every request is readied with, see request_started).
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_truncate(body);
  soup_message_body_set_accumulate(body, FALSE);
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
  stream.subscription = state.door.hub.subscribe(
      [weak = std::weak_ptr<Stream>(*holder)](std::span<const HubEvent> events) {
        const auto alive = weak.lock();
        if (alive != nullptr && alive->state != nullptr) deliver(*alive, events);
      });
  state.log.request("http", stream.source, "GET /api/v1/events", "stream open", started);
  // A client back after a break first gets what it missed, of what the hub still holds, at its
  // own pace; one whose last event the hub cannot place is told so and gets all it holds.
  const char* last_id =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Last-Event-ID");
  if (last_id == nullptr) return;
  const EventHub& hub = state.door.hub;
  const EventHub::Resume resume = hub.resume(last_id);
  if (!resume.reset.empty()) {
    append_chunk(stream, reset_block(last_id, resume.reset, hub.id_text(resume.next)));
    state.log.note("http " + stream.source + " events: Last-Event-ID " + resume.reset +
                   ", the whole backlog follows");
  }
  stream.replay_next = resume.next;
  replay(stream);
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
    if (!stream->completing && now - stream->last_line >= state.limits.stream_heartbeat)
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

bool complete_streams(HttpService::State& state) {
  bool written = true;
  for (Stream* stream : state.streams) {
    if (!stream->completing) {
      stream->completing = true;
      state.door.hub.unsubscribe(stream->subscription);
    }
    written = written && stream->unsent == 0 && stream->replay_next == 0;
  }
  return written;
}

void end_streams(HttpService::State& state) {
  while (!state.streams.empty()) end_stream(**state.streams.begin());
}

}  // namespace velmora::serve
