// SPDX-License-Identifier: MIT
// Figures for `velmoractl serve`, run inside a namespace lab's console namespace (the first mode
// broadcasts):
//   velmora-serve-bench osc-play COUNT RATE_HZ OSC_PORT
//       sends COUNT /velmora/play messages (prefix P<i>) at RATE_HZ to 127.0.0.1:OSC_PORT and
//       captures, with kernel time stamps, each message arriving on lo and its broadcast leaving
//       on br0; prints replies received and the arrival→departure latency median, p90, p99.
//   velmora-serve-bench http-rtt COUNT DEVICE_IP HTTP_PORT TOKEN_FILE
//       times send_tcp_command COUNT times over HTTP (one kept-alive connection) and COUNT times
//       through the command table in this process, interleaved; prints both medians and ratio,
//       and, interleaved with them, the same request answered at once by a do-nothing responder
//       thread over loopback: the floor any HTTP front end adds.
#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "mainloop/glib_poster.hpp"
#include "serve/osc_api.hpp"
#include "support/serve_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::int64_t stamp_ns(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
  return 0;
}

// The number after "P" in a payload (the prefix of the broadcast, or the OSC string argument).
int sequence_in(const std::string& payload) {
  const auto at = payload.find("P#");
  if (at == std::string::npos) return -1;
  return std::atoi(payload.c_str() + at + 2);
}

int osc_play(int count, int rate, int port) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  const int bridge = static_cast<int>(if_nametoindex("br0"));
  if (bridge == 0) {
    std::fprintf(stderr, "no br0 here: run inside a namespace lab's console namespace\n");
    return 2;
  }
  // ETH_P_ALL: a socket bound to one protocol sees only incoming packets, not the broadcast
  // leaving; cooked (SOCK_DGRAM) frames start at the IP header.
  const int capture = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  const int on = 1;
  ::setsockopt(capture, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int big = 8 << 20;
  ::setsockopt(capture, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  velmora::test_support::OscClient client("127.0.0.1");

  std::map<int, std::int64_t> arrived, departed;
  std::atomic<bool> sending_done{false};
  std::atomic<int> replies{0};
  // Replies are read while sending, so the client's receive buffer never overflows.
  std::thread reader([&] {
    while (auto reply = client.receive(std::chrono::milliseconds(2000)))
      if (reply->strings.size() == 3 && reply->strings[1] == "ok") ++replies;
  });
  std::thread sender([&] {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
      client.send("127.0.0.1", port,
                  velmora::test_support::osc_message("/velmora/play", {"P#" + std::to_string(i)}));
    }
    sending_done = true;
  });
  std::vector<std::uint8_t> buffer(70000);
  const auto give_up = Clock::now() + std::chrono::seconds(count / rate + 10);
  while (static_cast<int>(departed.size()) < count && Clock::now() < give_up) {
    pollfd watched{capture, POLLIN, 0};
    if (::poll(&watched, 1, 200) <= 0) continue;
    sockaddr_ll from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[256];
    msghdr header{&from, sizeof from, &io, 1, control, sizeof control, 0};
    const ssize_t got = ::recvmsg(capture, &header, 0);
    if (got < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) ||
        from.sll_protocol != htons(ETH_P_IP))
      continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buffer.data());
    if (ip->protocol != IPPROTO_UDP) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(buffer.data() + ip->ihl * 4);
    const std::string payload(reinterpret_cast<const char*>(udp + 1),
                              static_cast<std::size_t>(got) - ip->ihl * 4 - sizeof(udphdr));
    const int sequence = sequence_in(payload);
    if (sequence < 0) continue;
    if (from.sll_ifindex == lo && from.sll_pkttype == PACKET_HOST && ntohs(udp->dest) == port)
      arrived.emplace(sequence, stamp_ns(header));
    if (from.sll_ifindex == bridge && from.sll_pkttype == PACKET_OUTGOING &&
        ntohs(udp->dest) == 8888)
      departed.emplace(sequence, stamp_ns(header));
  }
  sender.join();
  reader.join();
  std::vector<double> latency_us;
  for (const auto& [sequence, at] : departed)
    if (auto found = arrived.find(sequence); found != arrived.end())
      latency_us.push_back(static_cast<double>(at - found->second) / 1000.0);
  std::printf("messages %d at %d Hz: captured arrivals %zu, broadcasts %zu, ok replies %d\n", count,
              rate, arrived.size(), departed.size(), replies.load());
  std::printf("arrival->broadcast latency: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(latency_us, 0.5), percentile(latency_us, 0.9),
              percentile(latency_us, 0.99), percentile(latency_us, 1.0));
  ::close(capture);
  return 0;
}

class BenchHost : public velmora::ProcessHost {
 public:
  void emit(std::string_view, const velmora::json::Value&) override {}
};

// One kept-alive HTTP/1.1 connection; returns the response body.
class HttpConnection {
 public:
  explicit HttpConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~HttpConnection() { ::close(fd_); }
  std::string post(const std::string& path, const std::string& token, const std::string& body) {
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char chunk[4096];
    std::size_t head_end = std::string::npos, length = 0;
    while (true) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return in;
      in.append(chunk, static_cast<std::size_t>(got));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length)
        return in.substr(head_end + 4, length);
    }
  }

 private:
  int fd_ = -1;
};

