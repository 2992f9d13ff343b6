#include "transfer/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "protocol/address.hpp"
#include "transfer/tcp_stream.hpp"

namespace velmora::transfer {

namespace {

using Clock = std::chrono::steady_clock;

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

Outcome<OpenedFile> open_for_upload(const std::string& path) {
  // The system sees the path only up to a NUL byte: "a.mp4\0/b.mp4" would open a.mp4 and
  // announce it as b.mp4.
  if (path.find('\0') != std::string::npos)
    return fail("无法打开文件：" + system_error_text(EINVAL), FailureKind::invalid_argument);
  OpenedFile file;
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  // O_NONBLOCK changes nothing for the regular files that pass the check below.
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd.valid())
    return fail("无法打开文件：" + last_system_error_text(),
                errno == ENOENT ? FailureKind::not_found : FailureKind::io);
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0)
    return fail("无法读取文件大小：" + last_system_error_text(), FailureKind::io);
  // Linux opens a folder for reading without complaint; its "size" is no file content, and
  // every read of it fails, so it is refused here as the unreadable file it is.
  if (S_ISDIR(info.st_mode))
    return fail("无法打开文件：" + system_error_text(EISDIR), FailureKind::io);
  // FIFOs, sockets and devices have no size to announce and may never end.
  if (!S_ISREG(info.st_mode)) return fail("无法打开文件：not a regular file", FailureKind::io);
  file.size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// Reads up to `buffer.size()` bytes. A read error counts as the end of the file: what was sent
// stays sent and the device decides what to make of the missing rest.
std::size_t read_chunk(int fd, std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

// The exchange on an open connection: announce, wait for READY, stream, wait for SUCCESS.
Outcome<std::string> exchange(const UploadRequest& request, const std::string& name,
                              const OpenedFile& file, TcpStream& stream, UploadEvents& events) {
  const std::uint64_t size = file.size;

  // Two separate writes, name first; a failure here is reported as the bare system error.
  VELMORA_RETURN_IF_ERROR(stream.send_all(name_line(name)));
  VELMORA_RETURN_IF_ERROR(stream.send_all(size_line(size)));

  char reply[kReplyBufferSize];
  // A refused time limit only means waiting longer; the exchange still works.
  (void)stream.set_receive_timeout(kReadyTimeout);
  auto ready = stream.receive_once(reply);
  if (!ready) return fail("等待板子准备信号超时：" + ready.error(), FailureKind::unreachable);
  VELMORA_RETURN_IF_ERROR(judge_ready_reply({reply, *ready}));

  Clock::time_point last_event = Clock::now();
  (void)stream.set_receive_timeout(std::chrono::microseconds{0});
  // The data phase has no overall limit, but a device that accepts nothing at all for the stall
  // limit ends it: its send fails with the time-out's text. A refused limit means waiting as
  // before.
  (void)stream.set_stall_limit(request.stall_limit);

  // One buffer for the whole file, on the heap: 64 KiB is too much for a worker's stack.
  const auto buffer = std::make_unique<char[]>(kChunkSize);
  std::uint64_t sent = 0;
  while (true) {
    const std::size_t want = next_read_size(sent, size);
    if (want == 0) break;
    const std::size_t got = read_chunk(file.fd.get(), {buffer.get(), want});
    if (got == 0) break;
    if (auto written = stream.send_all({buffer.get(), got}); !written)
      return fail("传输中断：" + written.error(), written.kind());
    sent += got;
    if (progress_due(Clock::now() - last_event, sent, size)) {
      events.progress(sending_progress(name, sent, size));
      last_event = Clock::now();
    }
  }
  events.progress(draining_progress(size));

  (void)stream.set_receive_timeout(kConfirmTimeout);
  auto confirmed = stream.receive_once(reply);
  if (!confirmed)
    return fail("等待板子落盘确认超时或中断：" + confirmed.error(), FailureKind::device_refused);
  if (*confirmed == 0) return fail("板子未返回确认信息即断开连接", FailureKind::device_refused);
  return judge_final_reply({reply, *confirmed});
}

}  // namespace

Outcome<std::string> upload_file(const UploadRequest& request, UploadEvents& events,
                                 std::stop_token stop) {
  // Host names are looked up, but a mistyped address must not become a query on the network.
  const std::string address = protocol::device_address_text(request.ip, request.port);
  if (protocol::looks_like_ipv4(request.ip) && !protocol::parse_socket_address(address))
    return fail("IP 格式错误：" + request.ip, FailureKind::invalid_argument);
  VELMORA_ASSIGN_OR_RETURN(auto name, upload_file_name(request.file_path));
  VELMORA_ASSIGN_OR_RETURN(auto file, open_for_upload(request.file_path));

  if (stop.stop_requested())
    return fail(std::string(upload_cancelled_text), FailureKind::cancelled);
  auto connected = TcpStream::connect(address);
  if (!connected) {
    Failure failure = std::move(connected).failure();  // its kind and errno stay
    failure.message = "无法连接目标设备：" + failure.message;
    return failure;
  }
  TcpStream& stream = *connected;
  auto outcome = [&] {
    // Destroyed before the stream: a shutdown never reaches a closed (or reused) descriptor.
    std::stop_callback abandon(stop, [&stream] { stream.shut_down(); });
    return exchange(request, name, file, stream, events);
  }();
  if (stop.stop_requested())
    return fail(std::string(upload_cancelled_text), FailureKind::cancelled);
  return outcome;
}

}  // namespace velmora::transfer
