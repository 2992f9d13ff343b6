// SPDX-License-Identifier: MIT
// The service's request mapping without sockets: HTTP routing and refusals, OSC decoding,
// addresses and replies, the source allow list, the token file, the walls' readiness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>

#include "commands/registry.hpp"
#include "common/utf8.hpp"
#include "serve/http_api.hpp"
#include "serve/log_text.hpp"
#include "serve/osc_api.hpp"
#include "serve/token.hpp"
#include "serve/walls.hpp"
#include "support/command_runner.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"
#include "version/version.hpp"

namespace velmora::serve {
namespace {

using velmora::test_support::NullHost;
using velmora::test_support::ScratchDir;

class HttpRouting : public ::testing::Test {
 protected:
  HttpRouting() { register_all_commands(table); }
  NullHost host;
  CommandTable table{host};
  const std::string token = std::string(64, 'a');
  const std::string bearer = "Bearer " + token;
};

int status_of(const HttpRoute& route) {
  if (const auto* reply = std::get_if<HttpReply>(&route)) return reply->status;
  return 0;  // passed the checks
}

TEST_F(HttpRouting, RefusalsInOrder) {
  struct Case {
    const char* name;
    HttpRequestHead head;
    int status;
  };
  const std::string wrong = "Bearer " + std::string(64, 'b');
  const std::string short_token = "Bearer " + token.substr(0, 63);
  const std::string basic = "Basic " + token;
  const std::string lower_case = "bearer " + token;
  const Case cases[] = {
      {"origin beats a good token",
       {"POST", "/api/v1/commands/scan_devices", bearer, "http://evil.example", {}},
       403},
      {"origin without a token", {"GET", "/api/v1/commands", {}, "null", {}}, 403},
      {"no token", {"GET", "/api/v1/commands", {}, {}, {}}, 401},
      {"wrong token", {"GET", "/api/v1/commands", wrong, {}, {}}, 401},
      {"token prefix", {"GET", "/api/v1/commands", short_token, {}, {}}, 401},
      {"basic scheme", {"GET", "/api/v1/commands", basic, {}, {}}, 401},
      {"unknown path", {"GET", "/api/v1/nothing", bearer, {}, {}}, 404},
      {"GET on a command", {"GET", "/api/v1/commands/scan_devices", bearer, {}, {}}, 405},
      {"DELETE on a command", {"DELETE", "/api/v1/commands/scan_devices", bearer, {}, {}}, 405},
      {"GET on an unknown command", {"GET", "/api/v1/commands/scan_device", bearer, {}, {}}, 404},
      {"POST on the list", {"POST", "/api/v1/commands", bearer, {}, {}}, 405},
      {"PUT on the event types", {"PUT", "/api/v1/event-types", bearer, {}, {}}, 405},
      {"POST on the events", {"POST", "/api/v1/events", bearer, {}, {}}, 405},
      {"wrong method without a token", {"POST", "/api/v1/commands", {}, {}, {}}, 401},
      {"unknown command", {"POST", "/api/v1/commands/scan_device", bearer, {}, {}}, 404},
      {"body too large",
       {"POST", "/api/v1/commands/scan_devices", bearer, {}, kMaxBodyBytes + 1},
       413},
      {"body at the limit",
       {"POST", "/api/v1/commands/scan_devices", bearer, {}, kMaxBodyBytes},
       0},
      {"list", {"GET", "/api/v1/commands", bearer, {}, {}}, 0},
      {"event types", {"GET", "/api/v1/event-types", bearer, {}, {}}, 0},
      {"events", {"GET", "/api/v1/events", bearer, {}, {}}, 0},
      {"scheme in lower case", {"GET", "/api/v1/events", lower_case, {}, {}}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_of(route_request(c.head, token, table)), c.status) << c.name;
}

TEST_F(HttpRouting, RoutesToWhatThePathNames) {
  auto run =
      route_request({"POST", "/api/v1/commands/send_tcp_command", bearer, {}, 10}, token, table);
  ASSERT_TRUE(std::holds_alternative<RunCommand>(run));
  EXPECT_EQ(std::get<RunCommand>(run).name, "send_tcp_command");
  EXPECT_TRUE(std::holds_alternative<ListCommands>(
      route_request({"GET", "/api/v1/commands", bearer, {}, {}}, token, table)));
  EXPECT_TRUE(std::holds_alternative<StreamEvents>(
      route_request({"GET", "/api/v1/events", bearer, {}, {}}, token, table)));
  EXPECT_TRUE(std::holds_alternative<ListEventTypes>(
      route_request({"GET", "/api/v1/event-types", bearer, {}, {}}, token, table)));
  // /api/v1/jobs/{x}: x is the command a POST starts, the job a GET reads and a DELETE cancels.
  auto start =
      route_request({"POST", "/api/v1/jobs/send_file_to_device", bearer, {}, 10}, token, table);
  ASSERT_TRUE(std::holds_alternative<StartJob>(start));
  EXPECT_EQ(std::get<StartJob>(start).name, "send_file_to_device");
  auto read = route_request({"GET", "/api/v1/jobs/cue-7", bearer, {}, {}}, token, table);
  ASSERT_TRUE(std::holds_alternative<ReadJob>(read));
  EXPECT_EQ(std::get<ReadJob>(read).id, "cue-7");
  auto cancel = route_request({"DELETE", "/api/v1/jobs/cue-7", bearer, {}, {}}, token, table);
  ASSERT_TRUE(std::holds_alternative<CancelJob>(cancel));
  EXPECT_EQ(std::get<CancelJob>(cancel).id, "cue-7");
  EXPECT_TRUE(std::holds_alternative<ListJobs>(
      route_request({"GET", "/api/v1/jobs", bearer, {}, {}}, token, table)));
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } refused[] = {
      {"POST", "/api/v1/jobs/scan_device", 404,
       R"({"error":"Command scan_device not found","kind":"not_found"})"},
      {"POST", "/api/v1/jobs/send_tcp_command", 400,
       R"({"error":"send_tcp_command is not a background command; POST /api/v1/commands/send_tcp_command runs it","kind":"invalid_argument"})"},
      {"GET", "/api/v1/jobs/a/b", 404,
       R"({"error":"no such resource: GET /api/v1/jobs/a/b","kind":"not_found"})"},
      {"GET", "/api/v1/jobs/", 404,
       R"({"error":"no such resource: GET /api/v1/jobs/","kind":"not_found"})"},
  };
  for (const auto& c : refused) {
    auto route = route_request({c.method, c.path, bearer, {}, {}}, token, table);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(route)) << c.path;
    EXPECT_EQ(std::get<HttpReply>(route).status, c.status) << c.path;
    EXPECT_EQ(std::get<HttpReply>(route).body, c.body) << c.path;
  }
  EXPECT_EQ(status_of(route_request({"GET", "/api/v1/jobs/x", {}, {}, {}}, token, table)), 401);

