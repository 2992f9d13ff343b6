// The show-control service inside a namespace lab of simulated devices: a QLab-style OSC message
// (from oscsend and from a client that reads the reply) and a Companion-style HTTP call (curl)
// each reach every device with the global command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/lab.hpp"
#include "support/scratch_dir.hpp"
#include "support/serve_process.hpp"

namespace velmora::testing {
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

  status = serve.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve.log();
}

}  // namespace
}  // namespace velmora::testing
