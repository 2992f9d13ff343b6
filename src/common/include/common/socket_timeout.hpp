// SPDX-License-Identifier: MIT
#pragma once
// The receive and send time-outs of a socket (SO_RCVTIMEO, SO_SNDTIMEO), from a std::chrono
// duration. Zero means none.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace velmora {

inline timeval to_timeval(std::chrono::microseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  return timeval{static_cast<time_t>(seconds.count()),
                 static_cast<suseconds_t>((limit - seconds).count())};
}

// True when the time-out was set.
inline bool set_receive_timeout(int fd, std::chrono::microseconds limit) {
  const timeval value = to_timeval(limit);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

// Also limits a blocking connect, which then fails with EINPROGRESS when it runs out.
inline bool set_send_timeout(int fd, std::chrono::microseconds limit) {
  const timeval value = to_timeval(limit);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

}  // namespace velmora