  auto unknown =
      route_request({"POST", "/api/v1/commands/scan_device", bearer, {}, {}}, token, table);
  EXPECT_EQ(std::get<HttpReply>(unknown).body,
            R"({"error":"Command scan_device not found","kind":"not_found"})");
}

TEST_F(HttpRouting, WallsAreReadByGroup) {
  EXPECT_TRUE(std::holds_alternative<ListWalls>(
      route_request({"GET", "/api/v1/walls", bearer, {}, {}}, token, table)));
  auto one = route_request({"GET", "/api/v1/walls/12", bearer, {}, {}}, token, table);
  ASSERT_TRUE(std::holds_alternative<ReadWall>(one));
  EXPECT_EQ(std::get<ReadWall>(one).group, 12);
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } refused[] = {
      {"GET", "/api/v1/walls/0", 400,
       R"j({"error":"not a group: \"0\" (a whole number from 1)","kind":"invalid_argument"})j"},
      {"GET", "/api/v1/walls/-1", 400,
       R"j({"error":"not a group: \"-1\" (a whole number from 1)","kind":"invalid_argument"})j"},
      {"GET", "/api/v1/walls/1x", 400,
       R"j({"error":"not a group: \"1x\" (a whole number from 1)","kind":"invalid_argument"})j"},
      {"GET", "/api/v1/walls/", 400,
       R"j({"error":"not a group: \"\" (a whole number from 1)","kind":"invalid_argument"})j"},
      {"GET", "/api/v1/walls/99999999999", 400,
       R"j({"error":"not a group: \"99999999999\" (a whole number from 1)","kind":"invalid_argument"})j"},
      {"GET", "/api/v1/walls/1/cells", 404,
       R"({"error":"no such resource: GET /api/v1/walls/1/cells","kind":"not_found"})"},
      {"POST", "/api/v1/walls/1", 405,
       R"({"error":"POST is not allowed on /api/v1/walls/1; use GET, HEAD","kind":"invalid_argument"})"},
      {"DELETE", "/api/v1/walls", 405,
       R"({"error":"DELETE is not allowed on /api/v1/walls; use GET, HEAD","kind":"invalid_argument"})"},
  };
  for (const auto& c : refused) {
    auto route = route_request({c.method, c.path, bearer, {}, {}}, token, table);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(route)) << c.path;
    EXPECT_EQ(std::get<HttpReply>(route).status, c.status) << c.path;
    EXPECT_EQ(std::get<HttpReply>(route).body, c.body) << c.path;
  }
  // The token guards the walls as every other resource.
  EXPECT_EQ(status_of(route_request({"GET", "/api/v1/walls/1", {}, {}, {}}, token, table)), 401);
  EXPECT_EQ(status_of(route_request({"GET", "/api/v1/walls", {}, {}, {}}, token, table)), 401);
}

// A wall_status answer as the table would give it.
json::Value wall_answer(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? json::to_value(*parsed) : json::Value();
}

TEST(Walls, StatusArgumentsListAndReadiness) {
  EXPECT_EQ(json::write_compact(wall_status_arguments(2, std::nullopt)), R"({"group":2})");
  const json::Value scan = json::Array{json::Record{{"ip", "10.77.0.11"}}};
  EXPECT_EQ(json::write_compact(wall_status_arguments(2, scan)),
            R"({"group":2,"devices":[{"ip":"10.77.0.11"}]})");
  const std::vector<json::Value> statuses{
      wall_answer(R"({"group":1,"ready":true,"problems":[],"summary":"组 1 就绪","cells":[]})"),
      wall_answer(R"j({"group":3,"ready":false,"problems":["(1,2) 离线"],"summary":"组 3：1 项问题",
                     "cells":[{"row":1,"col":2}]})j"),
      // Members missing: not ready, no summary, no problems.
      wall_answer(R"({"group":4})"),
  };
  EXPECT_EQ(json::write_compact(walls_list(statuses)),
            R"([{"group":1,"ready":true,"summary":"组 1 就绪","problems":[]},)"
            R"j({"group":3,"ready":false,"summary":"组 3：1 项问题","problems":["(1,2) 离线"]},)j"
            R"({"group":4,"ready":false,"summary":"","problems":[]}])");
  const WallReadiness three = readiness_of(statuses[1]);
  EXPECT_EQ(three.group, 3);
  EXPECT_FALSE(three.ready);
  EXPECT_EQ(three.summary, "组 3：1 项问题");
}

TEST(Walls, TallyTellsEveryGroupFirstThenOnlyChanges) {
  using Survey = std::vector<WallReadiness>;
  auto groups = [](const Survey& told) {
    std::vector<std::pair<std::int64_t, bool>> out;
    for (const auto& wall : told) out.emplace_back(wall.group, wall.ready);
    return out;
  };
  using Told = std::vector<std::pair<std::int64_t, bool>>;
  ReadinessTally tally;
  const struct {
    Survey survey;
    Told told;
  } steps[] = {
      // At start every group, ready or not.
      {{{1, true, ""}, {2, false, ""}}, {{1, true}, {2, false}}},
      // Nothing changed: nothing told.
      {{{1, true, ""}, {2, false, ""}}, {}},
      // Group 2 became ready, group 5 is new.
      {{{1, true, ""}, {2, true, ""}, {5, false, ""}}, {{2, true}, {5, false}}},
      // Group 1 left the record; when it comes back it is told again.
      {{{2, true, ""}, {5, false, ""}}, {}},
      {{{1, true, ""}, {2, true, ""}, {5, false, ""}}, {{1, true}}},
      {{{1, false, ""}, {2, true, ""}, {5, false, ""}}, {{1, false}}},
  };
  int step = 0;
  for (const auto& s : steps)
    EXPECT_EQ(groups(tally.record(s.survey)), s.told) << "step " << ++step;
  // A record without any group tells nothing, even the first time.
  ReadinessTally empty;
  EXPECT_TRUE(empty.record({}).empty());
}

TEST_F(HttpRouting, AWrongMethodNamesTheOneThatIsAllowed) {
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"GET", "/api/v1/commands/send_tcp_command", "POST"},
      {"PUT", "/api/v1/commands/send_tcp_command", "POST"},
      {"HEAD", "/api/v1/commands/send_tcp_command", "POST"},
      {"POST", "/api/v1/commands", "GET, HEAD"},
      {"DELETE", "/api/v1/event-types", "GET, HEAD"},
      {"POST", "/api/v1/events", "GET, HEAD"},
      {"POST", "/api/v1/jobs", "GET, HEAD"},
      {"PUT", "/api/v1/jobs/job-1", "GET, HEAD, POST, DELETE"},
      {"PATCH", "/api/v1/jobs/send_file_to_device", "GET, HEAD, POST, DELETE"},
      {"PUT", "/api/v1/walls/3", "GET, HEAD"},
      // The health path needs no token, and answers a wrong method without one.
      {"POST", "/api/v1/health", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto route = route_request({c.method, c.path, bearer, {}, {}}, token, table);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(route)) << c.method << " " << c.path;
    const auto& reply = std::get<HttpReply>(route);
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(reply.allow, c.allow) << c.method << " " << c.path;
    auto body = json::parse(reply.body);
    ASSERT_TRUE(body.ok()) << reply.body;
    EXPECT_NE(body->find("error"), nullptr) << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"(,"kind":"invalid_argument"})")) << reply.body;
  }
  EXPECT_EQ(status_of(route_request({"POST", "/api/v1/health", {}, {}, {}}, token, table)), 405);
  // Only a 405 names an Allow header.
  EXPECT_TRUE(
      std::get<HttpReply>(route_request({"GET", "/api/v1/nothing", bearer, {}, {}}, token, table))
          .allow.empty());
}

// Every kind a command can fail with, and the status and body it answers with.
TEST_F(HttpRouting, StatusFollowsTheKindNeverTheText) {
  const struct {
    FailureKind kind;
    int status;
  } cases[] = {
      {FailureKind::invalid_argument, 400},
      {FailureKind::not_found, 422},
      {FailureKind::busy, 409},
      {FailureKind::cancelled, 409},
      {FailureKind::unreachable, 422},
      {FailureKind::device_refused, 422},
      {FailureKind::partial, 422},
      {FailureKind::io, 422},
      {FailureKind::internal, 422},
  };
  for (const auto& c : cases) {
    // The same text for every kind: only the kind may decide.
    const auto reply = reply_for(fail("已取消", c.kind), table, "send_tcp_command");
    EXPECT_EQ(reply.status, c.status) << kind_name(c.kind);
    EXPECT_EQ(reply.body, R"({"error":"已取消","kind":")" + std::string(kind_name(c.kind)) + "\"}");
  }
  // 404 only where the route names no command.
  EXPECT_EQ(reply_for(fail("Command nope not found", FailureKind::not_found), table, "nope").status,
            404);
  EXPECT_EQ(status_for(FailureKind::not_found, true), 404);
  EXPECT_EQ(status_for(FailureKind::not_found, false), 422);
}

