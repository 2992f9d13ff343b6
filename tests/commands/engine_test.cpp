// SPDX-License-Identifier: MIT
// The engine without sockets: the window's lane keeps arrival order, a device's requests wait
// only behind that device's, cues and scans have lanes of their own, the queues are bounded,
// no face's backlog delays another's request, job ids and their final event, and a stop that
// answers every request exactly once and after which nothing runs.
#include "commands/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/registry.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::answer_text;
using test_support::RecordingHost;

// A front end's loop: posted tasks wait until the test runs them; once closed, posts are refused.
class QueuePoster final : public Poster {
 public:
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    ++posts_;
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    changed_.notify_all();
    return true;
  }
  // Runs what has been posted so far, on the calling thread.
  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  std::size_t posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::size_t posts_ = 0;
  bool closed_ = false;
};

// Requests held until released, by name; counts who is inside.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    ++entered_;
    most_inside_ = std::max(most_inside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0, entered_ = 0, most_inside_ = 0;
};

// Every answer by request tag, from any thread.
class Answers {
 public:
  Responder to(std::string tag) {
    return [this, tag](CommandOutcome o) {
      std::lock_guard lock(mutex_);
      seen_[tag].push_back(o ? answer_text(o)
                             : answer_text(o) + " [" + std::string(kind_name(o.kind())) + "]");
      order_.push_back(tag);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return order_.size() >= count; });
  }
  std::map<std::string, std::vector<std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::vector<std::string> order_;
};

Outcome<Arguments> args(std::string_view text) {
  return arguments_from_text(text);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    register_workflow_commands(table_);  // cancel_job
    add_commands();
  }

  void add_commands() {
    table_.add(define_command<std::int32_t>(
        "quick", Run::inline_call, {"n"}, "test",
        std::function([this](CallContext&, std::int32_t n) -> CommandOutcome {
          std::lock_guard lock(mutex_);
          ran_.push_back(n);
          threads_.push_back(std::this_thread::get_id());
          return json::Value(std::to_string(n));
        })));
    table_.add(define_command<std::int32_t>(
        "held", Run::inline_call, {"n"}, "test",
        std::function([this](CallContext&, std::int32_t n) -> CommandOutcome {
          held_.enter();
          return json::Value(std::to_string(n));
        })));
    table_.add(define_command<std::int32_t>(
        "job", Run::background, {"n"}, "test",
        std::function([this](CallContext&, std::int32_t n) -> CommandOutcome {
          jobs_gate_.enter();
          return json::Value(std::to_string(n));
        })));
    // A device command: held while its device is "hung", else answered with its device and n.
    table_.add(in_lane(Lane::device, define_command<std::string, std::int32_t>(
                                         "device", Run::inline_call, {"ip", "n"}, "test",
                                         std::function([this](CallContext&, std::string ip,
                                                              std::int32_t n) -> CommandOutcome {
                                           if (ip == "hung") held_.enter();
                                           std::lock_guard lock(mutex_);
                                           by_device_[ip].push_back(n);
                                           return json::Value(ip + " " + std::to_string(n));
                                         }))));
    table_.add(
        in_lane(Lane::cue, define_command<>("cue", Run::inline_call, {}, "test",
                                            std::function([](CallContext&) -> CommandOutcome {
                                              return json::Value("cue");
                                            }))));
    // A scan that lasts until the scans' gate opens.
    table_.add(
        in_lane(Lane::scan, define_command<>("scan", Run::inline_call, {}, "test",
                                             std::function([this](CallContext&) -> CommandOutcome {
                                               scans_.enter();
                                               return json::Value("scan");
                                             }))));
    // Reports progress until stopped; then fails as the real jobs do.
    table_.add(
        define_command<>("until_stopped", Run::background, {}, "test",
                         std::function([](CallContext& ctx) -> CommandOutcome {
                           std::mutex m;
                           std::condition_variable cv;
                           std::stop_callback wake(ctx.stop, [&] {
                             std::lock_guard held(m);
                             cv.notify_all();
                           });
                           ctx.host.emit("test-progress", json::Object{{"message", "started"}});
                           std::unique_lock lock(m);
                           cv.wait(lock, [&] { return ctx.stop.stop_requested(); });
                           return fail("stopped here");
                         }),
                         "test-progress"));
  }

  // Eight jobs hold every place of the pool; the job "w" waits behind them.
  void queue_behind_a_full_pool(Answers& answers) {
    for (int n = 0; n < 8; ++n)
      engine_.submit(Face::local, "job", args(R"({"n":1})"), answers.to("running"));
    ASSERT_TRUE(jobs_gate_.wait_entered(8));
    engine_.submit(Face::local, "until_stopped", args(R"({"jobId":"w"})"), answers.to("waiting"));
  }

  RecordingHost host_;
  CommandTable table_{host_};
  Engine& engine_ = table_.engine();
  std::mutex mutex_;
  std::vector<int> ran_;
  std::vector<std::thread::id> threads_;
  std::map<std::string, std::vector<int>> by_device_;
  Gate held_;
  Gate jobs_gate_;
  Gate scans_;
};

