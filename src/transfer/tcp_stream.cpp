#include "transfer/tcp_stream.hpp"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "common/socket_timeout.hpp"
#include "common/sys_error.hpp"

namespace velmora::transfer {

namespace {

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A connect that failed: the system's text, and its errno for a front end that names the device.
Failure connect_failure(int error) {
  Failure failure = fail(system_error_text(error), FailureKind::unreachable);
  failure.system_error = error;
  return failure;
}

// Opens a socket and connects it to one address; the failure is that attempt's error text.
Outcome<UniqueFd> connect_one(const sockaddr* address, socklen_t length) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return fail(last_system_error_text(), FailureKind::io);
  if (::connect(fd.get(), address, length) == 0) return fd;
  if (errno != EINTR) return connect_failure(errno);
  // An interrupted connect carries on by itself; wait for it to end and ask how it went.
  pollfd waiting{fd.get(), POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return fail(last_system_error_text(), FailureKind::io);
  }
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0)
    return fail(last_system_error_text(), FailureKind::io);
  if (error != 0) return connect_failure(error);
  return fd;
}

}  // namespace

Outcome<TcpStream> TcpStream::connect(std::string_view address_text) {
  if (auto literal = parse_socket_address(address_text)) {
    VELMORA_ASSIGN_OR_RETURN(
        auto fd,
        connect_one(reinterpret_cast<const sockaddr*>(&literal->storage), literal->length));
    return TcpStream(std::move(fd));
  }
  const std::size_t colon = address_text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("invalid socket address", FailureKind::invalid_argument);
  const std::string host(address_text.substr(0, colon));
  const std::string port(address_text.substr(colon + 1));
  if (!parse_decimal(port, 65535)) return fail("invalid port value", FailureKind::invalid_argument);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(last_system_error_text(), FailureKind::unreachable);
    return fail(std::string("failed to lookup address information: ") + gai_strerror(rc),
                FailureKind::unreachable);
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::optional<Failure> last_failure;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    auto fd = connect_one(entry->ai_addr, entry->ai_addrlen);
    if (fd) return TcpStream(std::move(fd).value());
    last_failure = fd.failure();
  }
  if (last_failure) return *last_failure;
  return fail("could not resolve to any addresses", FailureKind::unreachable);
}

Status TcpStream::send_all(std::string_view bytes) {
  const bool watched = stall_limit_.count() > 0;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a device that went away surfaces as EPIPE, not as a signal to the process.
    // Under a stall limit the send returns at the latest after one check interval (the send
    // time-out), with what it could copy or with EAGAIN.
    const ssize_t written = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      const int error = errno;
      const bool interval_passed = watched && (error == EAGAIN || error == EWOULDBLOCK);
      if (error != EINTR && !interval_passed)
        return fail(system_error_text(error), FailureKind::unreachable);
    }
    if (watched && stalled(written > 0 ? static_cast<std::size_t>(written) : 0))
      return fail(system_error_text(EAGAIN), FailureKind::unreachable);
    if (written < 0) continue;
    if (written == 0) return fail("failed to write whole buffer", FailureKind::unreachable);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

// Progress is room for new bytes (which only the peer's acknowledgements free) or, between two
// sends that found no room, fewer bytes waiting for acknowledgement. The send returns after
// every check interval even when less than the third of the buffer is free that the kernel
// waits for before waking a sender, so a device taking bytes slowly shows progress every
// interval instead of looking stalled for the whole wait. Bytes copied at once cost no more
// than a clock reading.
bool TcpStream::stalled(std::size_t copied) {
  const Clock::time_point now = Clock::now();
  if (copied > 0) {
    last_progress_ = now;
    unacknowledged_at_last_wait_.reset();
    return false;
  }
  const std::optional<int> unacknowledged = unacknowledged_bytes();
  const bool acknowledged = unacknowledged && unacknowledged_at_last_wait_ &&
                            *unacknowledged < *unacknowledged_at_last_wait_;
  unacknowledged_at_last_wait_ = unacknowledged;
  if (acknowledged) {
    last_progress_ = now;
    return false;
  }
  return now - last_progress_ >= stall_limit_;
}

Outcome<std::size_t> TcpStream::receive_once(std::span<char> buffer) {
  while (true) {
    const ssize_t received = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno == EINTR) continue;
    return fail(last_system_error_text(), FailureKind::unreachable);
  }
}

void TcpStream::shut_down() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool TcpStream::set_receive_timeout(std::chrono::microseconds limit) {
  return velmora::set_receive_timeout(fd_.get(), limit);
}

bool TcpStream::set_stall_limit(std::chrono::microseconds limit) {
  using std::chrono::microseconds;
  const microseconds interval =
      limit.count() > 0 ? std::clamp(limit / 10, microseconds{10000}, microseconds{1000000})
                        : microseconds{0};
  if (!velmora::set_send_timeout(fd_.get(), interval)) return false;
  stall_limit_ = limit;
  last_progress_ = Clock::now();
  return true;
}

std::optional<int> TcpStream::unacknowledged_bytes() const {
  int bytes = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &bytes) != 0) return std::nullopt;
  return bytes;
}

}  // namespace velmora::transfer