// The kinds the commands set where their failures arise, as HTTP answers them; none of these
// touches the network.
TEST(HttpCommandFailures, KindsSetWhereTheFailureArises) {
  velmora::test_support::CommandRunner console;
  const struct {
    const char* command;
    std::string args;
    int status;
    const char* kind;
  } cases[] = {
      {"send_tcp_command", R"({"ip":"localhost","cmdJson":"{}"})", 400, "invalid_argument"},
      {"send_tcp_command", R"({"ip":5,"cmdJson":"{}"})", 400, "invalid_argument"},
      {"send_tcp_command", R"({"cmdJson":"{}"})", 400, "invalid_argument"},
      {"tile_plan",
       R"({"width":0,"height":1080,"rows":2,"cols":2,"blendPct":0,"outWidth":1920,"outHeight":1080})",
       400, "invalid_argument"},
      {"cancel_job", R"({"jobId":"nothing-runs"})", 422, "not_found"},
      {"import_snapshot", R"({"path":"/nonexistent/snapshot.json"})", 422, "not_found"},
      {"send_file_to_device", R"({"ip":"127.0.0.1","filePath":"/nonexistent/clip.mp4"})", 422,
       "not_found"},
      {"send_file_to_device", R"({"ip":"127.0.0.1","filePath":"/"})", 400, "invalid_argument"},
      {"no_such_command", "{}", 404, "not_found"},
  };
  for (const auto& c : cases) {
    const auto answer = console.start(c.command, c.args);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.command;
    const auto reply = reply_for(answer.get(), console.table(), c.command);
    EXPECT_EQ(reply.status, c.status) << c.command << " " << c.args << ": " << reply.body;
    auto body = json::parse(reply.body);
    ASSERT_TRUE(body.ok()) << reply.body;
    ASSERT_NE(body->find("kind"), nullptr) << reply.body;
    EXPECT_EQ(body->find("kind")->string, c.kind) << c.command << " " << c.args;
  }
}

// The service refuses a device command no device knows before it runs; "raw": true sends it.
TEST(HttpDeviceCommands, AnUnknownCommandIsRefusedUnlessMarkedRaw) {
  const struct {
    const char* command;
    const char* body;
    const char* refusal;  // the whole 400 body, "" when the command runs
  } cases[] = {
      {"send_tcp_command", R"({"ip":"127.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}"})",
       R"({"error":"未知的设备指令：FLY，最接近的已知指令是 PLAY","kind":"invalid_argument"})"},
      {"send_tcp_query", R"({"ip":"127.0.0.2","cmdJson":"\"LIST_FILES\""})",
       R"({"error":"不是设备指令：需要一个带 \"cmd\" 的 JSON 对象","kind":"invalid_argument"})"},
      {"broadcast_global_command", R"({"cmd":"BLACKOT","prefix":"GLOBAL"})",
       R"({"error":"未知的设备指令：BLACKOT，最接近的已知指令是 BLACKOUT","kind":"invalid_argument"})"},
      {"send_tcp_command", R"({"ip":"127.0.0.2","cmdJson":"{\"cmd\":\"FLY\"}","raw":true})", ""},
      {"send_tcp_command", R"({"ip":"127.0.0.2","cmdJson":"{\"cmd\":\"SET_GAMMA\"}"})", ""},
      {"tile_plan", R"({"cmdJson":"{\"cmd\":\"FLY\"}"})", ""},
  };
  for (const auto& c : cases) {
    auto args = command_arguments(c.body);
    ASSERT_TRUE(std::holds_alternative<Arguments>(args)) << c.body;
    const auto refusal = device_command_refusal(c.command, std::get<Arguments>(args));
    if (*c.refusal == '\0') {
      EXPECT_FALSE(refusal.has_value()) << c.body << ": " << refusal->body;
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.body;
    EXPECT_EQ(refusal->status, 400) << c.body;
    EXPECT_EQ(refusal->body, c.refusal);
  }
}

TEST(HttpBody, OnlyAUtf8JsonObjectBecomesArguments) {
  struct Case {
    const char* name;
    std::string body;
    int status;  // 0: accepted
    const char* starts;
  };
  const Case cases[] = {
      {"object", R"({"ip":"127.0.0.1"})", 0, ""},
      {"empty object", "{}", 0, ""},
      {"empty body", "", 0, ""},
      {"array", "[1,2]", 400, R"({"error":"body is not a JSON object: found sequence)"},
      {"string", R"("x")", 400, R"({"error":"body is not a JSON object)"},
      {"not JSON", "ip=1", 400, R"({"error":"body is not JSON: )"},
      {"trailing text", "{} x", 400, R"({"error":"body is not JSON: )"},
      {"latin-1 byte", "{\"a\":\"\xe9\"}", 400, R"({"error":"body is not UTF-8 text")"},
      {"over 1 MiB", "{\"a\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}", 413,
       R"({"error":"request body over)"},
  };
  for (const Case& c : cases) {
    auto mapped = command_arguments(c.body);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<Arguments>(mapped)) << c.name;
      continue;
    }

    ASSERT_TRUE(std::holds_alternative<HttpReply>(mapped)) << c.name;
    const auto& reply = std::get<HttpReply>(mapped);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.body.starts_with(c.starts)) << c.name << ": " << reply.body;
    if (c.status == 400) {
      EXPECT_TRUE(reply.body.ends_with(R"(","kind":"invalid_argument"})")) << c.name;
    }
  }
}

TEST_F(HttpRouting, OutcomesAreWrittenAsInvokeWritesThem) {
  const auto ok = reply_for(json::Value("指令发送成功"), table, "send_tcp_command");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":"指令发送成功"})");
  EXPECT_EQ(ok.body, outcome_line(json::Value("指令发送成功")));
  const auto array =
      reply_for(json::Value(json::Array{json::Value("a.mp4")}), table, "slice_video");
  EXPECT_EQ(array.body, R"({"ok":["a.mp4"]})");
  const auto failed =
      reply_for(fail("连接超时：x", FailureKind::unreachable), table, "send_tcp_command");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"({"error":"连接超时：x","kind":"unreachable"})");
}

TEST_F(HttpRouting, CommandListNamesKeysAndDescriptions) {
  auto parsed = json::parse(command_list(table));
  ASSERT_TRUE(parsed.ok());
  const json::Node& list = *parsed;
  ASSERT_EQ(list.items.size(), table.commands().size());
  const json::Node& first = list.items[0];
  EXPECT_EQ(first.find("name")->string, table.commands()[0].name);
  EXPECT_EQ(first.find("keys")->items.size(), table.commands()[0].keys.size());
  EXPECT_FALSE(first.find("description")->string.empty());
  // A command that emits events names them; one that emits none has no "emits".
  for (const json::Node& entry : list.items) {
    const json::Node* emits = entry.find("emits");
    if (entry.find("name")->string == "send_file_to_device") {
      ASSERT_NE(emits, nullptr);
      ASSERT_EQ(emits->items.size(), 2u);
      EXPECT_EQ(emits->items[0].string, "upload-progress");
      EXPECT_EQ(emits->items[1].string, "wall-record-problem");
    }
    if (entry.find("name")->string == "wall_status") {
      EXPECT_EQ(emits, nullptr);
    }
  }
}

