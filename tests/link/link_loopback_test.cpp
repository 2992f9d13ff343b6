// SPDX-License-Identifier: MIT
// The link commands through the real command table against velmora-devsim on distinct
// 127.x.y.z addresses (fixed port 8888): what the device receives byte for byte, what a query
// returns for each way a device may answer, and every failure text. Nothing here broadcasts.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/sys_error.hpp"
#include "link/tcp_link.hpp"
#include "support/command_runner.hpp"
#include "support/devsim_process.hpp"
#include "support/loopback_client.hpp"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string args(std::string_view ip, std::string_view cmd_json) {
  return json::write_compact(json::Record{{"ip", ip}, {"cmdJson", cmd_json}});
}

// A loopback address where nothing listens: 127.255.x.y lies outside the simulator helper's
// 127.100-199 range.
std::string silent_address() {
  std::random_device seed;
  return "127.255." + std::to_string(seed() % 256) + "." + std::to_string(1 + seed() % 254);
}

struct Line {
  std::string text;
  bool eol = true;
  std::string result;
};

// The lines the device logged for its TCP command port, in arrival order.
std::vector<Line> received_lines(const DevsimProcess& device) {
  std::vector<Line> lines;
  for (const json::Node& event : device.log_events()) {
    if (DevsimProcess::member(event, "event") != "command") continue;
    const json::Node* line = event.find("line");
    if (line == nullptr) continue;
    const json::Node* eol = event.find("eol");
    lines.push_back(
        {line->string, eol == nullptr || eol->boolean, DevsimProcess::member(event, "result")});
  }
  return lines;
}

// Waits until the device has logged `count` command lines (it logs as it reads).
std::vector<Line> wait_for_lines(const DevsimProcess& device, std::size_t count) {
  device.wait_for_event([&](const json::Node&) { return received_lines(device).size() >= count; },
                        5s);
  return received_lines(device);
}

// ---------------------------------------------------------------- commands

struct DeliveryCase {
  std::string name;
  std::string cmd_json;
  std::vector<std::string> lines;  // as the device splits what it received
};

