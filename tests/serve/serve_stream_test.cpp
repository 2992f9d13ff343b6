// SPDX-License-Identifier: MIT
// The event stream (GET /api/v1/events) against fast, never-reading and stalled clients, in
// process: the service's HTTP side on a private loopback address, events published straight into
// its hub as the commands' workers publish them, clients on plain sockets; and a command's events
// against its answer, both through the loop's one mailbox. Nothing broadcasts.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "mainloop/glib_poster.hpp"
#include "support/hosts.hpp"

namespace velmora::serve {
namespace {

using namespace std::chrono_literals;

// The instance the test's hub names in its event ids.
constexpr std::string_view kInstance = "inst01";

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string private_address() {
  std::random_device seed;
  std::uniform_int_distribution<int> a(100, 199), b(0, 255), c(2, 254);
  return "127." + std::to_string(a(seed)) + "." + std::to_string(b(seed)) + "." +
         std::to_string(c(seed));
}

// One client of the stream on a blocking socket; `reading` says whether it ever reads.
class StreamClient {
 public:
  StreamClient(const std::string& address, std::uint16_t port, std::string extra_headers = {},
               int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A small receive buffer keeps what the kernel takes for a client that never reads small.
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: " + address +
                                "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" +
                                extra_headers + "\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(request.size());
  }
  ~StreamClient() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
    ::close(fd_);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return connected_; }

  // Reads everything, as fast as it comes, on a thread of its own until the stream ends.
  void read_in_background() {
    reader_ = std::thread([this] {
      char chunk[65536];
      for (ssize_t got; (got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(chunk, static_cast<std::size_t>(got));
      }
      ended_ = true;
    });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t count(std::string_view what) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }
  bool ended() const { return ended_; }

  // What the kernel already holds for this client, taken without waiting (a client that does
  // not read in the background).
  std::string take_available() {
    char chunk[65536];
    for (ssize_t got; (got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      std::lock_guard lock(mutex_);
      text_.append(chunk, static_cast<std::size_t>(got));
    }
    return text();
  }

 private:
  int fd_;
  bool connected_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> ended_{false};
};

class EventStream : public ::testing::Test {
 protected:
  void start(HttpLimits limits = {}) {
    http = std::make_unique<HttpService>(door, log, std::string(kToken), limits);
    auto url = http->listen(Endpoint{address, 0});
    ASSERT_TRUE(url.ok()) << url.error();
    // "http://ADDR:PORT/"
    const auto colon = url->rfind(':');
    port = static_cast<std::uint16_t>(std::stoi(url->substr(colon + 1)));
  }

  // Runs the main loop until `done` holds or `limit` passes; whether `done` held.
  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A tick wakes the loop to look at `done`, which other threads change.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        held = false;
        break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
  }
  void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
  }

