// SPDX-License-Identifier: MIT
// `velmoractl serve` over OSC on loopback: replies to every message, commands reaching a
// simulated device, refusals of wrong types, unknown addresses and bad packets, the allow list,
// and a clean end on SIGTERM. Nothing here broadcasts: the global addresses are refused before
// any command runs (their success is tested inside a namespace lab).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/devsim_process.hpp"
#include "support/scratch_dir.hpp"
#include "support/serve_process.hpp"
#include "version/version.hpp"

namespace velmora::test_support {
namespace {

constexpr int kPort = 9871;

// A loopback address of its own, so that parallel tests never share the port.
std::string private_address() {
  std::random_device seed;
  std::uniform_int_distribution<int> a(100, 199), b(0, 255), c(2, 254);
  return "127." + std::to_string(a(seed)) + "." + std::to_string(b(seed)) + "." +
         std::to_string(c(seed));
}

class OscService : public ::testing::Test {
 protected:
  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> options{"--http", "off", "--osc",
                                     address + ":" + std::to_string(kPort)};
    options.insert(options.end(), extra.begin(), extra.end());
    return std::make_unique<ServeProcess>(
        options, std::vector<std::string>{"XDG_DATA_HOME=" + data_home.string()});
  }

  std::string address = private_address();
  ScratchDir scratch{"velmora-serve"};
  const std::filesystem::path data_home = scratch.path();
};

// A reply to a message that ran as a job names the job in a fourth string.
void expect_reply(const std::optional<OscReply>& reply, const std::string& address,
                  const std::string& status, const std::string& text_start, bool job = false) {
  ASSERT_TRUE(reply.has_value()) << "no reply to " << address;
  EXPECT_EQ(reply->path, "/velmora/reply");
  ASSERT_EQ(reply->types, job ? "ssss" : "sss");
  if (job) {
    EXPECT_TRUE(reply->strings[3].starts_with("j-")) << reply->strings[3];
  }
  EXPECT_EQ(reply->strings[0], address);
  EXPECT_EQ(reply->strings[1], status);
  EXPECT_TRUE(reply->strings[2].starts_with(text_start)) << reply->strings[2];
}

TEST_F(OscService, SendReachesTheDeviceAndIsAnswered) {
  DevsimProcess device(std::vector<std::string>{});
  ASSERT_TRUE(device.started()) << device.error();
  auto serve = start({"--osc-send"});
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient client("127.0.0.1");
  // A "cmd" no device knows is refused before anything is sent, as over HTTP.
  const std::string typo = R"({"cmd":"SHOW_GRID","value":true})";
  expect_reply(client.ask(address, kPort, osc_message("/velmora/send", {device.address(), typo})),
               "/velmora/send", "error", "未知的设备指令：SHOW_GRID，最接近的已知指令是 SHOW_INFO");
  const std::string line = R"({"cmd":"TOGGLE_GRID"})";
  expect_reply(client.ask(address, kPort, osc_message("/velmora/send", {device.address(), line})),
               "/velmora/send", "ok", "指令发送成功");
  auto received = device.wait_for_event([&](const json::Node& e) {
    return DevsimProcess::member(e, "event") == "command" &&
           DevsimProcess::member(e, "line") == line;
  });
  EXPECT_TRUE(received.has_value());
  // The device hears its lines in order: the refused one came first and never arrived.
  EXPECT_FALSE(
      device
          .wait_for_event(
              [&](const json::Node& e) { return DevsimProcess::member(e, "line") == typo; },
              std::chrono::milliseconds(0))
          .has_value());
  EXPECT_TRUE(serve->log_has("osc 127.0.0.1:")) << serve->log();
  EXPECT_TRUE(serve->log_has("/velmora/send ok")) << serve->log();
  // A failing command is an error reply with the console's text.
  expect_reply(client.ask(address, kPort, osc_message("/velmora/send", {"localhost", "{}"})),
               "/velmora/send", "error", "IP 格式错误");
}

TEST_F(OscService, WrongTypesUnknownAddressesAndBadPacketsAreAnswered) {
  auto serve = start({"--osc-send"});
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient client("127.0.0.1");
  struct Case {
    Datagram bytes;
    std::string address;
    std::string text;
  };
  Datagram truncated = osc_message("/velmora/send", {"a", "b"});
  truncated.resize(truncated.size() - 4);
  Datagram future_bundle{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  const Datagram play = osc_message("/velmora/play");
  future_bundle.push_back(0);
  future_bundle.push_back(0);
  future_bundle.push_back(0);
  future_bundle.push_back(static_cast<std::uint8_t>(play.size()));
  future_bundle.insert(future_bundle.end(), play.begin(), play.end());
  const Case cases[] = {
      // (One number is a press and would broadcast: those are tested inside a namespace lab.)
      {osc_message("/velmora/play", {}, "ii"), "/velmora/play",
       "wrong argument types for /velmora/play: expected none, s (the prefix), or one number"},
      {osc_message("/velmora/pause", {"G"}, "si"), "/velmora/pause",
       "wrong argument types for /velmora/pause"},
      {osc_message("/velmora/stop", {"a", "b"}), "/velmora/stop",
       "wrong argument types for /velmora/stop"},
      {osc_message("/velmora/blackout", {}, "ii"), "/velmora/blackout",
       "wrong argument types for /velmora/blackout"},
      {osc_message("/velmora/snapshot/apply"), "/velmora/snapshot/apply",
       "wrong argument types for /velmora/snapshot/apply: expected s"},
      {osc_message("/velmora/send", {"10.0.0.1"}), "/velmora/send",
       "wrong argument types for /velmora/send: expected s s"},
      {osc_message("/velmora/rewind"), "/velmora/rewind", "unknown address /velmora/rewind"},
      {truncated, "/velmora/send", "malformed OSC message"},
      {Datagram{'x', 'y'}, "", "malformed OSC message"},
      {future_bundle, "#bundle", "bundle time tag lies in the future"},
  };
  for (const Case& c : cases)
    expect_reply(client.ask(address, kPort, c.bytes), c.address, "error", c.text);
  // Still serving after all of that.
  expect_reply(client.ask(address, kPort, osc_message("/velmora/send", {"localhost", "{}"})),
               "/velmora/send", "error", "IP 格式错误");
}

TEST_F(OscService, SourcesOutsideTheAllowListAreDroppedAndLogged) {
  auto serve = start({"--osc-allow", "127.0.0.1/32", "--osc-send"});
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient outsider("127.0.0.5");
  ASSERT_TRUE(outsider.bound());
  outsider.send(address, kPort, osc_message("/velmora/send", {"localhost", "{}"}));
  EXPECT_FALSE(outsider.receive(std::chrono::milliseconds(1500)).has_value());
  EXPECT_TRUE(serve->log_has("osc 127.0.0.5:")) << serve->log();
  EXPECT_TRUE(serve->log_has("dropped: source not in --osc-allow")) << serve->log();
  EXPECT_EQ(serve->log().find("IP 格式错误"), std::string::npos) << "the command must not have run";
  OscClient insider("127.0.0.1");
  expect_reply(insider.ask(address, kPort, osc_message("/velmora/send", {"localhost", "{}"})),
               "/velmora/send", "error", "IP 格式错误");
}

TEST_F(OscService, SnapshotApplyPushesASavedSnapshotToItsDevices) {
  DevsimProcess device(std::vector<std::string>{});
  ASSERT_TRUE(device.started()) << device.error();
  const auto folder = data_home / "com.velmora.console" / "snapshots";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "show.json")
      << R"({"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00","group_id":3,"matrix_rows":1,)"
      << R"("matrix_cols":1,"devices":[{"ip":")" << device.address()
      << R"(","row":0,"col":0,"blend_pct":15,"enable_feather":true,"show_red_zone":false,)"
      << R"("color_r":1.0,"color_g":1.0,"color_b":1.0,"brightness":1.0,"gamma":1.8}]})";
  OscClient feedback("127.0.0.1");
  auto serve = start(
      {"--osc-feedback", "127.0.0.1:" + std::to_string(feedback.port()), "--watch-interval", "0"});
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient client("127.0.0.1");
  auto reply = client.ask(address, kPort, osc_message("/velmora/snapshot/apply", {"show.json"}));
  // A summary; the per-device detail is in the log.
  expect_reply(reply, "/velmora/snapshot/apply", "ok", "1/1 台设备已应用", true);
  EXPECT_EQ(reply->strings[2], "1/1 台设备已应用");
  EXPECT_TRUE(serve->log_has("/velmora/snapshot/apply ok: [{\"ip\":\"" + device.address()))
      << serve->log();
  // The feedback address gets the reply and how the job ended.
  auto copy = feedback.receive();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->path, "/velmora/reply");
  EXPECT_EQ(copy->strings, reply->strings);
  auto job = feedback.receive();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->path, "/velmora/job");
  ASSERT_EQ(job->types, "sss");
  // The feedback names the job the reply named.
  EXPECT_EQ(job->strings[0], reply->strings[3]);
  EXPECT_EQ(job->strings[1], "done");
  EXPECT_EQ(job->strings[2], "1/1 台设备已应用");
  auto gamma = device.wait_for_event([](const json::Node& e) {
    return DevsimProcess::member(e, "event") == "command" &&
           DevsimProcess::member(e, "line").find("SET_GAMMA") != std::string::npos;
  });
  EXPECT_TRUE(gamma.has_value()) << "the device never got its gamma back";
  // A missing file fails the message before anything runs: no job.
  expect_reply(client.ask(address, kPort, osc_message("/velmora/snapshot/apply", {"nope.json"})),
               "/velmora/snapshot/apply", "error", "快照文件不存在：nope.json");
  auto no_job = feedback.receive(std::chrono::milliseconds(300));
  ASSERT_TRUE(no_job.has_value());
  EXPECT_EQ(no_job->path, "/velmora/reply");
  EXPECT_FALSE(feedback.receive(std::chrono::milliseconds(300)).has_value())
      << "a refused cue reported a job";

  // After a restart the ids are the new process's: none meets one of the run before.
  const std::string before = reply->strings[3];
  serve.reset();
  serve = start({"--watch-interval", "0"});
  ASSERT_TRUE(serve->started()) << serve->log();
  auto again = client.ask(address, kPort, osc_message("/velmora/snapshot/apply", {"show.json"}));
  expect_reply(again, "/velmora/snapshot/apply", "ok", "1/1 台设备已应用", true);
  const auto tag = [](const std::string& id) { return id.substr(0, id.rfind('-')); };
  EXPECT_NE(tag(again->strings[3]), tag(before)) << again->strings[3] << " after " << before;
}

