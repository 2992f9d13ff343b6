// SPDX-License-Identifier: MIT
#pragma once
// What the parts of the HTTP side share (internal to src/serve): the service's state, and the
// functions each part offers the others. Everything here runs on the main loop.
//   http_reading.cpp   a request while it is read: deadlines, body limits, its source address
//   http_requests.cpp  command, job and wall requests handed to the engine, and writing their
//                      replies
//   http_streams.cpp   GET /api/v1/events: the event streams and their slow-client limits
//   http_server.cpp    routing, listening, stopping

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http_server.hpp"
#include "serve/http_api.hpp"

namespace velmora::serve {

struct ReadingGuard;
struct Refusal;
struct Stream;

struct HttpService::State {
  Door& door;
  RequestLog& log;
  std::string token;
  HttpLimits limits;
  SoupServer* server = nullptr;
  // Connections still reading a request, oldest first.
  std::list<ReadingGuard*> reading;
  // Connections taken from libsoup to refuse their request at once, still draining.
  std::set<Refusal*> refusals;
  // Open event streams.
  std::set<Stream*> streams;
  // Set once the service stops: answers that arrive later are not written.
  bool stopped = false;
  // Command requests not yet written out (see open_requests).
  std::shared_ptr<std::size_t> open = std::make_shared<std::size_t>(0);
  guint stream_check = 0;
  std::function<json::Value()> devices = {};
  std::function<std::optional<json::Value>()> latest_scan = {};
  HttpService::JobEnded job_ended = {};
};

// --- http_reading.cpp
// Watches a request from its first byte until its body is in (the server's "request-started").
void request_started(SoupServer* server, SoupServerMessage* msg, gpointer data);
// Reads a refused request's declared body (within the limit) without keeping it, so that the
// refusal reaches a client that sends its body at once; whether it drains.
bool drain_body(SoupServerMessage* msg, const HttpRequestHead& head);
// Answers `reply` at once, before the body (a body over the limit, a length that is no length):
// the connection is taken from libsoup, the answer written and the rest of the body thrown
// away, then the connection closed. Logs the request.
void refuse_at_once(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
                    const HttpReply& reply, std::chrono::steady_clock::time_point started);
// A request whose connection the service closed before its head was complete (deadline, too
// many connections): dropped without running, its close logged already. Marks the request seen
// by the service's handlers either way.
bool drop_cut_short(SoupServerMessage* msg);
// Whether the service's handlers saw the request (else libsoup answers it itself).
bool routed(SoupServerMessage* msg);
// A Content-Length that is not one plain number (negative, a list, repeated, too large): the
// 400 to answer at once, since the body's end cannot be known.
std::optional<HttpReply> malformed_length(SoupServerMessage* msg);
// Forgets the requests still being read (the service stops).
void release_reading(HttpService::State& state);
// The client's address as text, "?" when unknown.
std::string source_of(SoupServerMessage* msg);

// --- http_requests.cpp
HttpRequestHead head_of(SoupServerMessage* msg);
std::string request_name(const HttpRequestHead& head);
// Writes the reply and its log line.
void answer(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
            const HttpReply& reply, std::chrono::steady_clock::time_point started);
void run_command(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                 std::chrono::steady_clock::time_point started);
void start_job_request(HttpService::State& state, SoupServerMessage* msg, const std::string& name,
                       std::chrono::steady_clock::time_point started);
// GET /api/v1/walls (no group) and /api/v1/walls/{group}: answered once the wall record's
// commands have, from the device watch's latest scan.
void read_walls(HttpService::State& state, SoupServerMessage* msg, const std::string& what,
                std::optional<std::int64_t> group, std::chrono::steady_clock::time_point started);

// --- http_streams.cpp
void start_stream(HttpService::State& state, SoupServerMessage* msg,
                  std::chrono::steady_clock::time_point started);
// The timer that drops stalled streams and sends heartbeats; its interval.
gboolean check_streams(gpointer data);
guint check_interval_ms(const HttpLimits& limits);
// Ends every open stream (its client sees the stream end).
void end_streams(HttpService::State& state);
// Takes no more events into the open streams; whether each has written what it holds (then
// `end_streams` loses nothing).
bool complete_streams(HttpService::State& state);

}  // namespace velmora::serve
