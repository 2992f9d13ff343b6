#pragma once
// The OSC side: one UDP socket watched by the main loop (internal to src/serve).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "runtime.hpp"

namespace velmora::serve {

class OscService {
 public:
  OscService(Door& door, RequestLog& log, std::vector<Cidr> allowed);
  ~OscService();
  OscService(const OscService&) = delete;
  OscService& operator=(const OscService&) = delete;

  // Binds the socket and starts receiving; the address it listens on, or the failure.
  Outcome<std::string> listen(const Endpoint& endpoint);
  // Stops receiving. The socket stays open for replies of messages still running.
  void stop();

  // Replies "busy" since the service started (the engine's OSC queue was full).
  std::uint64_t busy_replies() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::serve
