// SPDX-License-Identifier: MIT
#pragma once
// The OSC side: one UDP socket watched by the main loop (internal to src/serve).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "runtime.hpp"
#include "serve/osc_api.hpp"

namespace velmora::serve {

// Who may send, what is offered beyond the cues, and where replies and status go besides the
// sender.
struct OscSettings {
  std::vector<Cidr> allowed;
  OscPolicy policy;
  std::vector<Endpoint> feedback;
};

class OscService {
 public:
  OscService(Door& door, RequestLog& log, OscSettings settings);
  ~OscService();
  OscService(const OscService&) = delete;
  OscService& operator=(const OscService&) = delete;

  // Binds the socket and starts receiving; the address it listens on, or the failure.
  Outcome<std::string> listen(const Endpoint& endpoint);
  // Stops receiving. The socket stays open for replies of messages still running.
  void stop();
  // Sends a status message of string arguments to every feedback address (any thread).
  void notify(std::string_view address, const std::vector<std::string>& strings);
  // Sends /velmora/wall/ready i i to every feedback address.
  void notify_ready(std::int64_t group, bool ready);
  // The device watch's latest scan, which /velmora/wall/status hands to wall_status (main loop);
  // without it, or before the first scan, wall_status scans itself.
  void set_latest_scan(std::function<std::optional<json::Value>()> latest_scan);

  // Replies "busy" since the service started (the engine's OSC queue was full).
  std::uint64_t busy_replies() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::vector<Endpoint> feedback_endpoints_;
};

}  // namespace velmora::serve