TEST(HttpEventTypes, EveryDeclaredEventWithItsPayloadAndCommands) {
  auto parsed = json::parse(event_type_list());
  ASSERT_TRUE(parsed.ok());
  std::map<std::string, std::pair<std::string, std::string>> seen;  // payload, commands
  for (const json::Node& entry : parsed->items) {
    std::string payload, commands;
    for (const json::Node& member : entry.find("payload")->items) payload += member.string + " ";
    for (const json::Node& command : entry.find("commands")->items)
      commands += command.string + " ";
    seen[entry.find("name")->string] = {payload, commands};
  }
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(seen["upload-progress"],
            Row("current total message jobId ip stage address ", "send_file_to_device "));
  EXPECT_EQ(seen["slice-progress"],
            Row("current total message jobId ", "slice_video distribute_video "));
  EXPECT_EQ(seen["distribute-progress"],
            Row("jobId ip row col stage current total message step state attempt bytes sent file "
                "seconds error ",
                "distribute_video "));
  EXPECT_EQ(seen["distribute-plan"],
            Row("jobId group rows cols blendPct cutJobs cutPlan frameRate parallel tiles ",
                "distribute_video "));
  EXPECT_EQ(seen["distribute-summary"],
            Row("jobId group rows cols blendPct scanSeconds sliceSeconds totalSeconds cancelled "
                "refusal sliceError tiles ",
                "distribute_video "));
  EXPECT_EQ(seen["apply-progress"],
            Row("current total message ip row col sent failedCommand error jobId ",
                "apply_snapshot apply_stored_snapshot "));
  EXPECT_EQ(seen["restore-progress"],
            Row("current total message ip stage jobId ", "restore_wall "));
  EXPECT_EQ(seen["wall-record-problem"],
            Row("message ",
                "scan_devices send_tcp_command send_tcp_query broadcast_global_command "
                "send_device_config apply_snapshot apply_stored_snapshot "
                "send_file_to_device distribute_video "));
  EXPECT_EQ(seen.size(), 8u);
}

TEST(HttpEvents, OneBlockPerEventWithItsId) {
  EXPECT_EQ(event_block("k3x9qa-42", "upload-progress", R"({"current":1,"message":"m","total":2})"),
            "id: k3x9qa-42\nevent: upload-progress\ndata: "
            "{\"current\":1,\"message\":\"m\",\"total\":2}\n\n");
  EXPECT_NE(kStreamOpening.find("\nretry: "), std::string_view::npos);
  EXPECT_TRUE(kStreamHeartbeat.starts_with(":"));  // a comment: no event for the client
}

// The reset says what the client sent, cut and made valid UTF-8, in one line without an id (so
// the client's last id stays its own until the first replayed event).
TEST(HttpEvents, AResetEchoesTheClientsIdSafely) {
  EXPECT_EQ(
      reset_block("9", "why", "abc123-5"),
      "event: reset\ndata: {\"lastEventId\":\"9\",\"reason\":\"why\",\"from\":\"abc123-5\"}\n\n");
  const std::string hostile = "\xC0\n" + std::string(5000, 'x');
  const std::string block = reset_block(hostile, "why", "abc123-5");
  EXPECT_TRUE(is_valid_utf8(block));
  EXPECT_LT(block.size(), 300u);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 3);  // event, data, blank line
  EXPECT_EQ(block.find("id:"), std::string::npos);
}

TEST_F(HttpRouting, HealthNeedsNoTokenAndTellsOnlyTheVersion) {
  auto health = route_request({"GET", "/api/v1/health", {}, {}, {}}, token, table);
  ASSERT_TRUE(std::holds_alternative<HttpReply>(health));
  EXPECT_EQ(std::get<HttpReply>(health).status, 200);
  EXPECT_EQ(std::get<HttpReply>(health).body,
            R"({"ok":true,"version":")" + std::string(kVersion) + "\"}");
  // Everything else still needs the token, the device list too.
  EXPECT_EQ(status_of(route_request({"GET", "/api/v1/devices", {}, {}, {}}, token, table)), 401);
  EXPECT_TRUE(std::holds_alternative<ListDevices>(
      route_request({"GET", "/api/v1/devices", bearer, {}, {}}, token, table)));
  // HEAD is GET without the body, wherever GET is answered; another method is 405, token or not.
  EXPECT_EQ(
      std::get<HttpReply>(route_request({"HEAD", "/api/v1/health", {}, {}, {}}, token, table)).body,
      std::get<HttpReply>(health).body);
  EXPECT_TRUE(std::holds_alternative<ListDevices>(
      route_request({"HEAD", "/api/v1/devices", bearer, {}, {}}, token, table)));
  EXPECT_TRUE(std::holds_alternative<ReadJob>(
      route_request({"HEAD", "/api/v1/jobs/j-1", bearer, {}, {}}, token, table)));
  EXPECT_TRUE(std::holds_alternative<ReadWall>(
      route_request({"HEAD", "/api/v1/walls/2", bearer, {}, {}}, token, table)));
  EXPECT_EQ(status_of(route_request({"HEAD", "/api/v1/devices", {}, {}, {}}, token, table)), 401);
  EXPECT_EQ(status_of(route_request({"POST", "/api/v1/health", {}, {}, {}}, token, table)), 405);
}

// ------------------------------------------------------------------------------------- OSC

using Bytes = std::vector<std::uint8_t>;