TEST_F(OscService, SendIsOffUnlessAskedForAndPingAnswersTheVersion) {
  DevsimProcess device(std::vector<std::string>{});
  ASSERT_TRUE(device.started()) << device.error();
  auto serve = start();
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient client("127.0.0.1");
  const std::string line = R"({"cmd":"DELETE_FILE","name":"show.mp4"})";
  expect_reply(client.ask(address, kPort, osc_message("/velmora/send", {device.address(), line})),
               "/velmora/send", "error", "/velmora/send is off");
  auto received = device.wait_for_event(
      [](const json::Node& e) { return DevsimProcess::member(e, "event") == "command"; },
      std::chrono::milliseconds(500));
  EXPECT_FALSE(received.has_value()) << "the device got a command";
  auto pong = client.ask(address, kPort, osc_message("/velmora/ping"));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->path, "/velmora/pong");
  EXPECT_EQ(pong->strings, std::vector<std::string>{std::string(kVersion)});
}

TEST_F(OscService, ALongReplyIsCutToOneDatagram) {
  // 300 devices that refuse connections: the per-device detail is far beyond a datagram.
  const auto folder = data_home / "com.velmora.console" / "snapshots";
  std::filesystem::create_directories(folder);
  std::ofstream file(folder / "big.json");
  file << R"({"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00","group_id":1,)"
       << R"("matrix_rows":15,"matrix_cols":20,"devices":[)";
  for (int i = 0; i < 300; ++i)
    file << (i == 0 ? "" : ",") << R"({"ip":"127.77.)" << 1 + i / 250 << "." << 1 + i % 250
         << R"(","row":)" << i / 20 << R"(,"col":)" << i % 20
         << R"(,"blend_pct":15,"enable_feather":true,"show_red_zone":false,"color_r":1.0,)"
         << R"("color_g":1.0,"color_b":1.0,"brightness":1.0,"gamma":2.2})";
  file << "]}";
  file.close();
  auto serve = start();
  ASSERT_TRUE(serve->started()) << serve->log();
  OscClient client("127.0.0.1");
  client.send(address, kPort, osc_message("/velmora/snapshot/apply", {"big.json"}));
  auto reply = client.receive(std::chrono::seconds(120));
  ASSERT_TRUE(reply.has_value()) << "no reply: " << serve->log();
  ASSERT_EQ(reply->types, "ssss");
  EXPECT_TRUE(reply->strings[3].starts_with("j-")) << reply->strings[3];
  EXPECT_NE(reply->strings[2].find("127.77.1.1"), std::string::npos) << reply->strings[2];
  EXPECT_TRUE(reply->strings[2].ends_with("…")) << reply->strings[2];
  EXPECT_LE(reply->strings[2].size(), 8192u);
}

TEST_F(OscService, EndsCleanlyOnSigterm) {
  auto serve = start();
  ASSERT_TRUE(serve->started()) << serve->log();
  const int status = serve->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(serve->log().find("stopped"), std::string::npos) << serve->log();
}

}  // namespace
}  // namespace velmora::test_support
