/*
 * Runs the simulated device's sockets: one poll loop takes datagrams and accepts connections, and
 * each accepted connection gets its own worker thread. Server::start binds everything before run
 * enters the loop, so the ready line already carries the real ports. Command and upload workers
 * read header lines through LineReader, consult the device state or the storage folder, log the
 * outcome, and shape replies by the fault options. The device state is shared between the loop and
 * the workers, so it is touched only under state_mutex_. Shutdown must signal the Stopper before
 * joining the Workers, because a sleeping worker notices nothing else.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/sys_error.hpp"
#include "protocol/address.hpp"
#include "text.hpp"

namespace velmora::devsim {
namespace {

// The three line limits bound how much may pile up in LineReader while no line feed has been seen.
constexpr std::size_t kMaxCommandLine = 1 << 20;
constexpr std::size_t kMaxNameLine = 4096;
constexpr std::size_t kMaxSizeLine = 64;
// Becomes SO_RCVTIMEO on accepted connections: a recv that gets nothing for this long fails, and
// the worker treats that like any other read error.
constexpr int kIdleSeconds = 30;

bool is_loopback(in_addr address) {
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::string address_text(in_addr address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

std::string endpoint_text(const sockaddr_in& endpoint) {
  return protocol::device_address_text(address_text(endpoint.sin_addr), ntohs(endpoint.sin_port));
}

// Repeats because send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer show up
// as a failed send, not as a SIGPIPE that would end the whole process. Empty input succeeds
// without a system call.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads line-feed-terminated lines from a connection and keeps what came after the last one,
// which for an upload is the start of the file data.
class LineReader {
 public:
  // Only line and partial fill the caller's string. A partial is text that the peer's close cut
  // off before its line feed; eof means the close came with nothing left in the buffer.
  enum class Result { line, partial, eof, too_long, error };

  // The descriptor is borrowed: the Workers entry owns it and closes it after the work returns.
  explicit LineReader(int fd) : fd_(fd) {}

  // Searches the buffer before receiving, so lines that arrived together come out one per call. If
  // a single recv delivers "a.bin\n12\nXYZ", two calls return "a.bin" and "12" without touching
  // the socket again, and "XYZ" waits for take_buffer.
  Result read_line(std::string& out, std::size_t max) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Result::line;
      }
      // Checked before each receive, so the buffer can pass the limit by at most one chunk before
      // reading stops. With a limit of 64, 65 bytes without a line feed give too_long.
      if (buffer_.size() > max) return Result::too_long;
      std::array<char, 8192> chunk{};
      const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // The text is taken right away, while errno still belongs to recv. An expired idle limit
        // also ends up here.
        error_ = last_system_error_text();
        return Result::error;
      }
      if (got == 0) {
        if (buffer_.empty()) return Result::eof;
        // Emptying the buffer makes the next call report eof instead of returning the same text
        // twice.
        out = std::exchange(buffer_, {});
        return Result::partial;
      }
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

  // Must be called before anyone receives from the descriptor directly; otherwise bytes already
  // read along with the last line would be missing from the data.
  std::string take_buffer() { return std::exchange(buffer_, {}); }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  std::string error_;
};

// A failed socket call yields an invalid UniqueFd, which callers must test before use.
// SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
UniqueFd make_socket(int type) {
  return UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
}

// Binds `fd` to address:port and returns the port actually bound.
Outcome<std::uint16_t> bind_to(int fd, in_addr address, std::uint16_t port, std::string_view what) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = address;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, because building the message below may change errno.
    const int error_number = errno;
    return Failure{.message = "cannot bind " + std::string(what) + " to " +
                              protocol::device_address_text(address_text(address), port) + ": " +
                              system_error_text(error_number),
                   .system_error = error_number};
  }
  // Reads the address back because port 0 lets the kernel choose; the caller needs the number it
  // chose.
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

}  // namespace

// ---------------------------------------------------------------- Stopper, Workers

bool Stopper::sleep_ms(int ms) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value and tests it before waiting, so a call made after stop
  // returns false at once and a spurious wake-up does not cut the sleep short.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

void Stopper::stop() {
  {
    // The flag changes under the mutex so that a sleeper cannot test it, miss the notification and
    // then wait out its full time.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool Stopper::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Hands the connection to a new thread, which closes it when the work is done. The work receives a
// borrowed descriptor and must not close it.
void Workers::spawn(UniqueFd connection, std::function<void(int)> work) {
  // Comes before the lock below, since reap takes the same non-recursive mutex.
  reap();
  auto entry = std::make_unique<Entry>();
  entry->fd = std::move(connection);
  Entry* raw = entry.get();
  // Held until the entry is in the list. A worker that finishes immediately has to wait for this
  // lock before marking itself done, so it cannot be done before it is listed.
  std::lock_guard lock(mutex_);
  try {
    raw->thread = std::thread([this, raw, work = std::move(work)] {
      work(raw->fd.get());
      // Closed under the lock, so stop_all never shuts down a descriptor number reused since.
      std::lock_guard done_lock(mutex_);
      raw->fd.reset();
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return;  // no thread to spare: the connection is closed unanswered
  }
  entries_.push_back(std::move(entry));
}

// Moves finished entries out under the lock and joins them after releasing it. Their threads set
// done as their last step under that lock, so these joins are short and do not hold up other
// workers.
void Workers::reap() {
  std::list<std::unique_ptr<Entry>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken before the splice, which moves the node into the other list; advancing the iterator
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), entries_, it);
      it = next;
    }
  }
  for (auto& entry : finished) entry->thread.join();
}

// Can be called repeatedly, since the list is left empty; run, the Server destructor and the
// Workers destructor all rely on that.
void Workers::stop_all() {
  std::list<std::unique_ptr<Entry>> running;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      // Wakes a worker blocked in recv or send without closing the descriptor under it. Entries
      // that have finished, or that never had a connection, hold no valid descriptor and are
      // skipped.
      if (entry->fd.valid()) ::shutdown(entry->fd.get(), SHUT_RDWR);
    }
    running.swap(entries_);
  }
  // Joined without the lock: every worker needs mutex_ to finish, so joining while holding it
  // would deadlock.
  for (auto& entry : running) entry->thread.join();
}

// ---------------------------------------------------------------- start-up

Server::Server(Options options, Storage storage, EventLog log)
    : options_(std::move(options)),
      storage_(std::move(storage)),
      log_(std::move(log)),
      state_(options_.initial) {}

// Member destruction alone would join the workers without waking the sleeping ones, so the stop
// has to come first. Joining here also guarantees that no worker still uses the sockets, state or
// log when those are destroyed.
Server::~Server() {
  stopper_.stop();
  workers_.stop_all();
}

// Returns at the first failure; the half-built server is then destroyed and closes whatever it had
// opened. On success the sockets are already bound and listening, so clients can connect before
// run is called.
Outcome<std::unique_ptr<Server>> Server::start(Options options, Storage storage, EventLog log) {
  std::unique_ptr<Server> server(
      new Server(std::move(options), std::move(storage), std::move(log)));
  Server& s = *server;
  ::inet_pton(AF_INET, s.options_.address.c_str(), &s.own_address_);
  s.specific_address_ = s.own_address_.s_addr != htonl(INADDR_ANY);
  const int one = 1;

  // Each device has its own UDP socket on 0.0.0.0 with SO_REUSEADDR so that every device in a
  // namespace gets its copy of a broadcast; with a specific address a second socket on that
  // address takes the unicast datagrams meant for this device alone.
  std::uint16_t udp_port = s.options_.udp_port;
  if (s.specific_address_) {
    s.udp_own_ = make_socket(SOCK_DGRAM);
    if (!s.udp_own_.valid()) return fail("socket: " + last_system_error_text());
    ::setsockopt(s.udp_own_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port actually bound replaces the requested one, so that with port 0 the wildcard socket
    // below joins the same port instead of getting another.
    VELMORA_ASSIGN_OR_RETURN(udp_port, bind_to(s.udp_own_.get(), s.own_address_, udp_port, "UDP"));
  }
  s.udp_wildcard_ = make_socket(SOCK_DGRAM);
  if (!s.udp_wildcard_.valid()) return fail("socket: " + last_system_error_text());
  ::setsockopt(s.udp_wildcard_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s.udp_wildcard_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  VELMORA_ASSIGN_OR_RETURN(s.udp_port_, bind_to(s.udp_wildcard_.get(), any, udp_port, "UDP"));

  // Opens one listener on the device's address and stores the port really bound in `actual`.
  const auto listen_on = [&](UniqueFd& fd, std::uint16_t port, std::string_view what,
                             std::uint16_t& actual, int backlog = 512) -> Status {
    fd = make_socket(SOCK_STREAM);
    if (!fd.valid()) return fail("socket: " + last_system_error_text());
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    VELMORA_ASSIGN_OR_RETURN(actual, bind_to(fd.get(), s.own_address_, port, what));
    if (::listen(fd.get(), backlog) != 0) return fail("listen: " + last_system_error_text());
    return ok_status();
  };
  VELMORA_RETURN_IF_ERROR(listen_on(s.tcp_listener_, s.options_.tcp_port, "TCP", s.tcp_port_,
                                    s.options_.no_accept ? 1 : 512));
  VELMORA_RETURN_IF_ERROR(
      listen_on(s.upload_listener_, s.options_.upload_port, "the upload port", s.upload_port_));
  return server;
}

// Reports the bound ports, not the requested ones, so whoever asked for port 0 can learn where to
// connect.
std::string Server::ready_line() const {
  return "ready address=" + options_.address + " udp=" + std::to_string(udp_port_) +
         " tcp=" + std::to_string(tcp_port_) + " upload=" + std::to_string(upload_port_) +
         " storage=" + storage_.path();
}

json::Object Server::event(std::string_view kind, std::string_view proto, std::uint16_t port,
                           const std::string& peer) const {
  return json::Object{{"event", kind}, {"proto", proto}, {"port", int{port}}, {"peer", peer}};
}

// ---------------------------------------------------------------- main loop

void Server::run(int signal_fd) {
  for (;;) {
    // Rebuilt each round with revents at zero. poll ignores a negative descriptor, so the -1 for
    // no_accept keeps the later indexes fixed; the optional own-address socket goes last for the
    // same reason.
    std::vector<pollfd> fds{{signal_fd, POLLIN, 0},
                            {udp_wildcard_.get(), POLLIN, 0},
                            {options_.no_accept ? -1 : tcp_listener_.get(), POLLIN, 0},
                            {upload_listener_.get(), POLLIN, 0}};
    if (udp_own_.valid()) fds.push_back({udp_own_.get(), POLLIN, 0});
    // The one-second limit lets reap run even when there is no traffic.
    const int ready = ::poll(fds.data(), fds.size(), 1000);
    // An interrupted poll is not an error: revents are all zero, so the round falls through to
    // reap and starts again.
    if (ready < 0 && errno != EINTR) break;
    // Anything reported on the signal descriptor ends the loop, before new work from the same
    // round is taken on.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) on_datagram(udp_wildcard_.get(), true);
    if ((fds[2].revents & POLLIN) && !options_.no_accept) accept_on(tcp_listener_.get(), false);
    if (fds[3].revents & POLLIN) accept_on(upload_listener_.get(), true);
    if (fds.size() > 4 && (fds[4].revents & POLLIN)) on_datagram(udp_own_.get(), false);
    workers_.reap();
  }
  stopper_.stop();
  workers_.stop_all();
}

void Server::accept_on(int listener, bool upload) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  UniqueFd connection(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  // A failed accept only loses this one connection; the loop goes on serving.
  if (!connection.valid()) return;
  const std::string peer_text = endpoint_text(peer);
  // A refused peer gets no bytes: the connection closes as this function returns, and only the log
  // records it.
  if (!options_.allow_remote && !is_loopback(peer.sin_addr)) {
    auto refused = event("connection", "tcp", upload ? upload_port_ : tcp_port_, peer_text);
    refused["result"] = "refused";
    refused["detail"] = "peer outside 127.0.0.0/8 without --allow-remote";
    log_.write(std::move(refused));
    return;
  }
  sockaddr_in local{};
  // accept4 overwrote the length, so it is set again before the next call uses it as input.
  length = sizeof local;
  ::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&local), &length);
  const timeval idle{kIdleSeconds, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  const std::string local_ip = address_text(local.sin_addr);
  if (upload) {
    // The peer text is captured by value because the thread outlives this call.
    workers_.spawn(std::move(connection),
                   [this, peer_text](int fd) { serve_upload(fd, peer_text); });
  } else {
    workers_.spawn(std::move(connection),
                   [this, peer_text, local_ip](int fd) { serve_command(fd, peer_text, local_ip); });
  }
}

// ---------------------------------------------------------------- UDP

void Server::on_datagram(int fd, bool wildcard) {
  // Larger than the biggest possible IPv4 UDP payload, so a datagram is never cut.
  std::array<char, 65536> buffer{};
  sockaddr_in peer{};
  std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // Readiness from poll is no promise: the kernel may still drop the datagram, for instance over a
  // bad checksum. Without MSG_DONTWAIT the whole loop could then block here.
  const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (got < 0) return;

  if (wildcard && specific_address_) {
    // Every device shares 0.0.0.0:port; take only broadcasts and what was sent to this address.
    in_addr destination{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi_addr;
      }
    }
    const std::uint32_t to = ntohl(destination.s_addr);
    const bool broadcast = to == INADDR_BROADCAST || (to & 0x00FFFFFFu) == 0x00FFFFFFu;
    if (!broadcast && destination.s_addr != own_address_.s_addr) return;
  }

  const std::string_view payload(buffer.data(), static_cast<std::size_t>(got));
  auto logged = event("datagram", "udp", udp_port_, endpoint_text(peer));
  EventLog::put_bytes(logged, "line", payload);
  if (!options_.allow_remote && !is_loopback(peer.sin_addr)) {
    logged["result"] = "refused";
    logged["detail"] = "peer outside 127.0.0.0/8 without --allow-remote";
    log_.write(std::move(logged));
    return;
  }
  DatagramHandling handling;
  std::string reply;
  {
    // One lock spans both calls, so the reply reflects this datagram's effect with no command
    // slipping in between. Logging and sending happen outside it.
    std::lock_guard lock(state_mutex_);
    handling = handle_datagram(state_, payload);
    reply = discovery_reply(state_);
  }
  logged["result"] = datagram_kind_name(handling.kind);
  logged["detail"] = handling.detail;
  if (handling.kind == DatagramKind::probe && options_.discovery.no_reply)
    logged["detail"] = "probe; reply withheld";
  log_.write(std::move(logged));
  if (handling.kind != DatagramKind::probe || options_.discovery.no_reply) return;

  std::vector<std::string> payloads = options_.discovery.payloads.empty()
                                          ? std::vector<std::string>{reply}
                                          : options_.discovery.payloads;
  // Without a delay the loop thread sends directly; a delayed reply gets a worker so that waiting
  // does not stall other traffic.
  if (options_.discovery.delay_ms == 0) {
    send_datagrams(fd, wildcard, peer, payloads);
  } else {
    // The entry gets no descriptor of its own, because fd is one of the server's UDP sockets and
    // must not be closed afterwards. Those sockets outlive the worker, which is joined before they
    // are destroyed.
    workers_.spawn(UniqueFd(), [this, fd, wildcard, peer, payloads = std::move(payloads)](int) {
      if (stopper_.sleep_ms(options_.discovery.delay_ms))
        send_datagrams(fd, wildcard, peer, payloads);
    });
  }
}

void Server::send_datagrams(int fd, bool wildcard, const sockaddr_in& peer,
                            const std::vector<std::string>& payloads) {
  // Repeats the whole sequence, not each datagram: two copies of payloads A and B go out as A, B,
  // A, B. A count of zero sends nothing.
  for (int copy = 0; copy < options_.discovery.copies; ++copy) {
    for (const std::string& payload : payloads) {
      iovec io{const_cast<char*>(payload.data()), payload.size()};
      msghdr message{};
      message.msg_name = const_cast<sockaddr_in*>(&peer);
      message.msg_namelen = sizeof peer;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      // A reply from the shared 0.0.0.0 socket would leave from the interface's first address
      // (127.0.0.1 on loopback), making every device look alike; IP_PKTINFO sets our own.
      std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
      if (wildcard && specific_address_) {
        message.msg_control = control.data();
        // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too
        // small for a header.
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // When sending, ipi_spec_dst is the source address. The interface index stays zero,
        // leaving the choice of interface to routing.
        info.ipi_spec_dst = own_address_;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
      }
      ::sendmsg(fd, &message, MSG_NOSIGNAL);
    }
  }
}

// ---------------------------------------------------------------- TCP commands

void Server::serve_command(int fd, const std::string& peer, const std::string& local_ip) {
  // Runs on a worker thread. The first line is the command; handle_command decides on it, any
  // storage work follows, then the event is logged, and only a query is answered.
  LineReader reader(fd);
  std::string line;
  auto logged = event("command", "tcp", tcp_port_, peer);
  const LineReader::Result first = reader.read_line(line, kMaxCommandLine);
  // A partial line is not among the failures: a command whose sender closed without a line feed is
  // still carried out, with eol logged as false.
  if (first == LineReader::Result::eof || first == LineReader::Result::error ||
      first == LineReader::Result::too_long) {
    logged["result"] = "no line";
    logged["detail"] = first == LineReader::Result::eof     ? "closed before sending a line"
                       : first == LineReader::Result::error ? reader.error()
                                                            : "line longer than 1 MiB";
    log_.write(std::move(logged));
    return;
  }
  EventLog::put_bytes(logged, "line", line);
  if (first == LineReader::Result::partial) logged["eol"] = false;

  Handling handling;
  {
    // Covers only the state change. The folder work below runs without the lock, so a slow disk
    // does not hold up discovery or other commands.
    std::lock_guard lock(state_mutex_);
    handling = handle_command(state_, line);
  }
  if (handling.action == Action::list_files) {
    auto files = storage_.list();
    // If listing fails, the peer gets an empty file list and the error goes only into the log
    // detail.
    handling.reply = file_list_json(files ? *files : std::vector<StoredFile>{}, local_ip);
    if (!files) handling.detail = "cannot list the storage folder: " + files.error();
  } else if (handling.action == Action::delete_file) {
    if (Status removed = storage_.remove(handling.name); removed) {
      handling.detail = "deleted " + handling.name;
    } else {
      // The verdict is corrected before the event is written, so the log shows what really
      // happened to the file.
      handling.verdict = Verdict::refused;
      handling.detail = "cannot delete " + handling.name + ": " + removed.error();
    }
  }
  logged["result"] = verdict_name(handling.verdict);
  logged["detail"] = handling.detail;
  if (!handling.cmd.empty()) logged["cmd"] = handling.cmd;
  log_.write(std::move(logged));

  if (handling.verdict == Verdict::query) {
    answer_query(fd, handling);
    return;
  }
  // The console writes one line and closes. Anything after the first line (a command text with
  // a line feed inside, say) is logged so tests can see it, and otherwise ignored.
  for (;;) {
    const LineReader::Result more = reader.read_line(line, kMaxCommandLine);
    // Stops on close, read error, idle timeout or an overlong line; shutdown ends it too, by
    // making recv return.
    if (more != LineReader::Result::line && more != LineReader::Result::partial) return;
    auto extra = event("command", "tcp", tcp_port_, peer);
    EventLog::put_bytes(extra, "line", line);
    if (more == LineReader::Result::partial) extra["eol"] = false;
    extra["result"] = "extra";
    extra["detail"] = "after the first line of the connection; ignored";
    log_.write(std::move(extra));
  }
}

void Server::answer_query(int fd, const Handling& handling) {
  // The query faults apply to file lists only; other queries are answered plainly and at once.
  if (handling.action != Action::list_files) {
    send_all(fd, handling.reply + "\n");
    return;
  }
  const QueryFaults& faults = options_.query;
  // A scripted reply goes out exactly as given, while the generated one gets its line feed here.
  const std::string text = faults.reply ? *faults.reply : handling.reply + "\n";
  if (faults.delay_ms > 0 && !stopper_.sleep_ms(faults.delay_ms)) return;
  switch (faults.mode) {
    case QueryMode::normal:
      if (faults.drip_ms > 0) {
        drip(fd, text, faults.drip_ms);
        return;
      }
      send_all(fd, text);
      return;
    case QueryMode::no_newline:
      send_all(fd, faults.reply ? text : handling.reply);
      return;
    case QueryMode::extra_lines:
      send_all(fd, text + "{\"extra\":1}\n{\"extra\":2}\n");
      return;
    case QueryMode::endless: {
      const std::string start = faults.reply ? text : handling.reply;
      if (!send_all(fd, start)) return;
      const std::string filler(8192, 'x');
      // Runs until the peer closes or the device stops. A peer that stops reading blocks the send,
      // and the shutdown in stop_all releases it.
      while (!stopper_.stopped() && send_all(fd, filler)) {
      }
      return;
    }
    case QueryMode::none:
      hold_until_peer_closes(fd);
      return;
    case QueryMode::close:
      // Nothing is sent; the worker closes the connection once this returns.
      return;
  }
}

// A device on a bad link or with a busy CPU: every byte on its own, `gap_ms` apart.
void Server::drip(int fd, std::string_view text, int gap_ms) {
  for (char byte : text) {
    // The pause precedes every byte, the first included, so 100 bytes at 20 ms take about two
    // seconds.
    if (!stopper_.sleep_ms(gap_ms)) return;
    if (!send_all(fd, std::string_view(&byte, 1))) return;
  }
}

void Server::hold_until_peer_closes(int fd) {
  // Only POLLRDHUP is asked for: unread data must not wake the loop, only the peer's close.
  while (!stopper_.stopped()) {
    pollfd watched{fd, POLLRDHUP, 0};
    // The 200 ms limit lets the loop notice a stop. Hang-ups and errors are reported by poll even
    // though not requested, so they end the wait as well.
    const int ready = ::poll(&watched, 1, 200);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && watched.revents != 0) return;
  }
}

// ---------------------------------------------------------------- uploads

void Server::serve_upload(int fd, const std::string& peer) {
  // The exchange runs in a fixed order: name line, size line, ready reply, data, commit, final
  // reply. Faults cut in between these steps, and a return before commit leaves the upload
  // uncommitted.
  const UploadFaults& faults = options_.upload;
  auto logged = event("upload", "tcp", upload_port_, peer);
  const auto finish = [&](std::string_view result, const std::string& detail) {
    logged["result"] = result;
    logged["detail"] = detail;
    log_.write(logged);
  };
  // The default case covers both eof and partial: unlike a command, a header line without its line
  // feed is rejected.
  const auto describe = [&](LineReader::Result result, const LineReader& reader,
                            std::string_view what) {
    switch (result) {
      case LineReader::Result::too_long:
        return std::string(what) + " too long";
      case LineReader::Result::error:
        return "error reading the " + std::string(what) + ": " + reader.error();
      default:
        return "closed before the end of the " + std::string(what);
    }
  };

  LineReader reader(fd);
  std::string name;
  auto result = reader.read_line(name, kMaxNameLine);
  if (result != LineReader::Result::line)
    return finish("broken", describe(result, reader, "name line"));
  EventLog::put_bytes(logged, "name", name);
  if (faults.close_at == UploadFaults::CloseAt::name)
    return finish("fault", "closed after the name line");

  std::string size_text;
  result = reader.read_line(size_text, kMaxSizeLine);
  if (result != LineReader::Result::line)
    return finish("broken", describe(result, reader, "size line"));
  EventLog::put_bytes(logged, "size_line", size_text);

  // Used for problems the peer should hear about: it sends an ERROR line in place of the expected
  // reply, then logs the reason.
  const auto refuse = [&](const std::string& reason) {
    send_all(fd, "ERROR: " + reason + "\n");
    finish("refused", reason);
  };
  // Both header lines have been read by now, and the name must pass this check before storage sees
  // it.
  if (Status plain = check_plain_name(name); !plain)
    return refuse("unsafe file name: " + plain.error());
  auto size = parse_size_line(size_text, options_.max_upload_size);
  if (!size) return refuse("bad size: " + size.error());
  logged["size"] = *size;
  auto begun = storage_.begin_upload(name);
  if (!begun) return refuse("cannot store the file: " + begun.error());
  // Optional so that the faults that hold the connection open can drop the upload first instead of
  // keeping it for as long as the peer stays.
  std::optional<PendingUpload> pending(std::move(*begun));

  if (faults.delay_ready_ms > 0 && !stopper_.sleep_ms(faults.delay_ready_ms))
    return finish("broken", "stopped");
  if (faults.no_ready_reply) {
    pending.reset();  // no data will be read, so nothing is kept
    finish("fault", "ready reply withheld; holding the connection");
    return hold_until_peer_closes(fd);
  }
  if (!send_all(fd, faults.ready_reply)) return finish("broken", "cannot send the ready reply");
  if (faults.close_at == UploadFaults::CloseAt::ready)
    return finish("fault", "closed after the ready reply");

  // A data fault stops the transfer after this many bytes; otherwise everything is read.
  std::uint64_t fault_limit = *size;
  if (faults.close_at == UploadFaults::CloseAt::data)
    fault_limit = std::min(fault_limit, faults.close_after_bytes);
  // The smaller limit wins: for a size of 1000, closing after 600 and stalling after 400, reading
  // stops at 400.
  if (faults.stall_after) fault_limit = std::min(fault_limit, *faults.stall_after);

  std::uint64_t received = 0;
  // Data that arrived together with the header lines; it has to be written before anything
  // received below.
  std::string early = reader.take_buffer();
  // Capped so that surplus bytes are not stored: with a size of 10 and 15 bytes buffered, 10 are
  // written and 5 are mentioned in the final log detail.
  const std::uint64_t early_used = std::min<std::uint64_t>(early.size(), fault_limit);
  if (Status written = pending->write({early.data(), static_cast<std::size_t>(early_used)});
      !written) {
    return refuse("cannot write the file: " + written.error());
  }
  received = early_used;
  const bool paced = faults.pace_bytes > 0;
  if (paced) {
    // Small, so that the console's sends wait for this device's reads, not for a big buffer.
    const int receive_buffer = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Large reads: one receive and one write per megabyte instead of per 64 KiB keep the
  // simulator's storing ahead of the console's sending (about 15 % less time and CPU per GiB on
  // tmpfs). Claiming the file's space ahead with fallocate was tried and made it slower: tmpfs
  // then clears every page before the write copies into it.
  constexpr std::size_t kReceiveBatch = 1 << 20;
  std::vector<char> buffer(paced ? faults.pace_bytes : kReceiveBatch);
  while (received < fault_limit) {
    // received exceeds early_used only once a receive has succeeded, so the first read happens
    // without a pause.
    if (paced && received > early_used && !stopper_.sleep_ms(faults.pace_ms))
      return finish("broken", "stopped");
    // Never asks for more than the limit, so received ends exactly on it and the comparisons below
    // can be exact. A limit of 2500000 with full 1048576-byte reads leaves 402848 for the third.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), fault_limit - received));
    const ssize_t got = ::recv(fd, buffer.data(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      logged["received"] = received;
      return finish("broken", got == 0 ? "closed after " + std::to_string(received) + " of " +
                                             std::to_string(*size) + " bytes"
                                       : "error after " + std::to_string(received) +
                                             " bytes: " + last_system_error_text());
    }
    if (Status written = pending->write({buffer.data(), static_cast<std::size_t>(got)}); !written) {
      logged["received"] = received;
      return refuse("cannot write the file: " + written.error());
    }
    received += static_cast<std::uint64_t>(got);
  }
  logged["received"] = received;
  // True only when a data fault lowered the limit, since the loop ends no earlier than the limit.
  if (received < *size) {
    // Tells which fault set the limit; if both name the same count, stalling takes precedence over
    // closing.
    if (faults.stall_after && received == *faults.stall_after) {
      pending.reset();
      finish("fault", "stopped reading after " + std::to_string(received) +
                          " bytes; holding the connection");
      return hold_until_peer_closes(fd);
    }
    return finish("fault", "closed after " + std::to_string(received) + " data bytes");
  }
  if (faults.close_at == UploadFaults::CloseAt::final)
    return finish("fault", "closed after the data, before storing");

  // Comes before the final reply, so by default the peer hears of success only once the file is
  // stored.
  if (Status stored = pending->commit(); !stored) {
    send_all(fd, "ERROR: cannot store the file: " + stored.error() + "\n");
    return finish("failed", stored.error());
  }
  std::string detail = "stored";
  if (early.size() > early_used) {
    detail += "; " + std::to_string(early.size() - early_used) + " bytes after the data ignored";
  }
  if (faults.no_final_reply) detail += "; final reply withheld";
  // Logged ahead of the delay and the final reply, so the event is recorded even if the device
  // stops or the peer leaves during the wait.
  finish("stored", detail);
  if (faults.delay_final_ms > 0 && !stopper_.sleep_ms(faults.delay_final_ms)) return;
  if (faults.no_final_reply) return hold_until_peer_closes(fd);
  send_all(fd, faults.final_reply);
}

}  // namespace velmora::devsim