// Builds a message with liblo from a type string and string/int arguments.
Bytes osc(const char* address, const char* types = "", std::vector<std::string> strings = {}) {
  lo_message message = lo_message_new();
  std::size_t next = 0;
  for (const char* t = types; *t != '\0'; ++t) {
    if (*t == 's') lo_message_add_string(message, strings.at(next++).c_str());
    if (*t == 'i') lo_message_add_int32(message, 7);
    if (*t == 'f') lo_message_add_float(message, 1.5f);
    if (*t == 'h') lo_message_add_int64(message, -3);
    if (*t == 'd') lo_message_add_double(message, 0.25);
    if (*t == 'T') lo_message_add_true(message);
  }
  std::size_t size = lo_message_length(message, address);
  Bytes bytes(size);
  lo_message_serialise(message, address, bytes.data(), &size);
  lo_message_free(message);
  return bytes;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes bundle(std::uint64_t time_tag, const std::vector<Bytes>& elements) {
  Bytes out{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  put_u32(out, static_cast<std::uint32_t>(time_tag >> 32));
  put_u32(out, static_cast<std::uint32_t>(time_tag));
  for (const Bytes& e : elements) {
    put_u32(out, static_cast<std::uint32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

constexpr std::uint64_t kNow = std::uint64_t{3900000000} << 32;

TEST(OscDecode, MessagesAndBundles) {
  auto one = decode_datagram(osc("/velmora/send", "ss", {"10.0.0.1", "{}"}), kNow);
  ASSERT_EQ(one.messages.size(), 1U);
  EXPECT_TRUE(one.problems.empty());
  EXPECT_EQ(one.messages[0].address, "/velmora/send");
  EXPECT_EQ(one.messages[0].types, "ss");
  EXPECT_EQ(one.messages[0].strings, (std::vector<std::string>{"10.0.0.1", "{}"}));

  auto both = decode_datagram(
      bundle(kImmediately,
             {osc("/velmora/play"), bundle(kNow - 5, {osc("/velmora/stop", "s", {"G"})})}),
      kNow);
  ASSERT_EQ(both.messages.size(), 2U);
  EXPECT_TRUE(both.problems.empty());
  EXPECT_EQ(both.messages[0].address, "/velmora/play");
  EXPECT_EQ(both.messages[1].strings, std::vector<std::string>{"G"});
}

TEST(OscDecode, BadInputBecomesProblemsNotMessages) {
  Bytes truncated = osc("/velmora/send", "ss", {"a", "b"});
  truncated.resize(truncated.size() - 4);
  Bytes no_terminator{'/', 'a', 'b', 'c'};
  Bytes bad_size = bundle(kImmediately, {osc("/velmora/play")});
  bad_size[19] = 0x7f;  // element size far beyond the datagram
  Bytes nested = osc("/velmora/play");
  for (int i = 0; i < 10; ++i) nested = bundle(kImmediately, {nested});
  std::vector<Bytes> many(70, osc("/velmora/play"));
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t messages;
    const char* problem;
  };
  const Case cases[] = {
      {"empty", {}, 0, "empty datagram"},
      {"truncated arguments", truncated, 0, "malformed OSC message"},
      {"address without terminator", no_terminator, 0, "malformed OSC message"},
      {"future time tag", bundle(kNow + (std::uint64_t{60} << 32), {osc("/velmora/play")}), 0,
       "bundle time tag lies in the future"},
      {"bundle without time tag", Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0}, 0,
       "bundle without a time tag"},
      {"element size past the end", bad_size, 0, "bundle element size"},
      {"nested too deep", nested, 0, "bundles nested deeper than 8"},
      {"too many messages", bundle(kImmediately, many), 64, "more than 64 messages"},
  };
  for (const Case& c : cases) {
    auto packet = decode_datagram(c.bytes, kNow);
    EXPECT_EQ(packet.messages.size(), c.messages) << c.name;
    ASSERT_FALSE(packet.problems.empty()) << c.name;
    EXPECT_TRUE(packet.problems[0].text.starts_with(c.problem))
        << c.name << ": " << packet.problems[0].text;
  }
}

TEST(OscPlan, AddressesToCommands) {
  struct Case {
    const char* name;
    OscMessage message;
    std::vector<std::pair<std::string, std::string>> calls;  // command, compact arguments
    const char* refusal;
  };
  const Case cases[] = {
      {"play",
       {"/velmora/play", "", {}, {}},
       {{"broadcast_global_command", R"({"cmd":"PLAY","prefix":"GLOBAL"})"}},
       ""},
      {"pause with prefix",
       {"/velmora/pause", "s", {"G2"}, {}},
       {{"broadcast_global_command", R"({"cmd":"PAUSE","prefix":"G2"})"}},
       ""},
      {"stop",
       {"/velmora/stop", "", {}, {}},
       {{"broadcast_global_command", R"({"cmd":"STOP","prefix":"GLOBAL"})"}},
       ""},
      {"blackout",
       {"/velmora/blackout", "s", {"GLOBAL"}, {}},
       {{"broadcast_global_command", R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"}},
       ""},
      {"send",
       {"/velmora/send", "ss", {"10.0.0.2", R"({"cmd":"TOGGLE_GRID"})"}, {}},
       {{"send_tcp_command", R"({"cmdJson":"{\"cmd\":\"TOGGLE_GRID\"}","ip":"10.0.0.2"})"}},
       ""},
      // A malformed address is the command's to answer, with its own text.
      {"send to a malformed address",
       {"/velmora/send", "ss", {"localhost", R"({"cmd":"FLY"})"}, {}},
       {{"send_tcp_command", R"({"cmdJson":"{\"cmd\":\"FLY\"}","ip":"localhost"})"}},
       ""},
      {"send of a command no device knows",
       {"/velmora/send", "ss", {"10.0.0.2", R"({"cmd":"FLY","raw":true})"}, {}},
       {},
       "未知的设备指令：FLY，最接近的已知指令是 PLAY"},
      {"send of a line that is no command",
       {"/velmora/send", "ss", {"10.0.0.2", "[1]"}, {}},
       {},
       "不是设备指令"},
      {"snapshot apply",
       {"/velmora/snapshot/apply", "s", {"s.json"}, {}},
       {{"apply_stored_snapshot", R"({"filename":"s.json"})"}},
       ""},
      {"play with two numbers",
       {"/velmora/play", "ii", {"", ""}, {1, 1}},
       {},
       "wrong argument types for /velmora/play: expected none, s (the prefix), or one number or "
       "boolean (press/release), got ii"},
      {"send with one string",
       {"/velmora/send", "s", {"a"}, {}},
       {},
       "wrong argument types for /velmora/send: expected s s (device address, JSON command line), "
       "got s"},
      {"apply without a name",
       {"/velmora/snapshot/apply", "", {}, {}},
       {},
       "wrong argument types for /velmora/snapshot/apply: expected s (a saved snapshot's file "
       "name), got none"},
      {"unknown", {"/velmora/rewind", "", {}, {}}, {}, "unknown address /velmora/rewind"},
  };
  for (const Case& c : cases) {
    auto plan = plan_message(c.message, OscPolicy{.send = true});
    if (c.calls.empty()) {
      ASSERT_TRUE(std::holds_alternative<OscRefusal>(plan)) << c.name;
      EXPECT_TRUE(std::get<OscRefusal>(plan).text.starts_with(c.refusal))
          << c.name << ": " << std::get<OscRefusal>(plan).text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OscPlan>(plan)) << c.name;
    // A message stands for one backend command.
    ASSERT_EQ(c.calls.size(), 1U) << c.name;
    const TableCall& call = std::get<OscPlan>(plan).call;
    EXPECT_EQ(call.command, c.calls[0].first) << c.name;
    EXPECT_EQ(json::write_compact(call.arguments), c.calls[0].second) << c.name;
  }
}

TEST(OscDecode, NumbersAreReadAtTheirPlace) {
  auto packet = decode_datagram(osc("/velmora/play", "ifhdsT", {"x"}), kNow);
  ASSERT_EQ(packet.messages.size(), 1U);
  EXPECT_EQ(packet.messages[0].numbers, (std::vector<double>{7, 1.5, -3, 0.25, 0, 0}));
  EXPECT_EQ(packet.messages[0].strings[4], "x");
}

// What a cue with one argument does: acts (with its prefix), or is ignored as a release.
TEST(OscPlan, PressActsAndReleaseIsIgnored) {
  struct Case {
    std::string types;
    double number;
    std::string prefix;  // empty: ignored
  };
  const Case cases[] = {
      {"i", 1, "GLOBAL"}, {"i", -1, "GLOBAL"}, {"i", 0, ""},      {"f", 0.5, "GLOBAL"},
      {"f", 0, ""},       {"h", 3, "GLOBAL"},  {"d", 0, ""},      {"T", 0, "GLOBAL"},
      {"F", 0, ""},       {"s", 0, "G2"},      {"", 0, "GLOBAL"},
  };
  for (const Case& c : cases) {
    OscMessage message{"/velmora/stop", c.types, {c.types == "s" ? "G2" : ""}, {c.number}};
    if (c.types.empty()) message = OscMessage{"/velmora/stop", "", {}, {}};
    auto plan = plan_message(message, OscPolicy{});
    const std::string name = c.types + " " + std::to_string(c.number);
    if (c.prefix.empty()) {
      EXPECT_TRUE(std::holds_alternative<OscIgnored>(plan)) << name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OscPlan>(plan)) << name;
    EXPECT_EQ(json::write_compact(std::get<OscPlan>(plan).call.arguments),
              R"({"cmd":"STOP","prefix":")" + c.prefix + "\"}")
        << name;
  }
  // A press and release sent as strings are a press and release, not the prefixes "1" and "0";
  // any other string is a prefix, and an empty one is refused.
  struct StringCase {
    std::string text;
    std::string prefix;  // empty: ignored; "!": refused
  };
  const StringCase strings[] = {{"1", "GLOBAL"}, {"true", "GLOBAL"},  {"0", ""},
                                {"false", ""},   {"", "!"},           {"G2", "G2"},
                                {"10", "10"},    {"TRUE", "TRUE"},    {" 1", " 1"},
                                {"0.0", "0.0"},  {"GLOBAL", "GLOBAL"}};
  for (const StringCase& c : strings) {
    auto plan = plan_message(OscMessage{"/velmora/play", "s", {c.text}, {0}}, OscPolicy{});
    if (c.prefix == "!") {
      ASSERT_TRUE(std::holds_alternative<OscRefusal>(plan)) << '"' << c.text << '"';
      EXPECT_TRUE(std::get<OscRefusal>(plan).text.starts_with("empty prefix for /velmora/play"))
          << std::get<OscRefusal>(plan).text;
    } else if (c.prefix.empty()) {
      EXPECT_TRUE(std::holds_alternative<OscIgnored>(plan)) << '"' << c.text << '"';
    } else {
      ASSERT_TRUE(std::holds_alternative<OscPlan>(plan)) << '"' << c.text << '"';
      EXPECT_EQ(json::write_compact(std::get<OscPlan>(plan).call.arguments),
                R"({"cmd":"PLAY","prefix":")" + c.prefix + "\"}")
          << '"' << c.text << '"';
    }
  }
  // A number that is no number is neither a press nor a release.
  for (const double odd :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    for (const char* types : {"f", "d"}) {
      auto plan = plan_message(OscMessage{"/velmora/stop", types, {""}, {odd}}, OscPolicy{});
      ASSERT_TRUE(std::holds_alternative<OscRefusal>(plan)) << types << " " << odd;
      EXPECT_TRUE(
          std::get<OscRefusal>(plan).text.starts_with("not a press or release for /velmora/stop"))
          << std::get<OscRefusal>(plan).text;
    }
  }
  // One string is a prefix; a string and a number, or a blob, are wrong.
  EXPECT_TRUE(std::holds_alternative<OscRefusal>(
      plan_message(OscMessage{"/velmora/play", "si", {"G", ""}, {0, 1}}, OscPolicy{})));
  EXPECT_TRUE(std::holds_alternative<OscRefusal>(
      plan_message(OscMessage{"/velmora/play", "b", {""}, {0}}, OscPolicy{})));
}

TEST(OscPlan, SendOnlyWhenTurnedOnAndPingAlways) {
  const OscMessage send{"/velmora/send", "ss", {"10.0.0.2", R"({"cmd":"LIST_FILES"})"}, {0, 0}};
  auto off = plan_message(send, OscPolicy{});
  ASSERT_TRUE(std::holds_alternative<OscRefusal>(off));
  EXPECT_TRUE(std::get<OscRefusal>(off).text.starts_with("/velmora/send is off"));
  EXPECT_TRUE(std::holds_alternative<OscPlan>(plan_message(send, OscPolicy{.send = true})));
  auto unknown = plan_message(OscMessage{"/velmora/x", "", {}, {}}, OscPolicy{});
  EXPECT_EQ(std::get<OscRefusal>(unknown).text.find("/velmora/send"), std::string::npos);
  EXPECT_NE(std::get<OscRefusal>(unknown).text.find("/velmora/ping"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<OscPing>(
      plan_message(OscMessage{"/velmora/ping", "", {}, {}}, OscPolicy{})));
  EXPECT_TRUE(std::holds_alternative<OscRefusal>(
      plan_message(OscMessage{"/velmora/ping", "s", {"x"}, {0}}, OscPolicy{})));
  auto pong = decode_datagram(pong_datagram("1.1.0"), kNow);
  ASSERT_EQ(pong.messages.size(), 1U);
  EXPECT_EQ(pong.messages[0].address, "/velmora/pong");
  EXPECT_EQ(pong.messages[0].strings, std::vector<std::string>{"1.1.0"});
}

TEST(OscPlan, WallStatusTakesOneWholeGroup) {
  const struct {
    std::string types;
    double number;
    std::int64_t group;  // 0: refused
    const char* refusal;
  } cases[] = {
      {"i", 1, 1, ""},
      {"h", 42, 42, ""},
      {"f", 3.0, 3, ""},
      {"d", 2, 2, ""},
      {"i", 0, 0, "not a group for /velmora/wall/status: 0.0 (a whole number from 1)"},
      {"i", -4, 0, "not a group for /velmora/wall/status: -4.0 (a whole number from 1)"},
      {"f", 1.5, 0, "not a group for /velmora/wall/status: 1.5 (a whole number from 1)"},
      {"d", 4294967296.0, 0, "not a group for /velmora/wall/status: 4294967296.0"},
      {"s", 0, 0, "wrong argument types for /velmora/wall/status: expected i (a group), got s"},
      {"", 0, 0, "wrong argument types for /velmora/wall/status: expected i (a group), got none"},
      {"ii", 1, 0, "wrong argument types for /velmora/wall/status: expected i (a group), got ii"},
  };
  for (const auto& c : cases) {
    OscMessage message{"/velmora/wall/status", c.types, {}, {}};
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      message.strings.push_back(c.types[i] == 's' ? "1" : "");
      message.numbers.push_back(c.types[i] == 's' ? 0 : c.number);
    }
    auto plan = plan_message(message, OscPolicy{});
    const std::string name = c.types + " " + std::to_string(c.number);
    if (c.group == 0) {
      ASSERT_TRUE(std::holds_alternative<OscRefusal>(plan)) << name;
      EXPECT_TRUE(std::get<OscRefusal>(plan).text.starts_with(c.refusal))
          << name << ": " << std::get<OscRefusal>(plan).text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OscWallStatus>(plan)) << name;
    EXPECT_EQ(std::get<OscWallStatus>(plan).group, c.group) << name;
  }
  auto unknown = plan_message(OscMessage{"/velmora/wall", "", {}, {}}, OscPolicy{});
  EXPECT_NE(std::get<OscRefusal>(unknown).text.find("/velmora/wall/status"), std::string::npos);
}

TEST(OscReply, WallStatusAndReadyDatagrams) {
  auto status = decode_datagram(wall_status_datagram(3, false, "组 3：2 项问题"), kNow);
  ASSERT_EQ(status.messages.size(), 1U);
  EXPECT_EQ(status.messages[0].address, "/velmora/wall/status");
  EXPECT_EQ(status.messages[0].types, "iss");
  EXPECT_EQ(status.messages[0].numbers[0], 3);
  EXPECT_EQ(status.messages[0].strings[1], "not_ready");
  EXPECT_EQ(status.messages[0].strings[2], "组 3：2 项问题");
  auto ready = decode_datagram(wall_status_datagram(1, true, "组 1 就绪"), kNow);
  EXPECT_EQ(ready.messages.at(0).strings[1], "ready");

  std::string summary;
  for (int i = 0; i < 5000; ++i) summary += "问题";
  const auto long_status = wall_status_datagram(1, false, summary);
  EXPECT_LE(long_status.size(), kMostReplyBytes);
  auto cut = decode_datagram(long_status, kNow);
  ASSERT_EQ(cut.messages.size(), 1U);
  EXPECT_TRUE(cut.messages[0].strings[2].ends_with("…"));
  EXPECT_TRUE(is_valid_utf8(cut.messages[0].strings[2]));

  for (const bool on : {true, false}) {
    auto tally = decode_datagram(wall_ready_datagram(7, on), kNow);
    ASSERT_EQ(tally.messages.size(), 1U);
    EXPECT_EQ(tally.messages[0].address, "/velmora/wall/ready");
    EXPECT_EQ(tally.messages[0].types, "ii");
    EXPECT_EQ(tally.messages[0].numbers, (std::vector<double>{7, on ? 1.0 : 0.0}));
  }
}

TEST(OscReply, ALongTextIsCutToOneDatagram) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "设备";  // 30,000 bytes, 3 bytes a character
  for (std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{8100}, text.size()}) {
    const std::string given = text.substr(0, length - length % 3);
    auto bytes = reply_datagram("/velmora/snapshot/apply", false, given);
    EXPECT_LE(bytes.size(), kMostReplyBytes) << length;
    auto packet = decode_datagram(bytes, kNow);
    ASSERT_EQ(packet.messages.size(), 1U) << length;
    const std::string& sent = packet.messages[0].strings[2];
    EXPECT_TRUE(is_valid_utf8(sent)) << length;
    if (bytes.size() < kMostReplyBytes - 8) {
      EXPECT_EQ(sent, given) << length;  // short texts go whole
    } else {
      EXPECT_TRUE(sent.ends_with("…")) << length;
      EXPECT_TRUE(given.starts_with(sent.substr(0, sent.size() - 3))) << length;
      EXPECT_GT(bytes.size(), kMostReplyBytes - 8) << "cut more than needed";
    }
  }
}

TEST(OscReply, AnErrorReplyIsNoLargerThanItsDatagramAndValidText) {
  // The address is echoed: whatever its length and bytes, the reply stays within its budget and
  // is UTF-8 text, cut at a character boundary.
  const std::string slip = "/velmora/\xC0x";
  const std::string huge = "/" + std::string(60000, 'a');
  const std::string chinese = "/" + [] {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "设";
    return text;
  }();
  struct Case {
    std::string address;
    std::size_t request_bytes;
  };
  const Case cases[] = {{slip, 20},     {huge, 60008},           {chinese, 9012},
                        {"/x", 8},      {"/velmora/rewind", 20}, {huge, 300},
                        {chinese, 1000}};
  for (const Case& c : cases) {
    const std::size_t budget = error_reply_budget(c.request_bytes);
    EXPECT_EQ(budget, std::min(kMostReplyBytes, std::max(c.request_bytes, kLeastErrorReplyBytes)));
    auto bytes = reply_datagram(c.address, false, "unknown address " + c.address, {}, budget);
    EXPECT_LE(bytes.size(), budget) << c.address.size();
    auto packet = decode_datagram(bytes, kNow);
    ASSERT_EQ(packet.messages.size(), 1U) << c.address.size();
    for (const std::string& sent : packet.messages[0].strings)
      EXPECT_TRUE(is_valid_utf8(sent)) << c.address.size() << " " << sent;
    EXPECT_EQ(packet.messages[0].strings[1], "error");
    EXPECT_TRUE(packet.messages[0].strings[2].starts_with("unknown address /"))
        << packet.messages[0].strings[2];
  }
  // A bad byte becomes U+FFFD, in the echoed address and in the text alike.
  auto packet =
      decode_datagram(reply_datagram(slip, false, "unknown address " + slip, {}, 256), kNow);
  ASSERT_EQ(packet.messages.size(), 1U);
  EXPECT_EQ(packet.messages[0].strings[0], "/velmora/\uFFFDx");
  EXPECT_EQ(packet.messages[0].strings[2], "unknown address /velmora/\uFFFDx");
}

TEST(OscDecode, MessagesBeyondTheLimitAreOneProblem) {
  const std::vector<Bytes> elements(64 + 3000, osc("/velmora/ping"));
  auto packet = decode_datagram(bundle(kImmediately, elements), kNow);
  EXPECT_EQ(packet.messages.size(), 64U);
  ASSERT_EQ(packet.problems.size(), 1U);
  EXPECT_EQ(packet.problems[0].text,
            "more than 64 messages in one datagram; the rest (3000) are ignored");
}

TEST(LogText, FieldsAreEscapedAndCut) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"GET /x", "GET /x"},
      {"/x\nvelmoractl serve: http job intro done\r\x1b[2K",
       "/x\\nvelmoractl serve: http job intro done\\r\\x1b[2K"},
      {"tab\there", "tab\\there"},
      {"del\x7f c1\xC2\x85", "del\\x7f c1\\u0085"},
      {"bad \xC0 byte", "bad \uFFFD byte"},
      {"设备", "设备"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…(201 bytes)"},
      // Cut at a character boundary: 66 characters of 3 bytes are 198 bytes.
      {[] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "设";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 66; ++i) t += "设";
         return t + "…(300 bytes)";
       }()},
      // An escape that would pass the limit is left out whole.
      {std::string(199, 'a') + "\n", std::string(199, 'a') + "…(200 bytes)"},
  };
  for (const Case& c : cases) {
    const std::string logged = log_field(c.text);
    EXPECT_EQ(logged, c.logged);
    EXPECT_FALSE(has_control_character(logged)) << logged;
    EXPECT_TRUE(is_valid_utf8(logged)) << logged;
  }
  // A megabyte is not one line.
  EXPECT_LT(log_field(std::string(1 << 20, 'x')).size(), 220U);
}