void PrintTo(const DeliveryCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(CommandDelivery, TextAndOneLineFeedArriveUnchanged) {
  const auto& c = GetParam();
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  CommandRunner console;
  EXPECT_EQ(console.text("send_tcp_command", args(device.address(), c.cmd_json)), "指令发送成功");
  auto lines = wait_for_lines(device, c.lines.size());
  ASSERT_EQ(lines.size(), c.lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, c.lines[i]) << "line " << i;
    // Every line but a trailing fragment ended with a line feed; the command's own ends with one.
    EXPECT_TRUE(lines[i].eol) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandDelivery,
    ::testing::Values(
        DeliveryCase{
            "json", R"({"cmd":"SET_GAMMA","value":2.4})", {R"({"cmd":"SET_GAMMA","value":2.4})"}},
        DeliveryCase{"not_json", "hello device", {"hello device"}}, DeliveryCase{"empty", "", {""}},
        DeliveryCase{"embedded_line_feed", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
        DeliveryCase{"unicode",
                     R"({"cmd":"DELETE_FILE","name":"片头 1.mp4"})",
                     {R"({"cmd":"DELETE_FILE","name":"片头 1.mp4"})"}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(DeviceConfig, ExampleMessageArrivesAsOneLine) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  CommandRunner console;
  const std::string config =
      R"({"matrix_rows":2,"matrix_cols":3,"self_row":1,"self_col":2,"blend_percentage":20,)"
      R"("enable_feather":true,"show_red_zone":false,"color_r":1,"color_g":1,"color_b":1,)"
      R"("brightness":1,"gamma":2.2,"group_id":1,"play_mode":0,"startup_mode":0,"auto_start":false})";
  EXPECT_EQ(console.text("send_device_config",
                         R"({"ip":")" + device.address() + R"(","config":)" + config + "}"),
            "指令发送成功");
  auto lines = wait_for_lines(device, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            R"({"blend_pct":20,"brightness":1.0,"cmd":"SET_CONFIG","color_b":1.0,"color_g":1.0,)"
            R"("color_r":1.0,"enable_feather":true,"gamma":2.200000047683716,"group_id":1,)"
            R"("matrix_cols":3,"matrix_rows":2,"play_mode":0,"self_col":2,"self_row":1,)"
            R"("show_red_zone":false,"startup_mode":0})");
  EXPECT_EQ(lines[0].text.size(), 266u);
  EXPECT_TRUE(lines[0].eol);
}

TEST(ArgumentErrors, NothingReachesTheDevice) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  CommandRunner console;
  const std::string ip = device.address();
  EXPECT_EQ(console.text("send_tcp_command", R"({"ip":5,"cmdJson":"{}"})"),
            "error: invalid args `ip` for command `send_tcp_command`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(
      console.text("send_tcp_query", R"({"ip":")" + ip + R"("})"),
      "error: invalid args `cmdJson` for command `send_tcp_query`: command send_tcp_query missing "
      "required key cmdJson");
  // A member another command uses never stands in for a missing one.
  EXPECT_EQ(console.text("send_tcp_command", R"({"ip":")" + ip + R"(","prefix":"x"})"),
            "error: invalid args `cmdJson` for command `send_tcp_command`: command "
            "send_tcp_command missing "
            "required key cmdJson");
  EXPECT_EQ(
      console.text("send_device_config", R"({"ip":")" + ip + R"(","config":{"matrix_rows":2}})"),
      "error: invalid args `config` for command `send_device_config`: missing field `matrix_cols`");
  EXPECT_EQ(console.text("send_device_config", R"({"ip":")" + ip + R"(","config":[1,2]})"),
            "error: invalid args `config` for command `send_device_config`: invalid length 2, "
            "expected struct "
            "AppConfig with 16 elements");
  // `ip` is decoded before `config`.
  EXPECT_THAT(console.text("send_device_config", R"({"ip":null,"config":7})"),
              HasSubstr("invalid args `ip`"));
  EXPECT_EQ(console.text("send_tcp_querry", "{}"), "error: Command send_tcp_querry not found");
  // Extra members are ignored.
  EXPECT_EQ(console.text("send_tcp_command",
                         R"({"ip":")" + ip + R"(","cmdJson":"{}","prefix":"GLOBAL"})"),
            "指令发送成功");
  auto lines = wait_for_lines(device, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "{}");
}

// ---------------------------------------------------------------- queries

struct QueryCase {
  std::string name;
  std::vector<std::string> device_args;
  std::string expected;  // the success text, or "error: ..."
};

void PrintTo(const QueryCase& c, std::ostream* out) {
  *out << c.name;
}

class QueryReply : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryReply, ReturnsTheTrimmedFirstLine) {
  const auto& c = GetParam();
  DevsimProcess device(c.device_args);
  ASSERT_TRUE(device.started()) << device.error();
  CommandRunner console;
  EXPECT_EQ(console.text("send_tcp_query", args(device.address(), R"({"cmd":"LIST_FILES"})")),
            c.expected);
  auto lines = wait_for_lines(device, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, R"({"cmd":"LIST_FILES"})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryReply,
    ::testing::Values(
        QueryCase{"file_list", {}, "[]"}, QueryCase{"crlf", {"--query-reply", "[]\\r\\n"}, "[]"},
        QueryCase{
            "extra_lines", {"--query-mode", "extra-lines", "--query-reply", " [1] \\n"}, "[1]"},
        QueryCase{"close_without_reply", {"--query-mode", "close"}, ""},
        QueryCase{"no_line_feed_then_close",
                  {"--query-mode", "no-newline", "--query-reply", "\\t text \\r"},
                  "text"},
        QueryCase{"unicode_space", {"--query-reply", "\\xe3\\x80\\x80[2]\\xc2\\xa0\\n"}, "[2]"},
        QueryCase{"slow_reply", {"--delay-query", "1000"}, "[]"},
        QueryCase{"invalid_utf8",
                  {"--query-reply", "[\\xff]\\n"},
                  "error: 读取回复失败：stream did not contain valid UTF-8"},
        QueryCase{"silent_device",
                  {"--query-mode", "none"},
                  "error: 读取回复失败：Resource temporarily unavailable (os error 11)"},
        QueryCase{"endless_line",
                  {"--query-mode", "endless"},
                  "error: 读取回复失败：reply line longer than 1048576 bytes"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(QueryReply, ListsTheDevicesFiles) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  std::ofstream(device.storage() / "片头.mp4", std::ios::binary) << "abc";
  CommandRunner console;
  EXPECT_EQ(console.text("send_tcp_query", args(device.address(), R"({"cmd":"LIST_FILES"})")),
            R"([{"name":"片头.mp4","size":3,"ip":")" + device.address() + R"("}])");
}

// A device dripping its reply a byte at a time stays inside the per-receive limit with every
// byte; only the deadline for the whole line ends a reply that takes too long. (Called below the
// command table with a short deadline; the commands use 10 seconds.)
TEST(QueryDeadline, BoundsTheWholeReplyNotEachByte) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[1]\\n", "[1]"},
      {"[" + std::string(40, '1') + "]\\n",
       "error: 读取回复失败：reply not complete within 1500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    DevsimProcess device({"--query-drip", "100", "--query-reply", c.reply});
    ASSERT_TRUE(device.started()) << device.error();
    link::QueryOptions options;
    options.reply_deadline = 1500ms;
    auto reply = link::send_query(device.address(), R"({"cmd":"LIST_FILES"})", options);
    EXPECT_EQ(reply.ok() ? *reply : "error: " + reply.error(), c.expected);
  }
}

// ---------------------------------------------------------------- failures

TEST(LinkFailure, RefusedConnections) {
  CommandRunner console;
  const std::string ip = silent_address();
  EXPECT_EQ(console.text("send_tcp_command", args(ip, "{}")),
            "error: 连接超时：Connection refused (os error 111)");
  EXPECT_EQ(console.text("send_tcp_query", args(ip, "{}")),
            "error: 连接超时：Connection refused (os error 111)");
  EXPECT_EQ(console.text("send_device_config",
                         R"({"ip":")" + ip +
                             R"(","config":[2,3,1,2,20,true,false,1,1,1,1,2.2,1,0,0,false]})"),
            "error: 连接超时：Connection refused (os error 111)");
  // The faces answer by the kind; a front end names the device from the errno kept with it.
  const auto refused = console.run("send_tcp_query", args(ip, "{}"));
  EXPECT_EQ(refused.kind(), FailureKind::unreachable);
  EXPECT_EQ(refused.failure().system_error, ECONNREFUSED);
}

TEST(LinkFailure, AddressFormatTable) {
  CommandRunner console;
  for (const char* ip : {"localhost", "::1", "1.2.3.4:9000", " 1.2.3.4", "1.2.3.4 ", "",
                         "[::1]:8888", "host.invalid"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(console.text("send_tcp_command", args(ip, "{}")), "error: IP 格式错误");
    EXPECT_EQ(console.text("send_tcp_query", args(ip, "{}")), "error: IP 格式错误");
    EXPECT_EQ(console.run("send_tcp_command", args(ip, "{}")).kind(),
              FailureKind::invalid_argument);
    EXPECT_EQ(console.text("send_device_config",
                           json::write_compact(json::Record{
                               {"ip", ip},
                               {"config", json::Array{2, 3, 1, 2, 20, true, false, 1, 1, 1, 1, 2.2,
                                                      1, 0, 0, false}}})),
              "error: IP 格式错误");
  }
}

TEST(LinkFailure, WriteToAClosedDeviceIsAnErrorNotASignal) {
  // The simulator gives up on a line longer than 1 MiB and closes; the rest of a 32 MiB command
  // then meets a reset connection. Without MSG_NOSIGNAL this process would die of SIGPIPE.
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  // (Called below the command table: a 32 MiB argument object is slow to parse under the
  // sanitizers and adds nothing here.)
  const std::string huge(32u << 20, 'x');
  auto sent = link::send_command(device.address(), huge);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error(), StartsWith("发送失败："));
  // The process is still here and the next call works.
  CommandRunner console;
  EXPECT_EQ(console.text("send_tcp_command", args(device.address(), "{}")), "指令发送成功");
}

TEST(LinkFailure, ALongLineWaitsForASlowDeviceThatStartsReading) {
  // Far more than the socket buffers hold (the device's is kept small), to a device that starts
  // reading only after 1.5 s, many times the connect limit of 200 ms but within the 5 s the write
  // waits for progress: the write completes.
  ClientFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small_buffer = 16384;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  sockaddr_in local = loopback_endpoint("127.0.0.1", 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
  const std::string line(16u << 20, 'x');
  std::size_t arrived = 0;
  std::thread device([&] {
    ClientFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::this_thread::sleep_for(1500ms);
    arrived = receive(connection.get(), 20s, line.size() + 1).bytes.size();
  });
  link::CommandOptions options;
  options.port = ntohs(local.sin_port);
  options.connect_timeout = 200ms;
  const Status sent = link::send_command("127.0.0.1", line, options);
  device.join();
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(arrived, line.size() + 1);
}

// A device that accepts and never reads: once the line outgrows the socket buffers the write
// makes no progress, and after 5 s it fails instead of holding the caller for ever. The connect
// and reply limits are not involved (the connection is up; no reply is awaited yet).
TEST(LinkFailure, AWriteWithoutProgressEndsAfterFiveSeconds) {
  ClientFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = loopback_endpoint("127.0.0.1", 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
  std::vector<ClientFd> accepted;
  std::thread device([&] {
    for (int i = 0; i < 2; ++i)
      accepted.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  const std::string line(8u << 20, 'x');
  const std::string timed_out = "发送超时：" + system_error_text(EAGAIN);

  link::CommandOptions command;
  command.port = ntohs(local.sin_port);
  auto start = std::chrono::steady_clock::now();
  const Status sent = link::send_command("127.0.0.1", line, command);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), timed_out);
  EXPECT_EQ(sent.kind(), FailureKind::unreachable);
  // The limit counts from the last byte the peer's kernel took: after the first stall it may
  // still take a few (it packs its full receive queue to make room), which starts the 5 s again
  // once; seen here as 10 s on an idle machine. The bound is that it ends, not the exact time.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 16s);

  link::QueryOptions query;
  query.port = command.port;
  start = std::chrono::steady_clock::now();
  const auto answered = link::send_query("127.0.0.1", line, query);
  took = std::chrono::steady_clock::now() - start;
  device.join();
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error(), timed_out);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 16s);
}

// ---------------------------------------------------------------- IPv6

// A one-connection server on [::1]: reads one line, answers `reply`, closes.
class Ipv6Peer {
 public:
  Ipv6Peer(std::uint16_t port, std::string reply) : reply_(std::move(reply)) {
    fd_ = ClientFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    local.sin6_port = htons(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd_.get(), 4) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin6_port);
    thread_ = std::thread([this] {
      pollfd waiting{fd_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 10000) <= 0) return;
      ClientFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      received_ = receive(connection.get(), 5s, SIZE_MAX, "\n").bytes;
      send_bytes(connection.get(), reply_);
    });
  }
  ~Ipv6Peer() {
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // Valid once the call that talked to the peer has returned and the peer is joined.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  ClientFd fd_;
  std::string reply_;
  std::string error_;
  std::uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(Ipv6, BracketedLoopbackOnAnyPort) {
  Ipv6Peer peer(0, "pong\r\n");
  ASSERT_TRUE(peer.listening()) << peer.error();
  link::QueryOptions options;
  options.port = peer.port();
  auto reply = link::send_query("[::1]", "ping", options);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "pong");
  EXPECT_EQ(peer.received(), "ping\n");
}

TEST(Ipv6, CommandReachesPort8888) {
  Ipv6Peer peer(8888, "");
  if (!peer.listening()) GTEST_SKIP() << "[::1]:8888 is taken here: " << peer.error();
  CommandRunner console;
  EXPECT_EQ(console.text("send_tcp_command", args("[::1]", R"({"cmd":"SHOW_INFO"})")),
            "指令发送成功");
  EXPECT_EQ(peer.received(), "{\"cmd\":\"SHOW_INFO\"}\n");
}

}  // namespace
}  // namespace velmora::test_support
