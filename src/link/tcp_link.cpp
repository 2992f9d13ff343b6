#include "link/tcp_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/socket_timeout.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "link/address.hpp"

namespace velmora::link {

namespace {

using Clock = std::chrono::steady_clock;

Outcome<SocketAddress> device_address(std::string_view ip, std::uint16_t port) {
  auto address = parse_socket_address(device_address_text(ip, port));
  if (!address) return fail("IP 格式错误", FailureKind::invalid_argument);
  return *address;
}

// A failed system call: its text (the system's own unless given) and its errno.
Failure system_failure(std::string text, int error) {
  Failure failure = fail(std::move(text));
  failure.system_error = error;
  return failure;
}
Failure system_failure(int error) {
  return system_failure(system_error_text(error), error);
}

// Waits for a connect that a signal interrupted (it goes on in the background) until `deadline`,
// and tells how it ended.
Status finish_interrupted_connect(const UniqueFd& fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return system_failure("connection timed out", ETIMEDOUT);
    pollfd waiting{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return system_failure(errno);
    if (ready > 0) break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return system_failure(errno);
  if (error != 0) return system_failure(error);
  return ok_status();
}

// Connects a blocking socket within `limit`, given to the kernel as the socket's send time-out:
// a blocking connect honours it and gives up with EINPROGRESS. One setsockopt instead of a
// non-blocking connect, a poll, SO_ERROR and two fcntl calls to make the socket blocking again.
// Every failure reads "连接超时：{}": the system's text, or "connection timed out" when the
// limit expires. It carries the errno (ETIMEDOUT for the limit), so that a front end can name
// the device in a text of its own.
Outcome<UniqueFd> connect_within(const SocketAddress& address, std::chrono::milliseconds limit) {
  auto failed = [](Failure cause) {
    cause.message = "连接超时：" + cause.message;
    cause.kind = FailureKind::unreachable;
    return cause;
  };
  // A zero time-out would mean none at all to the kernel; the shortest it keeps is 1 ms.
  limit = std::max(limit, std::chrono::milliseconds{1});
  const auto deadline = Clock::now() + limit;
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(system_failure(errno));
  if (!set_send_timeout(fd.get(), limit)) return failed(system_failure(errno));
  if (::connect(fd.get(), address.get(), address.length) == 0) return fd;
  if (errno == EINPROGRESS) return failed(system_failure("connection timed out", ETIMEDOUT));
  if (errno != EINTR) return failed(system_failure(errno));
  if (auto finished = finish_interrupted_connect(fd, deadline); !finished)
    return failed(std::move(finished).failure());
  return fd;
}

// Writes the whole line. MSG_NOSIGNAL: a device that already closed gives EPIPE, not a signal
// that would end the program. MSG_DONTWAIT and a poll for room: a device that takes no byte for
// `stall` (it accepted the connection and never reads, and the line outgrew the socket buffers)
// ends the write instead of holding the caller for ever; every byte it takes restarts the wait.
Status write_line(const UniqueFd& fd, std::string_view text, std::chrono::milliseconds stall) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  auto last_progress = Clock::now();
  while (!rest.empty()) {
    ssize_t written = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail("发送失败：" + last_system_error_text(), FailureKind::unreachable);
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(last_progress + stall - Clock::now());
      if (left.count() <= 0)
        return fail("发送超时：" + system_error_text(EAGAIN), FailureKind::unreachable);
      pollfd room{fd.get(), POLLOUT, 0};
      if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return fail("发送失败：" + last_system_error_text(), FailureKind::unreachable);
      continue;
    }
    if (written == 0)
      return fail("发送失败：failed to write whole buffer", FailureKind::unreachable);
    rest.remove_prefix(static_cast<std::size_t>(written));
    last_progress = Clock::now();
  }
  return ok_status();
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

// Each receive waits at most `receive_timeout`, and the whole line must arrive within
// `reply_deadline`: a device dripping a byte every few seconds would otherwise hold the caller
// (the window's thread) until the line cap.
Outcome<std::string> read_reply_line(const UniqueFd& fd, const QueryOptions& options) {
  const auto deadline = Clock::now() + options.reply_deadline;
  auto past_deadline = [&] {
    return fail("读取回复失败：reply not complete within " + duration_text(options.reply_deadline),
                FailureKind::unreachable);
  };
  ReplyLine line(options.max_line_bytes);
  char buffer[8192];
  while (line.state() == ReplyLine::State::reading) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return past_deadline();
    const bool deadline_is_nearer = left < options.receive_timeout;
    // A failure to set it is ignored: the query still works against a device that answers.
    (void)set_receive_timeout(fd.get(), deadline_is_nearer ? left : options.receive_timeout);
    ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_is_nearer) return past_deadline();
      return fail("读取回复失败：" + last_system_error_text(), FailureKind::unreachable);
    }
    if (received == 0) break;  // the device closed: keep what came
    line.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
  }
  if (line.state() == ReplyLine::State::too_long)
    return fail(
        "读取回复失败：reply line longer than " + std::to_string(options.max_line_bytes) + " bytes",
        FailureKind::device_refused);
  if (!is_valid_utf8(line.bytes()))
    return fail("读取回复失败：stream did not contain valid UTF-8", FailureKind::device_refused);
  return std::string(trim_unicode_white_space(line.bytes()));
}

}  // namespace

Status send_command(std::string_view ip, std::string_view text, const CommandOptions& options) {
  VELMORA_ASSIGN_OR_RETURN(auto address, device_address(ip, options.port));
  VELMORA_ASSIGN_OR_RETURN(auto fd, connect_within(address, options.connect_timeout));
  return write_line(fd, text, options.write_stall);
}

Outcome<std::string> send_query(std::string_view ip, std::string_view text,
                                const QueryOptions& options) {
  VELMORA_ASSIGN_OR_RETURN(auto address, device_address(ip, options.port));
  VELMORA_ASSIGN_OR_RETURN(auto fd, connect_within(address, options.connect_timeout));
  VELMORA_RETURN_IF_ERROR(write_line(fd, text, options.write_stall));
  return read_reply_line(fd, options);
}

}  // namespace velmora::link