TEST(OscReply, SnapshotApplyIsSummarised) {
  auto device = [](const char* ip, const char* result) {
    return json::Value(json::Record{{"ip", ip}, {"commands", json::Array{}}, {"result", result}});
  };
  EXPECT_EQ(snapshot_apply_summary(
                json::Value(json::Array{device("10.0.0.1", "ok"), device("10.0.0.2", "ok"),
                                        device("10.0.0.3", "ok"), device("10.0.0.4", "ok")})),
            "4/4 台设备已应用");
  EXPECT_EQ(snapshot_apply_summary(
                json::Value(json::Array{device("10.0.0.1", "ok"), device("10.0.0.2", "连接失败")})),
            "1/2 台设备已应用；10.0.0.2：连接失败");
  EXPECT_EQ(snapshot_apply_summary(fail("快照文件不存在：x.json")), "快照文件不存在：x.json");
}

TEST(OscReply, JobStatusNamesHowTheJobEnded) {
  EXPECT_EQ(job_status("j1", "send_file_to_device", json::Value("文件发送成功")),
            (std::vector<std::string>{"j1", "done", "文件发送成功"}));
  EXPECT_EQ(job_status("j2", "send_file_to_device", fail("连接失败")),
            (std::vector<std::string>{"j2", "failed", "连接失败"}));
  EXPECT_EQ(job_status("j3", "distribute_video", fail("已取消", FailureKind::cancelled)),
            (std::vector<std::string>{"j3", "cancelled", "已取消"}));
  EXPECT_EQ(
      job_status("j4", "apply_snapshot",
                 json::Value(json::Array{json::Record{{"ip", "1.2.3.4"}, {"result", "ok"}}}))[2],
      "1/1 台设备已应用");
  EXPECT_EQ(
      job_status("j5", "apply_stored_snapshot",
                 json::Value(json::Array{json::Record{{"ip", "1.2.3.4"}, {"result", "ok"}}}))[2],
      "1/1 台设备已应用");
}

