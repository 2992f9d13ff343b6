// SPDX-License-Identifier: MIT
#pragma once
// The upload's one TCP connection: connecting the way the device address is given, complete
// writes that never raise SIGPIPE, and single receives under a time limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "common/outcome.hpp"
#include "common/unique_fd.hpp"
#include "protocol/address.hpp"

namespace velmora::transfer {

// A literal socket address such as "10.0.0.7:8889" or "[fe80::1%2]:8889" (the protocol's parser,
// with the numeric zone a link-local device needs).
using protocol::SocketAddress;
inline std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  return protocol::parse_socket_address(text, protocol::Zone::numeric);
}

class TcpStream {
 public:
  // "{host}:{port}": a literal socket address is used directly; otherwise the part before the
  // last colon is resolved and every address tried in turn. No time limit beyond the system's
  // own. The failure text is the last attempt's system error text, the resolver's message, or
  // "could not resolve to any addresses".
  static Outcome<TcpStream> connect(std::string_view address_text);

  // Writes every byte, retrying short writes. The failure is the system error text; under a
  // stall limit a stalled device gives the time-out's text (error 11).
  Status send_all(std::string_view bytes);
  // One receive; 0 means the peer closed. The failure is the system error text (error 11 when
  // the receive time limit ran out).
  Outcome<std::size_t> receive_once(std::span<char> buffer);
  // Zero removes the limit. Returns false when the system refused it.
  bool set_receive_timeout(std::chrono::microseconds limit);
  // From now on send_all fails once the peer has taken nothing at all for `limit` (checked at
  // least every tenth of it, at most every second); a peer that keeps taking bytes, however
  // slowly, is waited for. Zero removes the limit. Returns false when the system refused it.
  bool set_stall_limit(std::chrono::microseconds limit);
  // Ends both directions at once; a send or receive blocked on another thread returns. Used to
  // abandon an upload, never to finish one.
  void shut_down();

 private:
  using Clock = std::chrono::steady_clock;
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
  // Bytes written but not yet acknowledged by the peer; nothing when the system cannot say.
  std::optional<int> unacknowledged_bytes() const;
  // After one send under a stall limit: notes progress, or tells that the limit has run out.
  bool stalled(std::size_t copied);

  UniqueFd fd_;
  std::chrono::microseconds stall_limit_{0};
  Clock::time_point last_progress_{};
  std::optional<int> unacknowledged_at_last_wait_;
};

}  // namespace velmora::transfer
