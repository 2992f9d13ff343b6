// SPDX-License-Identifier: MIT
// The device checks: the address and vocabulary commands every face may ask, and the rule the
// service holds other programs' device requests to. Nothing here touches the network.
#include <gtest/gtest.h>

#include "commands/device_checks.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

using test_support::CommandRunner;

// Two tables of requests pin the device checks from both sides. The first sends each row through a
// command runner, as a caller would, and compares the whole rendered answer. The second hands
// parsed arguments straight to check_device_request, so only the rule is asked and no command
// runs. Both expect a refusal to carry the operator's text and the kind invalid_argument. Rows are
// independent of each other, so a new case needs only a new row.
TEST(DeviceCheckCommands, AnswerWhatTheyCheckOrRefuseWithTheOperatorsText) {
  CommandRunner console;
  const struct {
    const char* command;
    // cmdJson is a JSON document carried inside a JSON string, so its quotes are escaped once more
    // than those of the outer object.
    const char* args;
    // After "ok:" comes the value as JSON text, so a string keeps its quotes: a SET_GAMMA line
    // answers ok:"SET_GAMMA", the name alone without its gamma.
    const char* answer;  // "ok:…" or "error:…"
  } cases[] = {
      {"check_device_address", R"({"ip":"10.0.0.21"})", R"(ok:"10.0.0.21")"},
      {"check_device_address", R"({"ip":"[fe80::1]"})", R"(ok:"[fe80::1]")"},
      {"check_device_address", R"({"ip":"localhost"})", "error:IP 格式错误：localhost"},
      {"check_device_address", R"({"ip":" 10.0.0.1"})", "error:IP 格式错误： 10.0.0.1"},
      {"check_device_address", R"({"ip":"10.0.0.1:8888"})", "error:IP 格式错误：10.0.0.1:8888"},
      {"check_device_address", R"({"ip":"010.0.0.1"})", "error:IP 格式错误：010.0.0.1"},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"SET_GAMMA\",\"gamma\":2.2}"})",
       R"(ok:"SET_GAMMA")"},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"BLACKOUT\"}"})", R"(ok:"BLACKOUT")"},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"SET_GAMA\"}"})",
       "error:未知的设备指令：SET_GAMA，最接近的已知指令是 SET_GAMMA"},
      // The vocabulary is upper case; a lower-case name is a typo with a suggestion.
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"list_files\"}"})",
       "error:未知的设备指令：list_files，最接近的已知指令是 LIST_FILES"},
      {"check_device_command", R"({"cmdJson":"{}"})",
       R"(error:不是设备指令：需要一个带 "cmd" 的 JSON 对象)"},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":5}"})",
       R"(error:不是设备指令：需要一个带 "cmd" 的 JSON 对象)"},
      {"check_device_command", R"({"cmdJson":"[\"PLAY\"]"})",
       R"(error:不是设备指令：需要一个带 "cmd" 的 JSON 对象)"},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"PLAY\""})",
       R"(error:不是设备指令：需要一个带 "cmd" 的 JSON 对象)"},
      {"check_device_command", R"({})",
       "error:invalid args `cmdJson` for command `check_device_command`: command "
       "check_device_command missing required key cmdJson"},
  };
  for (const auto& c : cases) {
    const CommandOutcome outcome = console.run(c.command, c.args);
    EXPECT_EQ(test_support::answer_text(outcome), c.answer) << c.command << " " << c.args;
    if (!outcome) {
      // The rendered text does not show the failure's kind, so it is checked on its own.
      EXPECT_EQ(outcome.kind(), FailureKind::invalid_argument) << c.args;
    }
  }
}

// A row passes when its command is known, when "raw" is true beside cmdJson, or when the request
// is malformed in a way the command refuses itself, such as an ip of 5 or a missing cmdJson. FLY
// therefore passes with the outer "raw":true, but not with false or with "raw" inside the line.
TEST(DeviceRequestRule, RefusesOnlyAnUnknownCommandNotMarkedRaw) {
  const struct {
    const char* command;
    const char* args;
    // Otherwise the start of the expected error. Empty means only that this rule does not object:
    // the localhost row passes here although its address is bad.
    const char* refusal;  // "" when the request may run
  } cases[] = {
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"TOGGLE_GRID\"}"})", ""},
      {"send_tcp_query", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})", ""},
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}"})",
       "未知的设备指令：FLY，最接近的已知指令是 PLAY"},
      {"send_tcp_query", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"LIST_FILE\"}"})",
       "未知的设备指令：LIST_FILE，最接近的已知指令是 LIST_FILES"},
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"not json"})",
       R"(不是设备指令：需要一个带 "cmd" 的 JSON 对象)"},
      // Inside the line "raw" is only a member the device would see.
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"FLY\",\"raw\":true}"})",
       "未知的设备指令：FLY，最接近的已知指令是 PLAY"},
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}","raw":true})", ""},
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}","raw":false})",
       "未知的设备指令：FLY，最接近的已知指令是 PLAY"},
      {"send_tcp_command", R"({"ip":"10.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}","raw":"yes"})",
       "invalid args `raw` for command `send_tcp_command`: "},
      // What the command refuses itself keeps its own text: the address comes first.
      {"send_tcp_command", R"({"ip":"localhost","cmdJson":"{\"cmd\":\"FLY\"}"})", ""},
      {"send_tcp_command", R"({"ip":5,"cmdJson":"{\"cmd\":\"FLY\"}"})", ""},
      {"send_tcp_query", R"({"ip":"10.0.0.2"})", ""},
      {"broadcast_global_command", R"({"cmd":"PAUSE","prefix":"GLOBAL"})", ""},
      {"broadcast_global_command", R"({"cmd":"PAUS","prefix":"GLOBAL"})",
       "未知的设备指令：PAUS，最接近的已知指令是 PAUSE"},
      {"broadcast_global_command", R"({"cmd":"PAUS","prefix":"GLOBAL","raw":true})", ""},
      {"broadcast_global_command", R"({"cmd":7,"prefix":"GLOBAL"})", ""},
      // Other commands carry no device command line of their own.
      {"send_device_config", R"({"ip":"10.0.0.2","config":{}})", ""},
      {"check_device_command", R"({"cmdJson":"{\"cmd\":\"FLY\"}"})", ""},
  };
  for (const auto& c : cases) {
    auto args = arguments_from_text(c.args);
    // Fatal, because the arguments are dereferenced on the next line.
    ASSERT_TRUE(args) << c.args;
    const Status checked = check_device_request(c.command, *args);
    // Looks at the first character because == against "" would compare pointers, not text.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << c.command << " " << c.args << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << c.command << " " << c.args;
    // Only the start is compared, so the "raw":"yes" row can stop after the colon and leave the
    // type error's wording open.
    EXPECT_TRUE(checked.error().starts_with(c.refusal)) << c.args << ": " << checked.error();
    EXPECT_EQ(checked.kind(), FailureKind::invalid_argument) << c.args;
  }
  // Arguments that are raw bytes hold no cmdJson member to judge, so even a command the rule
  // covers passes.
  EXPECT_TRUE(check_device_request("send_tcp_command", RawBytes{"x"}));
}

}  // namespace
}  // namespace velmora
