#pragma once
// The HTTP side on libsoup 3's server (internal to src/serve).

#include <memory>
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
};

class HttpService {
 public:
  HttpService(Door& door, RequestLog& log, std::string token, HttpLimits limits = {});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Listens on `endpoint`; the URL it serves, or the failure.
  Outcome<std::string> listen(const Endpoint& endpoint);
  // Stops listening and ends the event streams (their clients see the stream end).
  void stop();
  // Command requests whose answer has not been written yet (or whose client has not gone).
  std::size_t open_requests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::serve
