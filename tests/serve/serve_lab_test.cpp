// SPDX-License-Identifier: MIT
// The show-control service inside a namespace lab of simulated devices: a QLab-style OSC message
// (from oscsend and from a client that reads the reply) and a Companion-style HTTP call (curl)
// each reach every device with the global command; the walls' readiness is told and asked over
// OSC and HTTP, and a restore runs as an HTTP job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json.hpp"
#include "support/lab.hpp"
#include "support/scratch_dir.hpp"
#include "support/serve_process.hpp"

namespace velmora::test_support {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits up to 5 s for every device's log to hold the datagram `payload` as a global command.
bool every_device_got(const Lab& lab, int devices, const std::string& payload) {
  std::string escaped;
  for (char c : payload) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string wanted = "\"line\":\"" + escaped + "\"";
  for (int attempt = 0; attempt < 100; ++attempt) {
    int got = 0;
    for (int k = 1; k <= devices; ++k)
      if (read_file(lab.events(k)).find(wanted) != std::string::npos) ++got;
    if (got == devices) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ServeLab : public ::testing::Test {
 protected:
  ScratchDir scratch{"velmora-serve-lab"};
  const std::filesystem::path work = scratch.path();
};

TEST_F(ServeLab, GlobalCommandsReachEveryDevice) {
  constexpr int kDevices = 3;
  Lab lab({"--devices", std::to_string(kDevices)});
  ENTER_LAB(lab);
  const auto token_file = work / "token";
  ServeProcess serve(
      {"--http", "127.0.0.1:9870", "--osc", "127.0.0.1:9871", "--token-file", token_file.string()});
  ASSERT_TRUE(serve.started()) << serve.log();

  // OSC with a reply, every global address, default prefix and a given one.
  OscClient client("127.0.0.1");
  struct Case {
    std::string address;
    std::vector<std::string> strings;
    std::string datagram;
  };
  const Case cases[] = {
      {"/velmora/play", {}, R"({"cmd":"PLAY","prefix":"GLOBAL"})"},
      {"/velmora/pause", {}, R"({"cmd":"PAUSE","prefix":"GLOBAL"})"},
      {"/velmora/stop", {"GROUP2"}, R"({"cmd":"STOP","prefix":"GROUP2"})"},
      {"/velmora/blackout", {}, R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"},
  };
  for (const Case& c : cases) {
    auto reply = client.ask("127.0.0.1", 9871, osc_message(c.address, c.strings));
    ASSERT_TRUE(reply.has_value()) << c.address;
    EXPECT_EQ(reply->strings, (std::vector<std::string>{c.address, "ok", "广播指令已发送"}));
    EXPECT_TRUE(every_device_got(lab, kDevices, c.datagram)) << c.address;
  }

  // QLab-style: a plain OSC sender that never reads the reply.
  std::string output;
  int status = Lab::run({"oscsend", "127.0.0.1", "9871", "/velmora/blackout", "s", "QLAB"}, output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_TRUE(every_device_got(lab, kDevices, R"({"cmd":"BLACKOUT","prefix":"QLAB"})"));

  // Companion-style: an HTTP POST with the bearer token.
  std::string token = read_file(token_file);
  token.erase(token.find_last_not_of("\n") + 1);
  status = Lab::run({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-d",
                     R"({"cmd":"PLAY","prefix":"COMPANION"})",
                     "http://127.0.0.1:9870/api/v1/commands/broadcast_global_command"},
                    output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, R"({"ok":"广播指令已发送"})");
  EXPECT_TRUE(every_device_got(lab, kDevices, R"({"cmd":"PLAY","prefix":"COMPANION"})"));

  // No device watch runs here: the device list is what the scans run through the service found,
  // empty before the first, every device after a client's scan_devices.
  const std::vector<std::string> get_devices{"curl", "-sS", "-H", "Authorization: Bearer " + token,
                                             "http://127.0.0.1:9870/api/v1/devices"};
  status = Lab::run(get_devices, output);
  EXPECT_EQ(output, "[]");
  status = Lab::run({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-d", "{}",
                     "http://127.0.0.1:9870/api/v1/commands/scan_devices"},
                    output);
  ASSERT_TRUE(output.starts_with(R"({"ok":)")) << output;
  std::set<std::string> listed;
  for (int attempt = 0; attempt < 100 && listed.size() < kDevices; ++attempt) {
    status = Lab::run(get_devices, output);
    auto devices = json::parse(output);
    ASSERT_TRUE(devices.ok()) << output;
    listed.clear();
    for (const json::Node& device : devices->items) {
      const json::Node* online = device.find("online");
      if (online != nullptr && online->boolean) listed.insert(device.find("ip")->string);
    }
    if (listed.size() < kDevices) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kDevices)) << output;

  status = serve.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve.log();
}

// How many of the device's logged lines hold the global command `payload`.
int times_got(const Lab& lab, int k, const std::string& payload) {
  std::string escaped;
  for (char c : payload) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string log = read_file(lab.events(k));
  int n = 0;
  for (auto at = log.find(escaped); at != std::string::npos; at = log.find(escaped, at + 1)) ++n;
  return n;
}

// The next feedback message at `address` (others are skipped); nothing after `limit`.
std::optional<OscReply> next_at(const OscClient& feedback, const std::string& address,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = feedback.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (message && message->path == address) return message;
  }
  return std::nullopt;
}

// A cue with one argument of any type, as button surfaces send presses and releases.
Datagram cue(const std::string& address, char type, double value) {
  lo_message message = lo_message_new();
  if (type == 'i') lo_message_add_int32(message, static_cast<std::int32_t>(value));
  if (type == 'f') lo_message_add_float(message, static_cast<float>(value));
  if (type == 'T') lo_message_add_true(message);
  if (type == 'F') lo_message_add_false(message);
  std::size_t size = lo_message_length(message, address.c_str());
  Datagram bytes(size);
  lo_message_serialise(message, address.c_str(), bytes.data(), &size);
  lo_message_free(message);
  return bytes;
}

TEST_F(ServeLab, PressesActReleasesAreIgnoredAndFeedbackFollowsTheWall) {
  constexpr int kDevices = 2;
  Lab lab({"--devices", std::to_string(kDevices)});
  ENTER_LAB(lab);
  OscClient feedback("127.0.0.1");
  ASSERT_TRUE(feedback.bound());
  const auto token_file = work / "token";
  ServeProcess serve({"--http", "127.0.0.1:9870", "--osc", "127.0.0.1:9871", "--osc-feedback",
                      "127.0.0.1:" + std::to_string(feedback.port()), "--watch-interval", "1",
                      "--token-file", token_file.string()});
  ASSERT_TRUE(serve.started()) << serve.log();

  // The watch's first scan finds both devices.
  std::set<std::string> online;
  for (int i = 0; i < kDevices; ++i) {
    auto message = next_at(feedback, "/velmora/device/online", std::chrono::seconds(10));
    ASSERT_TRUE(message.has_value()) << serve.log();
    ASSERT_EQ(message->types, "s");
    online.insert(message->strings[0]);
  }
  EXPECT_EQ(online, (std::set<std::string>{lab.address(1), lab.address(2)}));

  // Presses act, releases are answered with nothing and send nothing.
  OscClient client("127.0.0.1");
  struct Case {
    std::string address;
    char type;
    double value;
    std::string datagram;  // empty for a release
  };
  const Case cases[] = {
      {"/velmora/play", 'i', 1, R"({"cmd":"PLAY","prefix":"GLOBAL"})"},
      {"/velmora/pause", 'f', 0.5, R"({"cmd":"PAUSE","prefix":"GLOBAL"})"},
      {"/velmora/stop", 'T', 0, R"({"cmd":"STOP","prefix":"GLOBAL"})"},
      {"/velmora/play", 'i', 0, ""},
      {"/velmora/pause", 'f', 0, ""},
      {"/velmora/blackout", 'F', 0, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.address + " " + c.type + " " + std::to_string(c.value);
    auto reply = client.ask("127.0.0.1", 9871, cue(c.address, c.type, c.value));
    if (c.datagram.empty()) {
      EXPECT_FALSE(reply.has_value()) << what << " was answered";
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << what;
    EXPECT_EQ(reply->strings, (std::vector<std::string>{c.address, "ok", "广播指令已发送"}))
        << what;
    EXPECT_TRUE(every_device_got(lab, kDevices, c.datagram)) << what;
    // The feedback address gets the same reply.
    auto copy = next_at(feedback, "/velmora/reply", std::chrono::seconds(5));
    ASSERT_TRUE(copy.has_value()) << what;
    EXPECT_EQ(copy->strings, reply->strings) << what;
  }
  // The releases above sent nothing: each press's command reached each device exactly once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int k = 1; k <= kDevices; ++k) {
    EXPECT_EQ(times_got(lab, k, R"({"cmd":"PLAY","prefix":"GLOBAL"})"), 1) << k;
    EXPECT_EQ(times_got(lab, k, R"({"cmd":"PAUSE","prefix":"GLOBAL"})"), 1) << k;
    EXPECT_EQ(times_got(lab, k, R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"), 0) << k;
  }
  // The same from liblo's own sender: a release, then a press.
  std::string output;
  int status = Lab::run({"oscsend", "127.0.0.1", "9871", "/velmora/blackout", "i", "0"}, output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  status = Lab::run({"oscsend", "127.0.0.1", "9871", "/velmora/blackout", "i", "1"}, output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_TRUE(every_device_got(lab, kDevices, R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(times_got(lab, 1, R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"), 1);
  // A surface that sends press and release as strings: each press acts once, as GLOBAL, and no
  // device ever hears the prefixes "1" or "0".
  for (const char* text : {"1", "0", "true", "false"}) {
    status = Lab::run({"oscsend", "127.0.0.1", "9871", "/velmora/stop", "s", text}, output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int k = 1; k <= kDevices; ++k) {
    EXPECT_EQ(times_got(lab, k, R"({"cmd":"STOP","prefix":"GLOBAL"})"), 3) << k;
    for (const char* prefix : {"1", "0", "true", "false"})
      EXPECT_EQ(times_got(lab, k, std::string(R"({"cmd":"STOP","prefix":")") + prefix + "\"}"), 0)
          << k << " " << prefix;
  }

  // GET /api/v1/devices: both seen, online, with their scan values and a last-seen time.
  std::string token = read_file(token_file);
  token.erase(token.find_last_not_of("\n") + 1);
  const std::vector<std::string> get_devices{"curl", "-sS", "-H", "Authorization: Bearer " + token,
                                             "http://127.0.0.1:9870/api/v1/devices"};
  status = Lab::run(get_devices, output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  auto devices = json::parse(output);
  ASSERT_TRUE(devices.ok()) << output;
  ASSERT_EQ(devices->items.size(), 2u) << output;
  for (const json::Node& device : devices->items) {
    ASSERT_NE(device.find("ip"), nullptr) << output;
    ASSERT_NE(device.find("group"), nullptr) << output;
    ASSERT_NE(device.find("lastSeen"), nullptr) << output;
    EXPECT_EQ(device.find("lastSeen")->string.size(), 20u) << output;  // 2026-12-16T15:02:24Z
    EXPECT_TRUE(device.find("online")->boolean) << output;
    ASSERT_NE(device.find("missedScans"), nullptr) << output;
  }

  // A device that leaves the network goes offline after two missed scans.
  ASSERT_EQ(lab.device_exec(2, "ip link set eth0 down"), 0);
  auto offline = next_at(feedback, "/velmora/device/offline", std::chrono::seconds(15));
  ASSERT_TRUE(offline.has_value()) << serve.log();
  EXPECT_EQ(offline->strings, std::vector<std::string>{lab.address(2)});
  status = Lab::run(get_devices, output);
  devices = json::parse(output);
  ASSERT_TRUE(devices.ok() && devices->items.size() == 2u) << output;
  // Still listed, offline, with the scans it missed in a row.
  for (const json::Node& device : devices->items) {
    const bool answering = device.find("ip")->string == lab.address(1);
    EXPECT_EQ(device.find("online")->boolean, answering) << output;
    if (!answering) {
      EXPECT_GE(device.find("missedScans")->integer, 2) << output;
    }
  }

  status = serve.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve.log();
}

// GET of a resource of the service with the token, parsed.
json::Node get_json(const std::string& token, const std::string& path) {
  std::string output;
  const int status = Lab::run(
      {"curl", "-sS", "-H", "Authorization: Bearer " + token, "http://127.0.0.1:9870" + path},
      output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << ": " << output;
  auto parsed = json::parse(output);
  EXPECT_TRUE(parsed.ok()) << path << ": " << output;
  return parsed.ok() ? *parsed : json::Node{};
}

TEST_F(ServeLab, WallReadinessIsToldToTalliesAndAnsweredOverOscAndHttp) {
  Lab lab({"--devices", "2", "--cols", "2", "--all-args", "--group 1"});
  ENTER_LAB(lab);
  OscClient feedback("127.0.0.1");
  ASSERT_TRUE(feedback.bound());
  const auto token_file = work / "token";
  ServeProcess serve({"--http", "127.0.0.1:9870", "--osc", "127.0.0.1:9871", "--osc-feedback",
                      "127.0.0.1:" + std::to_string(feedback.port()), "--watch-interval", "1",
                      "--token-file", token_file.string()},
                     {"XDG_DATA_HOME=" + (work / "data").string()});
  ASSERT_TRUE(serve.started()) << serve.log();

  // Once the watch's scans are in the record, the tally learns group 1's state unasked.
  std::optional<OscReply> tally;
  for (int i = 0; i < 20 && !(tally && tally->ints == std::vector<std::int32_t>{1, 1}); ++i)
    tally = next_at(feedback, "/velmora/wall/ready", std::chrono::seconds(2));
  ASSERT_TRUE(tally.has_value()) << serve.log();
  EXPECT_EQ(tally->types, "ii");
  EXPECT_EQ(tally->ints, (std::vector<std::int32_t>{1, 1})) << serve.log();

  // Asked over OSC: the group, its state and the record's summary, to the sender.
  OscClient client("127.0.0.1");
  auto status = client.ask("127.0.0.1", 9871, cue("/velmora/wall/status", 'i', 1));
  ASSERT_TRUE(status.has_value()) << serve.log();
  EXPECT_EQ(status->path, "/velmora/wall/status");
  EXPECT_EQ(status->types, "iss");
  EXPECT_EQ(status->ints.at(0), 1);
  EXPECT_EQ(status->strings.at(1), "ready");
  EXPECT_TRUE(status->strings.at(2).starts_with("组 1")) << status->strings.at(2);
  // A group that is no whole number is refused on the reply address.
  auto refused = client.ask("127.0.0.1", 9871, cue("/velmora/wall/status", 'f', 1.5));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->path, "/velmora/reply");
  EXPECT_EQ(refused->strings.at(1), "error");

  // Over HTTP: every group with its flag, and one group's whole status.
  std::string token = read_file(token_file);
  token.erase(token.find_last_not_of("\n") + 1);
  auto walls = get_json(token, "/api/v1/walls");
  ASSERT_EQ(walls.items.size(), 1u);
  EXPECT_EQ(walls.items[0].find("group")->integer, 1);
  EXPECT_TRUE(walls.items[0].find("ready")->boolean);
  auto wall = get_json(token, "/api/v1/walls/1");
  ASSERT_NE(wall.find("cells"), nullptr);
  EXPECT_EQ(wall.find("cells")->items.size(), 2u);

  // A device leaves the network: the tally turns off without being asked.
  ASSERT_EQ(lab.device_exec(2, "ip link set eth0 down"), 0);
  tally.reset();
  for (int i = 0; i < 20 && !(tally && tally->ints == std::vector<std::int32_t>{1, 0}); ++i)
    tally = next_at(feedback, "/velmora/wall/ready", std::chrono::seconds(2));
  ASSERT_TRUE(tally.has_value() && tally->ints == (std::vector<std::int32_t>{1, 0})) << serve.log();
  wall = get_json(token, "/api/v1/walls/1");
  EXPECT_FALSE(wall.find("ready")->boolean);
  bool offline_named = false;
  for (const json::Node& cell : wall.find("cells")->items)
    for (const json::Node& issue : cell.find("issues")->items)
      offline_named =
          offline_named || (cell.find("ip")->string == lab.address(2) && issue.string == "offline");
  EXPECT_TRUE(offline_named) << "the cell of " << lab.address(2) << " is not offline";
  status = client.ask("127.0.0.1", 9871, cue("/velmora/wall/status", 'i', 1));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->strings.at(1), "not_ready");

  // restore_wall as an HTTP job: a dry run, polled until it ends.
  std::string output;
  int run = Lab::run({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-d",
                      R"({"group":1,"dryRun":true,"jobId":"restore-1"})",
                      "http://127.0.0.1:9870/api/v1/jobs/restore_wall"},
                     output);
  ASSERT_TRUE(WIFEXITED(run) && WEXITSTATUS(run) == 0) << output;
  json::Node job;
  for (int i = 0; i < 100; ++i) {
    job = get_json(token, "/api/v1/jobs/restore-1");
    if (job.find("state") != nullptr && job.find("state")->string != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(job.find("state"), nullptr);
  EXPECT_EQ(job.find("command")->string, "restore_wall");
  EXPECT_EQ(job.find("state")->string, "done");
  ASSERT_NE(job.find("value"), nullptr);
  EXPECT_TRUE(job.find("value")->find("dryRun")->boolean);

  const int stopped = serve.stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << serve.log();
}

// How many of the files `stem`1 … `stem`N exist.
int files_there(const std::filesystem::path& folder, const std::string& stem, int count) {
  int there = 0;
  for (int i = 1; i <= count; ++i)
    if (std::filesystem::exists(folder / (stem + std::to_string(i)))) ++there;
  return there;
}

TEST_F(ServeLab, ABlackoutGoesOutWhileHttpQueriesHangOnADevice) {
  // Device 1 takes queries and never answers: each one waits out its 3 s receive time.
  Lab lab({"--devices", "2", "--device-args", "1", "--query-mode none"});
  ENTER_LAB(lab);
  const auto token_file = work / "token";
  ServeProcess serve(
      {"--http", "127.0.0.1:9870", "--osc", "127.0.0.1:9871", "--token-file", token_file.string()});
  ASSERT_TRUE(serve.started()) << serve.log();
  std::string token = read_file(token_file);
  token.erase(token.find_last_not_of("\n") + 1);
  const std::string hung = lab.address(1);

  // 24 clients query the hung device at once, more than the service has HTTP workers.
  constexpr int kHung = 24;
  std::string output;
  const std::string queries =
      "for i in $(seq " + std::to_string(kHung) +
      "); do (curl -sS -m 120 -H 'Authorization: " + "Bearer " + token + "' -d '{\"ip\":\"" + hung +
      "\",\"cmdJson\":\"{\\\"cmd\\\":\\\"LIST_FILES\\\"}\"}' " +
      "http://127.0.0.1:9870/api/v1/commands/send_tcp_query > " + (work / "q").string() +
      "$i.out 2>&1; touch " + (work / "done").string() + "$i) < /dev/null & done";
  ASSERT_EQ(Lab::run({"bash", "-c", queries}, output), 0) << output;
  for (int i = 0; i < 100 && read_file(lab.events(1)).find("LIST_FILES") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(files_there(work, "done", kHung), 0) << "the queries did not hang";

  // A cue over HTTP and one over OSC land while every query still waits.
  const int status = Lab::run({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-d",
                               R"({"cmd":"BLACKOUT","prefix":"HUNG24"})",
                               "http://127.0.0.1:9870/api/v1/commands/broadcast_global_command"},
                              output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, R"({"ok":"广播指令已发送"})");
  OscClient client("127.0.0.1");
  auto reply = client.ask("127.0.0.1", 9871, osc_message("/velmora/blackout", {"OSC24"}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->strings,
            (std::vector<std::string>{"/velmora/blackout", "ok", "广播指令已发送"}));
  EXPECT_TRUE(every_device_got(lab, 2, R"({"cmd":"BLACKOUT","prefix":"HUNG24"})"));
  EXPECT_TRUE(every_device_got(lab, 2, R"({"cmd":"BLACKOUT","prefix":"OSC24"})"));
  EXPECT_EQ(files_there(work, "done", kHung), 0) << "the cues waited for the hung queries";

  // Then every hung query ends with its own time-out, none lost.
  for (int i = 0; i < 600 && files_there(work, "done", kHung) < kHung; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(files_there(work, "done", kHung), kHung);
  for (int i = 1; i <= kHung; ++i)
    EXPECT_NE(read_file(work / ("q" + std::to_string(i) + ".out")).find("\"error\""),
              std::string::npos)
        << i;
  const int stopped = serve.stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << serve.log();
}

}  // namespace
}  // namespace velmora::test_support
