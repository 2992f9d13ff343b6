// SPDX-License-Identifier: MIT
#pragma once
// The HTTP side on libsoup 3's server (internal to src/serve).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime.hpp"

namespace velmora::serve {

struct HttpLimits {
  // A request (its head and body, or the wait for the next request on a kept-alive connection)
  // must arrive within this time, or its connection is closed: trickled requests and idle
  // connections do not pile up.
  unsigned request_seconds = 10;
  // Connections still reading a request beyond this count close the oldest of them.
  std::size_t reading_connections = 256;
  // An event stream is closed at once when its client leaves more than this many bytes unsent,
  // and when it has taken nothing for `stream_stall` while data waited for it; a client that
  // keeps reading gets every event, however large the burst.
  std::size_t stream_unsent_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds stream_stall{30000};
  // A stream that has sent nothing for this long gets a comment line.
  std::chrono::milliseconds stream_heartbeat{15000};
};

class HttpService {
 public:
  HttpService(Door& door, RequestLog& log, std::string token, HttpLimits limits = {});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Listens on `endpoint`; the URL it serves, or the failure.
  Outcome<std::string> listen(const Endpoint& endpoint);
  // Lets no more events into the event streams; true once each has written every event it was
  // given (the loop must run for the rest to be written), so that `stop` loses none.
  bool finish_streams();
  // Stops listening and ends the event streams still open (their clients see the stream end).
  void stop();
  // Command requests whose answer has not been written yet (or whose client has not gone).
  std::size_t open_requests() const;

  // What GET /api/v1/devices answers (main loop); without it, an empty list.
  void set_devices(std::function<json::Value()> devices);
  // The device watch's latest scan, which GET /api/v1/walls hands to wall_status (main loop);
  // without it, or before the first scan, wall_status scans itself.
  void set_latest_scan(std::function<std::optional<json::Value>()> latest_scan);
  // Called on the main loop when a background command run over HTTP ends: its job id (the
  // request's jobId, or one the service gives it), the command and its outcome.
  using JobEnded = std::function<void(const std::string& job_id, const std::string& command,
                                      const CommandOutcome& outcome)>;
  void set_job_ended(JobEnded job_ended);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::serve