  std::size_t log_count(std::string_view what) {
    std::lock_guard lock(lines_mutex);
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string log_text() {
    std::lock_guard lock(lines_mutex);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }

  // `count` events published at once, as a worker publishes the progress of a large job.
  void burst(int count, std::size_t padding = 0) {
    for (int i = 0; i < count; ++i)
      hub.publish("burst", json::Record{{"n", i}, {"pad", std::string(padding, 'x')}});
  }

  std::string address = private_address();
  std::uint16_t port = 0;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  RequestLog log{[this](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  }};
  velmora::test_support::NullHost host;
  CommandTable table{host};
  // The loop's one mailbox, as the service has it: the http face's answers and the hub's events.
  std::shared_ptr<mainloop::GlibPoster> poster = std::make_shared<mainloop::GlibPoster>();
  EventHub hub{poster, std::string(kInstance)};
  Door door{table, hub};
  std::unique_ptr<HttpService> http;
};

TEST_F(EventStream, AReadingClientGetsEveryEventOfALargeBurstInOrder) {
  start();
  StreamClient client(address, port);
  ASSERT_TRUE(client.connected());
  client.read_in_background();
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  constexpr int kBurst = 10000;
  burst(kBurst);
  const bool all = pump_until([&] { return client.count("\nevent: burst\n") == kBurst; });
  std::printf("events delivered to a reading client during a %d-event burst: %zu\n", kBurst,
              client.count("\nevent: burst\n"));
  ASSERT_TRUE(all) << log_text();
  // In publication order, each once.
  const std::string text = client.text();
  int expected = 0;
  for (auto at = text.find("data: {\"n\":"); at != std::string::npos;
       at = text.find("data: {\"n\":", at + 1))
    EXPECT_EQ(std::strtol(text.c_str() + at + 11, nullptr, 10), expected++);
  EXPECT_EQ(expected, kBurst);
  // A client that has taken everything is idle, not stalled: it stays.
  pump_for(300ms);
  EXPECT_FALSE(client.ended());
  EXPECT_EQ(log_count("stream closed"), 0u) << log_text();
}

TEST_F(EventStream, AClientThatNeverReadsIsClosedOnceAndTheServiceCarriesOn) {
  start();
  StreamClient idle(address, port, {}, 4096);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  // About 6 MB in one burst: far more than the kernel holds for a client that never reads.
  burst(3000, 2000);
  EXPECT_TRUE(pump_until([&] { return log_count("stream ended") == 1; })) << log_text();
  EXPECT_EQ(log_count("client reads too slowly (more than 4194304 bytes unsent), stream closed"),
            1u)
      << log_text();
  // The service goes on: a new client gets new events, and nothing else was closed.
  StreamClient later(address, port);
  later.read_in_background();
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 2; })) << log_text();
  burst(10);
  EXPECT_TRUE(pump_until([&] { return later.count("\nevent: burst\n") == 10; })) << log_text();
  pump_for(200ms);
  EXPECT_EQ(log_count("stream closed"), 1u) << log_text();
}

TEST_F(EventStream, AClientThatStopsReadingIsClosedAfterTheStallTime) {
  HttpLimits limits;
  limits.stream_stall = 1000ms;
  start(limits);
  StreamClient idle(address, port, {}, 4096);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  // About 2 MB: more than the kernel takes, less than the unsent limit.
  const auto published = std::chrono::steady_clock::now();
  burst(1000, 2000);
  pump_for(500ms);
  EXPECT_EQ(log_count("stream closed"), 0u) << "closed before the stall time: " << log_text();
  ASSERT_TRUE(pump_until([&] { return log_count("client read nothing for 1000 ms") == 1; }, 10s))
      << log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - published, 1000ms);
  pump_for(300ms);
  EXPECT_EQ(log_count("stream closed"), 1u) << log_text();
  EXPECT_EQ(log_count("stream ended"), 1u) << log_text();
}

// A command that reports a burst of progress and then answers at once, as a job's last steps.
CommandOutcome emit_burst(CallContext& ctx, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) ctx.host.emit("burst", json::Record{{"n", i}});
  return json::Value("burst emitted");
}

// One command request on a non-blocking socket, so the loop can run while its answer comes.
class CommandClient {
 public:
  CommandClient(const std::string& address, std::uint16_t port, const std::string& command,
                const std::string& body)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const std::string request =
        "POST /api/v1/commands/" + command + " HTTP/1.1\r\nHost: " + address +
        "\r\nAuthorization: Bearer " + std::string(kToken) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  }
  ~CommandClient() { ::close(fd_); }
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  bool sent() const { return sent_; }
  // What has arrived so far, taken without waiting.
  const std::string& received() {
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
      text_.append(chunk, static_cast<std::size_t>(got));
    return text_;
  }

 private:
  int fd_;
  bool sent_ = false;
  std::string text_;
};