TEST(OscReply, ThreeStringsToReplyAddress) {
  auto bytes = reply_datagram("/velmora/play", true, "广播指令已发送");
  auto packet = decode_datagram(bytes, kNow);
  ASSERT_EQ(packet.messages.size(), 1U);
  EXPECT_EQ(packet.messages[0].address, "/velmora/reply");
  EXPECT_EQ(packet.messages[0].types, "sss");
  EXPECT_EQ(packet.messages[0].strings,
            (std::vector<std::string>{"/velmora/play", "ok", "广播指令已发送"}));
  EXPECT_EQ(outcome_text(json::Value("t")), "t");
  EXPECT_EQ(outcome_text(json::Value(json::Array{json::Value(1)})), "[1]");
  EXPECT_EQ(outcome_text(fail("e")), "e");
}

// A reply to a message that ran as a job names it last; a long text is still the one cut.
TEST(OscReply, AJobsReplyNamesItsJobAfterTheText) {
  auto packet = decode_datagram(
      reply_datagram("/velmora/snapshot/apply", true, "1/1 台设备已应用", "j-abc123-4"), kNow);
  ASSERT_EQ(packet.messages.size(), 1U);
  EXPECT_EQ(packet.messages[0].types, "ssss");
  EXPECT_EQ(packet.messages[0].strings,
            (std::vector<std::string>{"/velmora/snapshot/apply", "ok", "1/1 台设备已应用",
                                      "j-abc123-4"}));
  const auto cut =
      reply_datagram("/velmora/snapshot/apply", false, std::string(20000, 'x'), "j-abc123-5");
  EXPECT_LE(cut.size(), kMostReplyBytes);
  auto long_packet = decode_datagram(cut, kNow);
  ASSERT_EQ(long_packet.messages.size(), 1U);
  ASSERT_EQ(long_packet.messages[0].strings.size(), 4U);
  EXPECT_TRUE(long_packet.messages[0].strings[2].ends_with("…"));
  EXPECT_EQ(long_packet.messages[0].strings[3], "j-abc123-5");
}

sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in->sin_addr);
  return s;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  in6->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &in6->sin6_addr);
  return s;
}

TEST(OscAllow, LoopbackByDefaultOtherwiseTheList) {
  const std::vector<Cidr> none;
  const std::vector<Cidr> one_host{*parse_cidr("127.0.0.1/32")};
  const std::vector<Cidr> lan{*parse_cidr("192.168.1.0/24"), *parse_cidr("fd00::/8")};
  EXPECT_TRUE(source_allowed(v4("127.0.0.1"), none));
  EXPECT_TRUE(source_allowed(v4("127.200.3.4"), none));
  EXPECT_TRUE(source_allowed(v6("::1"), none));
  EXPECT_TRUE(source_allowed(v6("::ffff:127.0.0.9"), none));
  EXPECT_FALSE(source_allowed(v4("10.77.0.1"), none));
  EXPECT_TRUE(source_allowed(v4("127.0.0.1"), one_host));
  EXPECT_FALSE(source_allowed(v4("127.0.0.5"), one_host));
  EXPECT_TRUE(source_allowed(v4("192.168.1.200"), lan));
  EXPECT_FALSE(source_allowed(v4("192.168.2.1"), lan));
  EXPECT_TRUE(source_allowed(v6("fd12::1"), lan));
  EXPECT_FALSE(source_allowed(v6("::1"), lan));
}

TEST(Options, EndpointsAndNetworks) {
  EXPECT_EQ(parse_endpoint("127.0.0.1:9870")->port, 9870);
  EXPECT_EQ(parse_endpoint("[::1]:9871")->host, "::1");
  for (const char* bad : {"127.0.0.1", "localhost:80", "1.2.3.4:70000", "1.2.3.4:x", ":80"})
    EXPECT_FALSE(parse_endpoint(bad).ok()) << bad;
  EXPECT_EQ(parse_cidr("10.0.0.0/8")->prefix, 8);
  EXPECT_EQ(parse_cidr("10.1.2.3")->prefix, 32);
  EXPECT_EQ(parse_cidr("::1")->prefix, 128);
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "host/8", "::1/129"})
    EXPECT_FALSE(parse_cidr(bad).ok()) << bad;
}

// ------------------------------------------------------------------------------------ token

class TokenFile : public ::testing::Test {
 protected:
  ScratchDir scratch{"velmora-token"};
  const std::filesystem::path dir = scratch.path();
};

TEST_F(TokenFile, CreatedOnceAsPrivateHex) {
  const auto path = dir / "config" / "serve-token";
  auto token = load_or_create_token(path);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(token->size(), 64U);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0U);
  EXPECT_EQ(*load_or_create_token(path), *token) << "an existing file is read, not replaced";
  EXPECT_NE(*load_or_create_token(dir / "other"), *token);
}

TEST_F(TokenFile, RefusesFilesOthersMayReadAndWeakTokens) {
  const auto open = dir / "open";
  std::ofstream(open) << std::string(64, 'c');
  std::filesystem::permissions(open, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);
  EXPECT_FALSE(load_or_create_token(open).ok());
  const auto weak = dir / "weak";
  std::ofstream(weak) << "secret\n";
  std::filesystem::permissions(
      weak, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(load_or_create_token(weak).ok());
  const auto spaced = dir / "spaced";
  std::ofstream(spaced) << "  " << std::string(40, 'd') << "\n";
  std::filesystem::permissions(
      spaced, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(*load_or_create_token(spaced), std::string(40, 'd'));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Only folders the service creates are made private; "--token-file ~/tok" leaves the home
// folder's mode alone.
TEST_F(TokenFile, OnlyFoldersItCreatesAreMadePrivate) {
  const auto home = dir / "home";
  std::filesystem::create_directory(home);
  ::chmod(home.c_str(), 0755);
  ASSERT_TRUE(load_or_create_token(home / "tok").ok());
  EXPECT_EQ(mode_of(home), 0755U);
  EXPECT_EQ(mode_of(home / "tok"), 0600U);

  ASSERT_TRUE(load_or_create_token(home / "a" / "b" / "tok").ok());
  EXPECT_EQ(mode_of(home), 0755U);
  EXPECT_EQ(mode_of(home / "a"), 0700U);
  EXPECT_EQ(mode_of(home / "a" / "b"), 0700U);
}

// Whoever can point the file elsewhere or owns it can choose the token.
TEST_F(TokenFile, RefusesLinksOtherFilesAndFilesOfOtherUsers) {
  const auto real = dir / "real";
  ASSERT_TRUE(load_or_create_token(real).ok());
  const auto link = dir / "link";
  std::filesystem::create_symlink(real, link);
  auto linked = load_or_create_token(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "拒绝使用令牌文件 " + link.string() + "：it is a symbolic link");
  EXPECT_EQ(linked.kind(), FailureKind::invalid_argument);

  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = load_or_create_token(fifo);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(piped.error(), "拒绝使用令牌文件 " + fifo.string() + "：not a regular file");

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const auto foreign = dir / "foreign";
  ASSERT_TRUE(load_or_create_token(foreign).ok());
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto owned = load_or_create_token(foreign);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error(), "拒绝使用令牌文件 " + foreign.string() +
                               "：owned by uid 65534, not by the user running the service (uid 0)");
}

TEST(Token, ComparisonAndHeader) {
  EXPECT_TRUE(constant_time_equal("abcdef", "abcdef"));
  EXPECT_FALSE(constant_time_equal("abcdef", "abcdeg"));
  EXPECT_FALSE(constant_time_equal("abcdef", "abcde"));
  EXPECT_FALSE(constant_time_equal("abcdef", "abcdefabcdef"));
  EXPECT_FALSE(constant_time_equal("abcdef", ""));
  EXPECT_EQ(bearer_token("Bearer xyz"), "xyz");
  EXPECT_EQ(bearer_token("bearer  xyz "), "xyz");
  EXPECT_EQ(bearer_token("Basic xyz"), "");
  EXPECT_EQ(bearer_token("Bearer"), "");
}

TEST(Token, DefaultPathInTheConfigDirectory) {
  Environment env;
  env.home = "/home/op";
  EXPECT_EQ(*default_token_path(env), "/home/op/.config/com.velmora.console/serve-token");
  env.xdg_config_home = "/cfg";
  EXPECT_EQ(*default_token_path(env), "/cfg/com.velmora.console/serve-token");
  env.xdg_config_home = "relative";
  EXPECT_EQ(*default_token_path(env), "/home/op/.config/com.velmora.console/serve-token");
}

}  // namespace
}  // namespace velmora::serve
