#pragma once
// The receive time-out of a socket (SO_RCVTIMEO), from a std::chrono duration. Zero means none.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace velmora {

// True when the time-out was set.
inline bool set_receive_timeout(int fd, std::chrono::microseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timeval value{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((limit - seconds).count())};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

}  // namespace velmora