// The events of a request and its answer take the loop's one mailbox in the order the command
// gave them, so on the wire every event the command emitted is out before its answer: a client
// that sees the answer already holds them all. (Events at a lower priority than the answers
// would lose this race every time: the answer is written in the iteration that takes it.)
TEST_F(EventStream, AnAnswerNeverOvertakesTheEventsItsCommandEmittedBeforeIt) {
  table.add(define_command<std::int32_t>("emit_burst", Run::inline_call, {"count"},
                                         "Emits `count` burst events, then answers",
                                         std::function(emit_burst)));
  table.engine().open(Face::http, poster);
  start();
  StreamClient stream(address, port);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  // Bursts of different sizes: one event, one drain's worth, many stream chunks.
  for (const std::int32_t count : {1, 50, 2000}) {
    const std::size_t before = stream.count("\nevent: burst\n");
    CommandClient request(address, port, "emit_burst", "{\"count\":" + std::to_string(count) + "}");
    ASSERT_TRUE(request.sent());
    ASSERT_TRUE(pump_until([&] {
      return request.received().find("burst emitted") != std::string::npos;
    })) << request.received()
        << log_text();
    EXPECT_EQ(request.received().rfind("HTTP/1.1 200", 0), 0U) << request.received();
    // Taken once the answer is in: nothing more is waited for.
    stream.take_available();
    EXPECT_EQ(stream.count("\nevent: burst\n") - before, static_cast<std::size_t>(count))
        << "events of a burst of " << count << " behind its answer";
  }
  // In emission order, each once.
  const std::string text = stream.text();
  std::vector<long> numbers;
  for (auto at = text.find("data: {\"n\":"); at != std::string::npos;
       at = text.find("data: {\"n\":", at + 1))
    numbers.push_back(std::strtol(text.c_str() + at + 11, nullptr, 10));
  ASSERT_EQ(numbers.size(), 2051U);
  EXPECT_EQ(numbers[0], 0);
  for (std::size_t i = 1; i < 51; ++i) EXPECT_EQ(numbers[i], static_cast<long>(i - 1));
  for (std::size_t i = 51; i < numbers.size(); ++i)
    EXPECT_EQ(numbers[i], static_cast<long>(i - 51));
}

// The numbers of the events a client received, in order; each id must name the hub's instance.
std::vector<std::uint64_t> ids_of(const std::string& text) {
  std::vector<std::uint64_t> ids;
  const std::string mark = "\nid: " + std::string(kInstance) + "-";
  for (auto at = text.find("\nid: "); at != std::string::npos; at = text.find("\nid: ", at + 1)) {
    EXPECT_EQ(text.compare(at, mark.size(), mark), 0) << text.substr(at, 40);
    ids.push_back(std::strtoull(text.c_str() + at + mark.size(), nullptr, 10));
  }
  return ids;
}

TEST_F(EventStream, IdsRetryAndResumingFromABoundedBacklog) {
  start();
  StreamClient first(address, port);
  first.read_in_background();
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  burst(1100);
  ASSERT_TRUE(pump_until([&] { return first.count("\nevent: burst\n") == 1100; })) << log_text();
  EXPECT_NE(first.text().find("\nretry: 3000\n"), std::string::npos);
  const auto all = ids_of(first.text());
  ASSERT_EQ(all.size(), 1100u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);

  // Back after event 1090 of this instance: the ten after it, then new ones, and no reset.
  StreamClient resumed(address, port, "Last-Event-ID: inst01-1090\r\n");
  resumed.read_in_background();
  ASSERT_TRUE(pump_until([&] { return resumed.count("\nevent: burst\n") == 10; })) << log_text();
  burst(1);
  ASSERT_TRUE(pump_until([&] { return resumed.count("\nevent: burst\n") == 11; })) << log_text();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1091; id <= 1101; ++id) expected.push_back(id);
  EXPECT_EQ(ids_of(resumed.text()), expected);
  EXPECT_EQ(resumed.count("event: reset\n"), 0u);

  // An id the backlog cannot place: before it (only the last 1000 are kept), of another
  // instance (a restart), of no instance (a plain number), or never issued. Each is told so
  // with a reset and gets the whole backlog, then what comes.
  const struct {
    std::string sent;
    std::string reason;
  } cases[] = {
      {"inst01-0", "older than the events the service still holds"},
      {"inst01-100", "older than the events the service still holds"},
      {"zz9zz9-1090", "not an event of this instance of the service"},
      {"9", "not an event of this instance of the service"},
      {"inst01-5000", "not an event of this instance of the service"},
      {"inst01-", "not an event of this instance of the service"},
  };
  std::uint64_t newest = 1101;
  for (const auto& c : cases) {
    StreamClient late(address, port, "Last-Event-ID: " + c.sent + "\r\n");
    late.read_in_background();
    ASSERT_TRUE(pump_until([&] { return late.count("\nevent: burst\n") == 1000; }))
        << c.sent << log_text();
    burst(1);
    ++newest;
    ASSERT_TRUE(pump_until([&] { return late.count("\nevent: burst\n") == 1001; })) << c.sent;
    const std::string text = late.text();
    const auto kept = ids_of(text);
    ASSERT_EQ(kept.size(), 1001u) << c.sent;
    EXPECT_EQ(kept.front(), newest - 1000) << c.sent;
    EXPECT_EQ(kept.back(), newest) << c.sent;
    const std::string reset = "event: reset\ndata: {\"lastEventId\":\"" + c.sent +
                              "\",\"reason\":\"" + c.reason + "\",\"from\":\"inst01-" +
                              std::to_string(newest - 1000) + "\"}\n\n";
    const auto at = text.find(reset);
    ASSERT_NE(at, std::string::npos) << c.sent << ": " << text.substr(0, 300);
    EXPECT_LT(at, text.find("\nevent: burst\n")) << c.sent << ": the reset comes first";
  }
}