// The least any HTTP service in front of the table can cost: a thread of this process that
// answers each request on one kept-alive loopback connection with a fixed response, doing no
// work at all. Its round trip is the transport's floor (two socket hops and two wake-ups), which
// no server library can go below.
class FloorServer {
 public:
  explicit FloorServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 1);
    socklen_t length = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve_one_connection(); });
  }
  ~FloorServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve_one_connection() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::string in;
    char chunk[4096];
    while (true) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      in.append(chunk, static_cast<std::size_t>(got));
      const auto head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto at = in.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      if (in.size() < head_end + 4 + length) continue;
      in.erase(0, head_end + 4 + length);
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A bare libsoup 3 server on its own thread and main context that answers every request at
// once, in its handler, with a fixed body: what libsoup itself costs per request, before the
// service adds authentication, the hand-off to a worker and the command.
class SoupFloorServer {
 public:
  explicit SoupFloorServer(std::string body) : body_(std::move(body)) {
    std::promise<int> port;
    auto bound = port.get_future();
    thread_ = std::thread([this, &port] { run(port); });
    port_ = bound.get();
  }
  ~SoupFloorServer() {
    // Through the loop's mailbox: a quit posted before the loop runs waits for it.
    if (port_ != 0) quit_->post([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static void answer(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    const auto& body = static_cast<SoupFloorServer*>(self)->body_;
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  }

  void run(std::promise<int>& port) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, answer, this, nullptr);
    GError* error = nullptr;
    int bound = 0;
    if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      GSList* uris = soup_server_get_uris(server);
      bound = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
      std::fprintf(stderr, "bare libsoup server: %s\n", error->message);
      g_error_free(error);
    }
    loop_ = g_main_loop_new(context_, FALSE);
    quit_ = std::make_unique<velmora::mainloop::GlibPoster>(context_);
    port.set_value(bound);
    if (bound != 0) g_main_loop_run(loop_);
    quit_.reset();
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string body_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<velmora::mainloop::GlibPoster> quit_;
  int port_ = 0;
  std::thread thread_;
};

int http_rtt(int count, const std::string& device, int port, const std::string& token_file) {
  std::ifstream in(token_file);
  std::string token;
  in >> token;
  const std::string line = R"({"cmd":"SHOW_INFO","value":false})";
  const velmora::json::Value args = velmora::json::Object{{"ip", device}, {"cmdJson", line}};
  const std::string body = velmora::json::write_compact(args);
  HttpConnection http(port);
  // The floor answers with the body the service gives, so both move the same bytes.
  FloorServer floor_server(http.post("/api/v1/commands/send_tcp_command", token, body));
  HttpConnection floor_http(floor_server.port());
  SoupFloorServer soup_server(http.post("/api/v1/commands/send_tcp_command", token, body));
  HttpConnection soup_http(soup_server.port());
  std::vector<double> over_http, in_process, floor, soup_floor;
  std::string last_http, last_local;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    floor_http.post("/api/v1/commands/send_tcp_command", token, body);
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    soup_http.post("/api/v1/commands/send_tcp_command", token, body);
    soup_floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    last_http = http.post("/api/v1/commands/send_tcp_command", token, body);
    over_http.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    // The path `velmoractl invoke` takes (Cli::run): a host and a table of its own for the call,
    // the arguments parsed from text, dispatched, the answer awaited and written as one line.
    {
      BenchHost call_host;
      velmora::CommandTable call_table(call_host);
      velmora::register_all_commands(call_table);
      auto parsed = velmora::arguments_from_text(body);
      std::promise<velmora::CommandOutcome> answer;
      call_table.engine().submit(
          velmora::Face::local, "send_tcp_command", std::move(parsed).value(),
          [&answer](velmora::CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
      last_local = velmora::outcome_line(answer.get_future().get());
    }
    in_process.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double h = percentile(over_http, 0.5), l = percentile(in_process, 0.5);
  std::printf(
      "send_tcp_command x%d: HTTP median %.1f us (p90 %.1f), in-process median %.1f us (p90 %.1f), "
      "ratio %.2f\n",
      count, h, percentile(over_http, 0.9), l, percentile(in_process, 0.9), h / l);
  const double f = percentile(floor, 0.5);
  std::printf(
      "transport floor (loopback HTTP exchange answered at once, no work): median %.1f us (p90 "
      "%.1f); floor + in-process %.1f us, ratio %.2f; the service's own share %.1f us\n",
      f, percentile(floor, 0.9), f + l, (f + l) / l, h - f - l);
  const double s = percentile(soup_floor, 0.5);
  std::printf(
      "bare libsoup server answering at once: median %.1f us (p90 %.1f); bare libsoup + "
      "in-process %.1f us, ratio %.2f\n",
      s, percentile(soup_floor, 0.9), s + l, (s + l) / l);
  std::printf("last answers: HTTP %s / in-process %s\n", last_http.c_str(), last_local.c_str());
  return last_http == last_local ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "osc-play" && argc == 5)
    return osc_play(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "http-rtt" && argc == 6)
    return http_rtt(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argv[5]);
  std::fprintf(stderr,
               "usage: velmora-serve-bench osc-play COUNT RATE_HZ OSC_PORT\n"
               "       velmora-serve-bench http-rtt COUNT DEVICE_IP HTTP_PORT TOKEN_FILE\n");
  return 2;
}