TEST_F(EngineTest, TheWindowLaneRunsOneAtATimeInArrivalOrderOffTheCallersThread) {
  auto poster = std::make_shared<QueuePoster>();
  engine_.open(Face::window, poster);
  Answers answers;
  constexpr int kRequests = 100;
  for (int n = 0; n < kRequests; ++n) {
    // An argument error and an unknown name wait their turn like any request.
    if (n == 10) engine_.submit(Face::window, "quick", fail("bad args"), answers.to("bad"));
    if (n == 20) engine_.submit(Face::window, "nope", args("{}"), answers.to("nope"));
    engine_.submit(Face::window, "quick", args(R"({"n":)" + std::to_string(n) + "}"),
                   answers.to(std::to_string(n)));
  }
  // Nothing is answered off the front end's loop.
  EXPECT_TRUE(answers.order().empty());
  for (int spins = 0; answers.order().size() < kRequests + 2 && spins < 1000; ++spins) {
    poster->run_posted();
    std::this_thread::sleep_for(1ms);
  }
  const auto order = answers.order();
  ASSERT_EQ(order.size(), kRequests + 2u);
  std::vector<std::string> expected;
  for (int n = 0; n < kRequests; ++n) {
    if (n == 10) expected.push_back("bad");
    if (n == 20) expected.push_back("nope");
    expected.push_back(std::to_string(n));
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(answers.seen()["nope"],
            std::vector<std::string>{"error:Command nope not found [not_found]"});
  std::lock_guard lock(mutex_);
  for (const auto& id : threads_) EXPECT_NE(id, std::this_thread::get_id());
}

// Waits until `answers` holds `tag`, running what `poster` has been given meanwhile.
bool answered(Answers& answers, QueuePoster& poster, const std::string& tag,
              std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    poster.run_posted();
    if (answers.seen().contains(tag)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct LaneCase {
  Face face;
  int hung_at_once;  // requests of one hung device running together
};

class EngineLaneTest : public EngineTest, public ::testing::WithParamInterface<LaneCase> {};

TEST_P(EngineLaneTest, AHungDeviceHoldsUpOnlyItsOwnRequests) {
  const LaneCase c = GetParam();
  auto poster = std::make_shared<QueuePoster>();
  engine_.open(c.face, poster);
  Answers answers;
  for (int n = 0; n < 6; ++n)
    engine_.submit(c.face, "device", args(R"({"ip":"hung","n":)" + std::to_string(n) + "}"),
                   answers.to("hung"));
  ASSERT_TRUE(held_.wait_entered(c.hung_at_once));
  // Another device, a shared request and a cue are answered while it hangs.
  engine_.submit(c.face, "device", args(R"({"ip":"healthy","n":1})"), answers.to("healthy"));
  engine_.submit(c.face, "quick", args(R"({"n":1})"), answers.to("shared"));
  engine_.submit(c.face, "cue", args("{}"), answers.to("cue"));
  for (const char* tag : {"healthy", "shared", "cue"})
    EXPECT_TRUE(answered(answers, *poster, tag)) << tag;
  EXPECT_EQ(answers.seen()["healthy"], std::vector<std::string>{R"(ok:"healthy 1")"});
  EXPECT_FALSE(answers.seen().contains("hung"));
  EXPECT_EQ(held_.entered(), c.hung_at_once);
  held_.open();
  for (int spins = 0; answers.order().size() < 9 && spins < 5000; ++spins) {
    poster->run_posted();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(answers.seen()["hung"].size(), 6u);
  EXPECT_EQ(held_.most_inside(), c.hung_at_once);
  // Where one device runs one request at a time, its requests ran in the order they came.
  std::lock_guard lock(mutex_);
  if (c.hung_at_once == 1) {
    EXPECT_EQ(by_device_["hung"], (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faces, EngineLaneTest,
                         ::testing::Values(LaneCase{Face::window, 1}, LaneCase{Face::http, 4},
                                           LaneCase{Face::osc, 1}),
                         [](const auto& param) {
                           return std::string(face_name(param.param.face));
                         });

TEST_F(EngineTest, TheWindowKeepsEachDevicesOrderAndRunsDevicesSideBySide) {
  auto poster = std::make_shared<QueuePoster>();
  engine_.open(Face::window, poster);
  Answers answers;
  // Three devices' requests interleaved: each device's run in its own arrival order.
  constexpr int kEach = 40;
  for (int n = 0; n < kEach; ++n)
    for (const char* ip : {"a", "b", "c"})
      engine_.submit(Face::window, "device",
                     args(std::string(R"({"ip":")") + ip + R"(","n":)" + std::to_string(n) + "}"),
                     answers.to(ip));
  for (int spins = 0; answers.order().size() < 3 * kEach && spins < 5000; ++spins) {
    poster->run_posted();
    std::this_thread::sleep_for(1ms);
  }
  std::vector<int> expected(kEach);
  for (int n = 0; n < kEach; ++n) expected[n] = n;
  std::lock_guard lock(mutex_);
  for (const char* ip : {"a", "b", "c"}) EXPECT_EQ(by_device_[ip], expected) << ip;
  for (const char* ip : {"a", "b", "c"}) {
    const auto seen = answers.seen()[ip];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEach));
    for (int n = 0; n < kEach; ++n)
      EXPECT_EQ(seen[n], "ok:\"" + std::string(ip) + " " + std::to_string(n) + "\"");
  }
}

TEST_F(EngineTest, CuesAndScansHaveLanesThatNoOtherRequestFills) {
  engine_.open(Face::http, std::make_shared<DirectPoster>());
  Answers answers;
  // Every general worker held and a long queue behind them, and a scan that lasts.
  for (int n = 0; n < 200; ++n)
    engine_.submit(Face::http, "held", args(R"({"n":1})"), answers.to("held"));
  engine_.submit(Face::http, "scan", args("{}"), answers.to("scan"));
  ASSERT_TRUE(held_.wait_entered(8));
  ASSERT_TRUE(scans_.wait_entered(1));
  for (int n = 0; n < 3; ++n) engine_.submit(Face::http, "cue", args("{}"), answers.to("cue"));
  ASSERT_TRUE(answers.wait_for(3, 5s));
  EXPECT_EQ(answers.seen()["cue"], std::vector<std::string>(3, R"(ok:"cue")"));
  // A second scan waits for the first, not for the held requests.
  engine_.submit(Face::http, "scan", args("{}"), answers.to("scan"));
  scans_.open();
  ASSERT_TRUE(answers.wait_for(5, 5s));
  EXPECT_EQ(answers.seen()["scan"], std::vector<std::string>(2, R"(ok:"scan")"));
  EXPECT_EQ(held_.entered(), 8);
  held_.open();
  ASSERT_TRUE(answers.wait_for(205));
}

TEST(EngineLanes, EveryLaneIsBoundedAndRefusesTheRestAsBusy) {
  RecordingHost host;
  CommandTable table(host);
  Gate gate;
  for (const Lane lane : {Lane::shared, Lane::cue, Lane::scan})
    table.add(in_lane(
        lane, define_command<>("held-" + std::to_string(static_cast<int>(lane)), Run::inline_call,
                               {}, "test", std::function([&gate](CallContext&) -> CommandOutcome {
                                 gate.enter();
                                 return json::Value("done");
                               }))));
  Engine engine(table, host, EngineLimits{.lane_queue = 5, .scan_queue = 2});
  engine.open(Face::window, std::make_shared<DirectPoster>());
  Answers answers;
  struct Case {
    Lane lane;
    int waits;
  };
  int running = 0;
  // The window's general lane runs one shared request at a time; cues and scans one each.
  for (const Case& c : {Case{Lane::shared, 5}, Case{Lane::cue, 5}, Case{Lane::scan, 2}}) {
    const std::string name = "held-" + std::to_string(static_cast<int>(c.lane));
    // The running one first, so that the rest find it taken off the queue.
    engine.submit(Face::window, name, args("{}"), answers.to(name));
    ASSERT_TRUE(gate.wait_entered(++running));
    for (int n = 0; n < c.waits + 3; ++n)
      engine.submit(Face::window, name, args("{}"), answers.to(name));
  }
  ASSERT_TRUE(answers.wait_for(9, 5s));
  for (const Lane lane : {Lane::shared, Lane::cue, Lane::scan})
    EXPECT_EQ(answers.seen()["held-" + std::to_string(static_cast<int>(lane))],
              std::vector<std::string>(3, "error:忙：等待的请求过多 [busy]"));
  gate.open();
  ASSERT_TRUE(answers.wait_for(9 + 6 + 6 + 3));
  engine.stop();
}

TEST_F(EngineTest, OscWaitsInABoundedQueueAndHttpNeverWaitsBehindIt) {
  engine_.open(Face::osc, std::make_shared<DirectPoster>());
  engine_.open(Face::http, std::make_shared<DirectPoster>());
  Answers answers;
  // The OSC workers (2) are held; 64 wait; everything beyond is refused at once.
  for (int n = 0; n < 2; ++n)
    engine_.submit(Face::osc, "held", args(R"({"n":1})"), answers.to("osc"));
  ASSERT_TRUE(held_.wait_entered(2));
  for (int n = 0; n < 64 + 10; ++n)
    engine_.submit(Face::osc, "held", args(R"({"n":1})"), answers.to("osc"));
  ASSERT_TRUE(answers.wait_for(10));
  EXPECT_EQ(answers.seen()["osc"], std::vector<std::string>(10, "error:忙：OSC 队列已满 [busy]"));
  // HTTP and the window are answered while OSC is full.
  engine_.submit(Face::http, "quick", args(R"({"n":7})"), answers.to("http"));
  ASSERT_TRUE(answers.wait_for(11, 5s));
  EXPECT_EQ(answers.seen()["http"], std::vector<std::string>{R"(ok:"7")"});
  held_.open();
  ASSERT_TRUE(answers.wait_for(10 + 1 + 66));
  EXPECT_EQ(held_.most_inside(), 2);
}

TEST_F(EngineTest, HttpRunsSeveralAtOnceButNoMoreThanItsWorkers) {
  engine_.open(Face::http, std::make_shared<DirectPoster>());
  Answers answers;
  for (int n = 0; n < 20; ++n)
    engine_.submit(Face::http, "held", args(R"({"n":1})"), answers.to("http"));
  ASSERT_TRUE(held_.wait_entered(8));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held_.entered(), 8);
  held_.open();
  ASSERT_TRUE(answers.wait_for(20));
  EXPECT_EQ(held_.most_inside(), 8);
}

TEST_F(EngineTest, AFaceWithABacklogOfJobsLeavesAPlaceForEveryOtherFace) {
  engine_.open(Face::osc, std::make_shared<DirectPoster>());
  engine_.open(Face::http, std::make_shared<DirectPoster>());
  engine_.open(Face::window, std::make_shared<DirectPoster>());
  Answers answers;
  // OSC fills what it may of the eight places: six, one kept for each other open face.
  for (int n = 0; n < 30; ++n)
    engine_.submit(Face::osc, "job", args(R"({"n":1})"), answers.to("osc"));
  ASSERT_TRUE(jobs_gate_.wait_entered(6));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(jobs_gate_.entered(), 6);
  // An HTTP job starts at once although thirty OSC jobs were there first, and so does the
  // window's.
  engine_.submit(Face::http, "job", args(R"({"n":2})"), answers.to("http"));
  EXPECT_TRUE(jobs_gate_.wait_entered(7, 5s));
  engine_.submit(Face::window, "job", args(R"({"n":3})"), answers.to("window"));
  EXPECT_TRUE(jobs_gate_.wait_entered(8, 5s));
  jobs_gate_.open();
  ASSERT_TRUE(answers.wait_for(32));
  EXPECT_LE(jobs_gate_.most_inside(), 8);
  EXPECT_EQ(answers.seen()["http"], std::vector<std::string>{R"(ok:"2")"});
}

TEST_F(EngineTest, AJobWithAnIdCarriesItEndsWithOneFinalEventAndCanBeCancelled) {
  Answers answers;
  engine_.submit(Face::local, "until_stopped", args(R"({"jobId":"j1"})"), answers.to("job"));
  // The id is taken while the job runs.
  for (int i = 0; i < 500 && host_.count("test-progress") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  engine_.submit(Face::local, "until_stopped", args(R"({"jobId":"j1"})"), answers.to("twin"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.seen()["twin"], std::vector<std::string>{"error:任务已在运行：j1 [busy]"});
  EXPECT_EQ(test_support::outcome_text(engine_.call("cancel_job", *args(R"({"jobId":"j1"})"))),
            "正在取消：j1");
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.seen()["job"], std::vector<std::string>{"error:stopped here [cancelled]"});
  const auto events = host_.events();
  std::vector<std::string> of_j1;
  for (const auto& e : events)
    if (e.find(R"("jobId":"j1")") != std::string::npos) of_j1.push_back(e);
  ASSERT_EQ(of_j1.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(of_j1[0], R"(test-progress {"jobId":"j1","message":"started"})");
  EXPECT_EQ(of_j1[1],
            R"(test-progress {"jobId":"j1","stage":"cancelled","message":"stopped here"})");
  // The refused twin never ran: one "started" only.
  EXPECT_EQ(host_.count("test-progress"), 2u);
}

// One registry for every face: each face's job is listed with its face, can be read and cancelled
// by its id (the engine's when the request named none), and ends in the registry as it ended.
TEST_F(EngineTest, EveryFacesJobIsListedReadAndCancelledByItsId) {
  auto window = std::make_shared<QueuePoster>();
  engine_.open(Face::window, window);
  Answers answers;
  const struct {
    Face face;
    std::string body;
    std::string face_name;
  } starts[] = {
      {Face::window, R"({"jobId":"page-1"})", "window"},
      {Face::local, "{}", "cli"},
      {Face::http, "{}", "http"},
      {Face::osc, "{}", "osc"},
  };
  std::vector<std::string> ids;
  for (const auto& start : starts)
    ids.push_back(
        engine_.submit(start.face, "until_stopped", args(start.body), answers.to(start.face_name)));
  EXPECT_EQ(ids[0], "page-1");
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(ids[i].starts_with("j-")) << ids[i];
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  const std::vector<Job> listed = engine_.list_jobs();
  ASSERT_EQ(listed.size(), std::size(starts));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].id, ids[i]);
    EXPECT_EQ(listed[i].face, starts[i].face_name);
    EXPECT_EQ(listed[i].command, "until_stopped");
    EXPECT_EQ(listed[i].state, JobState::running);
  }
  // Each one is cancelled by its id through the command every face has.
  for (const std::string& id : ids) {
    const CommandOutcome cancelled =
        engine_.call("cancel_job", *arguments_from_value(json::Object{{"jobId", id}}));
    EXPECT_TRUE(cancelled) << id << ": " << cancelled.error();
  }
  for (int i = 0; i < 500 && answers.order().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && window->posts() == 0; ++i) std::this_thread::sleep_for(10ms);
  window->run_posted();
  ASSERT_TRUE(answers.wait_for(4));
  for (const std::string& id : ids) {
    const auto job = engine_.find_job(id);
    ASSERT_TRUE(job.has_value()) << id;
    EXPECT_EQ(job->state, JobState::cancelled) << id;
    EXPECT_EQ(job->stage, "cancelled") << id;
  }
  // Only the job its caller named has its id on its events.
  const auto events = host_.events();
  for (const std::string& id : ids) {
    const bool tagged = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
      return e.find("\"jobId\":\"" + id + "\"") != std::string::npos;
    });
    EXPECT_EQ(tagged, id == "page-1") << id;
  }
}

// A request refused before it runs is a failed request, never a job: nothing listed, no event.
TEST_F(EngineTest, ARequestRefusedBeforeItRunsIsNoJob) {
  Command admitted_never = define_command<>(
      "needs_a_file", Run::background, {}, "test",
      std::function([](CallContext&) -> CommandOutcome { return json::Value("ran"); }),
      "test-progress");
  admitted_never.admit = [](const Arguments&, Host&) -> Status {
    return fail("快照文件不存在：x.json", FailureKind::not_found);
  };
  table_.add(std::move(admitted_never));
  const struct {
    std::string command;
    std::string body;
    std::string answer;
  } cases[] = {
      {"job", R"({"n":"one"})",
       "error:invalid args `n` for command `job`: invalid type: string \"one\", expected i32 "
       "[invalid_argument]"},
      {"job", R"({"n":1,"jobId":7})",
       "error:jobId is not a string: found integer `7` [invalid_argument]"},
      {"job", R"({"n":1,"jobId":"a/b"})",
       "error:jobId may hold only letters, digits, '-', '_', '.' and '~' [invalid_argument]"},
      {"needs_a_file", R"({"jobId":"f"})", "error:快照文件不存在：x.json [not_found]"},
  };
  Answers answers;
  for (const auto& c : cases)
    EXPECT_EQ(engine_.submit(Face::local, c.command, args(c.body), answers.to(c.body)), "")
        << c.body;
  ASSERT_TRUE(answers.wait_for(std::size(cases)));
  for (const auto& c : cases)
    EXPECT_EQ(answers.seen()[c.body], std::vector<std::string>{c.answer}) << c.body;
  EXPECT_TRUE(engine_.list_jobs().empty());
  EXPECT_TRUE(host_.events().empty()) << ::testing::PrintToString(host_.events());
}

// The page names its job before it starts it, with an id the registry gives and never gives twice.
TEST_F(EngineTest, NewJobIdGivesAFreshIdEachTime) {
  const CommandOutcome first = engine_.call("new_job_id", *args("{}"));
  const CommandOutcome second = engine_.call("new_job_id", *args("{}"));
  ASSERT_TRUE(first && second);
  const std::string id = *first->get_if<std::string>();
  EXPECT_TRUE(id.starts_with("j-")) << id;
  EXPECT_NE(id, *second->get_if<std::string>());
  Answers answers;
  EXPECT_EQ(engine_.submit(Face::window, "until_stopped",
                           arguments_from_value(json::Object{{"jobId", id}}), answers.to("job")),
            id);
  EXPECT_TRUE(engine_.cancel(id));
  ASSERT_TRUE(answers.wait_for(1));
}

TEST_F(EngineTest, CancelJobReachesAJobWaitingForAPlace) {
  Answers answers;
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_full_pool(answers));
  const CommandOutcome cancelled = engine_.call("cancel_job", *args(R"({"jobId":"w"})"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled.value(), json::Value("正在取消：w"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.seen()["waiting"], std::vector<std::string>{"error:已取消 [cancelled]"});
  const CommandOutcome again = engine_.call("cancel_job", *args(R"({"jobId":"w"})"));
  EXPECT_EQ(again.kind(), FailureKind::not_found);
  jobs_gate_.open();
  ASSERT_TRUE(answers.wait_for(9));
}

TEST_F(EngineTest, AJobWaitingForAPlaceIsCancelledAtOnceAndNeverRuns) {
  Answers answers;
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_full_pool(answers));
  // Listed while it waits, with the stage it has before it runs.
  ASSERT_TRUE(engine_.find_job("w").has_value());
  EXPECT_EQ(engine_.find_job("w")->state, JobState::running);
  EXPECT_EQ(engine_.find_job("w")->stage, "accepted");
  EXPECT_FALSE(engine_.find_job("other").has_value());
  EXPECT_TRUE(engine_.cancel("w"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.seen()["waiting"], std::vector<std::string>{"error:已取消 [cancelled]"});
  EXPECT_EQ(engine_.find_job("w")->state, JobState::cancelled);
  EXPECT_FALSE(engine_.cancel("w"));
  jobs_gate_.open();
  ASSERT_TRUE(answers.wait_for(9));
  // Its one event is the final one: it never started.
  EXPECT_EQ(host_.events(),
            std::vector<std::string>{
                R"(test-progress {"jobId":"w","stage":"cancelled","message":"已取消"})"});
}

// Cancels race the pool taking the jobs: whether a job still waits, has left the queue or runs,
// a cancel acknowledged before the command's last look at its stop ends the job cancelled, and
// one that is not acknowledged found the job ended. (The command's step is short and looks at
// its stop after it, as the real ones do between their steps.)
TEST(EngineCancelRace, AnAcknowledgedCancelStopsTheJob) {
  test_support::NullHost host;
  CommandTable table(host, 8);
  std::atomic<std::uint64_t> clock{0};  // orders the commands' last looks and the cancels
  constexpr int kBatch = 8;
  std::array<std::atomic<std::uint64_t>, kBatch> last_look{};
  table.add(define_command<std::int32_t>(
      "step", Run::background, {"k"}, "test",
      std::function([&](CallContext& ctx, std::int32_t k) -> CommandOutcome {
        std::mutex m;
        std::condition_variable cv;
        std::stop_callback wake(ctx.stop, [&] {
          std::lock_guard held(m);
          cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, 200us, [&] { return ctx.stop.stop_requested(); });
        last_look[k] = ++clock;
        if (ctx.stop.stop_requested()) return fail("stopped");
        return json::Value("ran");
      })));
  Engine& engine = table.engine();
  int acknowledged = 0, in_time = 0;
  for (int round = 0; round < 300; ++round) {
    std::array<std::promise<CommandOutcome>, kBatch> answers;
    std::array<std::string, kBatch> ids;
    for (int k = 0; k < kBatch; ++k) {
      last_look[k] = std::numeric_limits<std::uint64_t>::max();  // never looked
      ids[k] = engine.submit(
          Face::local, "step", arguments_from_value(json::Object{{"k", std::int64_t{k}}}),
          [&answers, k](CommandOutcome o) { answers[k].set_value(std::move(o)); });
      ASSERT_FALSE(ids[k].empty());
    }
    for (int k = kBatch - 1; k >= 0; --k) {
      const bool cancelled = engine.cancel(ids[k]);
      const std::uint64_t cancel_done = ++clock;
      const CommandOutcome outcome = answers[k].get_future().get();
      const Job job = *engine.find_job(ids[k]);
      if (!cancelled) {
        EXPECT_TRUE(outcome.ok()) << ids[k];
        EXPECT_EQ(job.state, JobState::done) << ids[k];
        continue;
      }
      ++acknowledged;
      if (cancel_done > last_look[k]) continue;  // the command had looked already: it may be done
      ++in_time;
      ASSERT_FALSE(outcome.ok()) << ids[k] << " ran on after its cancel was acknowledged";
      EXPECT_EQ(outcome.kind(), FailureKind::cancelled);
      EXPECT_EQ(job.state, JobState::cancelled);
      EXPECT_EQ(job.stage, "cancelled");
    }
  }
  EXPECT_GT(in_time, 0) << acknowledged;
}

TEST_F(EngineTest, StopAnswersEveryRequestOnceAndNothingRunsAfterIt) {
  auto poster = std::make_shared<QueuePoster>();
  engine_.open(Face::window, poster);
  engine_.open(Face::osc, poster);
  Answers answers;
  engine_.submit(Face::window, "until_stopped", args(R"({"jobId":"a"})"), answers.to("job"));
  engine_.submit(Face::window, "held", args(R"({"n":1})"), answers.to("held"));
  ASSERT_TRUE(held_.wait_entered(1));
  for (int n = 0; n < 5; ++n)
    engine_.submit(Face::window, "quick", args(R"({"n":1})"), answers.to("queued"));
  for (int n = 0; n < 5; ++n)
    engine_.submit(Face::osc, "job", args(R"({"n":1})"), answers.to("osc-job"));
  ASSERT_TRUE(jobs_gate_.wait_entered(5));

  // The held lane request and the gated jobs ignore the stop: stop() waits for them, then
  // answers them; the job that honours the stop ends with its own cancellation.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    held_.open();
  });
  const auto started = std::chrono::steady_clock::now();
  engine_.stop();
  const auto took = std::chrono::steady_clock::now() - started;
  release.join();
  EXPECT_LT(took, 7s);
  const std::size_t posts_at_stop = poster->posts();
  poster->run_posted();

  const auto seen = answers.seen();
  EXPECT_EQ(seen.at("job"), std::vector<std::string>{"error:stopped here [cancelled]"});
  EXPECT_EQ(seen.at("held"), std::vector<std::string>{R"(ok:"1")"});
  EXPECT_EQ(seen.at("queued"), std::vector<std::string>(5, "error:已取消 [cancelled]"));
  EXPECT_EQ(seen.at("osc-job"), std::vector<std::string>(5, "error:已取消 [cancelled]"));
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(ran_.empty()) << "a queued request ran";
  }

  // After stop: refused at once on the caller's thread, nothing posted, nothing runs, and the
  // jobs still held post nothing when they end.
  engine_.submit(Face::window, "quick", args(R"({"n":2})"), answers.to("late"));
  EXPECT_EQ(answers.seen().at("late"), std::vector<std::string>{"error:已取消 [cancelled]"});
  const std::size_t events_at_stop = host_.events().size();
  jobs_gate_.open();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(poster->posts(), posts_at_stop);
  EXPECT_EQ(host_.events().size(), events_at_stop);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(ran_.empty());
  for (const auto& [tag, texts] : answers.seen())
    EXPECT_EQ(texts.size(), tag == "queued" || tag == "osc-job" ? 5u : 1u) << tag;
}

// The job pool of the table (ported from the task runner): a bound, a thread that cannot be
// started, and a job that waits for a running worker.
Outcome<std::thread> no_thread(std::function<void()>) {
  return fail("Resource temporarily unavailable (os error 11)");
}

TEST(EngineThreads, NoThreadForALaneAnswersAtOnceAndKeepsServing) {
  test_support::NullHost host;
  bool threads_available = false;
  CommandTable table(host, 8, [&](std::function<void()> body) {
    return threads_available ? start_system_thread(std::move(body)) : no_thread(std::move(body));
  });
  table.add(define_command<>(
      "q", Run::inline_call, {}, "test",
      std::function([](CallContext&) -> CommandOutcome { return json::Value("q"); })));
  Answers answers;
  table.engine().submit(Face::http, "q", args("{}"), answers.to("refused"));
  ASSERT_EQ(answers.order().size(), 1u);
  EXPECT_EQ(
      answers.seen()["refused"],
      std::vector<std::string>{
          "error:无法启动后台任务：Resource temporarily unavailable (os error 11) [internal]"});
  threads_available = true;
  table.engine().submit(Face::http, "q", args("{}"), answers.to("served"));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.seen()["served"], std::vector<std::string>{R"(ok:"q")"});
}

}  // namespace
}  // namespace velmora