// 40 events of 1 MiB each (an apply with a huge device address): the backlog keeps what its
// byte bound allows, and a client that asks for all of it gets it at its own pace instead of
// being dropped before its first byte for the size of what it missed.
TEST_F(EventStream, AReplayOfALargeBacklogIsStreamedAtTheClientsPace) {
  start();
  constexpr std::size_t kPayload = 1024 * 1024;
  burst(40, kPayload);
  ASSERT_TRUE(pump_until([&] { return hub.last_delivered() == 40; }));
  const BacklogLimits bounds;
  EXPECT_LE(hub.backlog_bytes(), bounds.bytes);
  std::uint64_t held = 0;
  for (std::uint64_t n = 1; n <= 40; ++n) held += hub.held(n) != nullptr ? 1 : 0;
  EXPECT_GE(held, 4u);
  EXPECT_LT(held, 40u);
  // More than a stream may leave unsent at once: built whole, it was refused.
  ASSERT_GT(held * kPayload, HttpLimits{}.stream_unsent_bytes);

  StreamClient late(address, port, "Last-Event-ID: inst01-0\r\n");
  late.read_in_background();
  ASSERT_TRUE(pump_until([&] { return late.count("\nevent: burst\n") == held; })) << log_text();
  EXPECT_EQ(late.count("event: reset\n"), 1u);
  const auto ids = ids_of(late.text());
  ASSERT_EQ(ids.size(), held);
  EXPECT_EQ(ids.back(), 40u);
  EXPECT_EQ(log_count("too slowly"), 0u) << log_text();
  // And it is live afterwards.
  burst(1);
  ASSERT_TRUE(pump_until([&] { return late.count("\nevent: burst\n") == held + 1; }));
}

TEST_F(EventStream, ASilentStreamGetsAHeartbeat) {
  HttpLimits limits;
  limits.stream_heartbeat = 300ms;
  start(limits);
  StreamClient client(address, port);
  client.read_in_background();
  ASSERT_TRUE(pump_until([&] { return log_count("stream open") == 1; })) << log_text();
  pump_for(150ms);
  EXPECT_EQ(client.count(": keep-alive\n\n"), 0u) << "a heartbeat before the interval";
  ASSERT_TRUE(pump_until([&] { return client.count(": keep-alive\n\n") == 2; }, 5s));
  // Events count as lines: a stream kept busy needs no heartbeat.
  const std::size_t beats = client.count(": keep-alive\n\n");
  for (int i = 0; i < 6; ++i) {
    burst(1);
    pump_for(100ms);
  }
  EXPECT_EQ(client.count(": keep-alive\n\n"), beats);
  EXPECT_FALSE(client.ended());
}

}  // namespace
}  // namespace velmora::serve
