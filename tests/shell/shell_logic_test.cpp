// SPDX-License-Identifier: MIT
// The window's display-free parts: which URIs serve which embedded files, what the page may
// load, how bridge requests and answers are framed, dialog filters, and the event queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/bridge_protocol.hpp"
#include "shell/event_queue.hpp"
#include "shell/page_files.hpp"
#include "shell/page_recovery.hpp"

namespace velmora::shell {
namespace {

// A request path must start with a slash and is refused, not normalised, when it holds dot
// segments, empty segments, a percent escape or a backslash. Only "/" is rewritten, to the index
// page.
TEST(PageFiles, RequestPathsMapToPageResources) {
  struct Case {
    std::string path;
    std::optional<std::string> resource;
  };
  // The last case passes its length, 13, because the path holds a NUL after the 11 characters of
  // "/index.html". Built without the length, the string would stop at the NUL and become the
  // accepted path "/index.html".
  const std::vector<Case> cases = {
      {"/", "/com/velmora/console/page/index.html"},
      {"/index.html", "/com/velmora/console/page/index.html"},
      {"/assets/app.js", "/com/velmora/console/page/assets/app.js"},
      {"", std::nullopt},
      {"index.html", std::nullopt},
      {"/../shell/bridge.js", std::nullopt},
      {"/assets/../../shell/icon-32.png", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/assets//app.js", std::nullopt},
      {"/assets/", std::nullopt},
      {"/%2e%2e/shell/bridge.js", std::nullopt},
      {"/assets\\app.js", std::nullopt},
      {std::string("/index.html\0x", 13), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_resource_path(c.path), c.resource) << c.path;
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/com/velmora/console/page/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/p/assets/app.js"), "text/javascript; charset=utf-8");
  // The extension is matched without regard to case.
  EXPECT_EQ(content_type_for("/p/assets/APP.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/p/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/p/icon.png"), "image/png");
  // The dot here belongs to the directory "p.d", so the file has no extension and gets the
  // fallback type.
  EXPECT_EQ(content_type_for("/p.d/README"), "application/octet-stream");
  // An extension without a type of its own falls back to plain bytes as well.
  EXPECT_EQ(content_type_for("/p/archive.tar.gz"), "application/octet-stream");
}

TEST(PageFiles, OnlyTheOwnOriginMayLoad) {
  for (const char* uri : {"velmora://app/index.html", "velmora://app/assets/app.js?x=1"})
    EXPECT_TRUE(navigation_allowed(uri)) << uri;
  for (const char* uri :
       {"https://example.com/", "http://127.0.0.1:8080/", "file:///etc/passwd", "data:text/html,hi",
        "javascript:alert(1)", "velmora://other/index.html", "velmora://app.evil/index.html",
        "velmora://app@evil/index.html", "velmora://app", "about:blank", "about:srcdoc",
        "about:config", "blob:velmora://app/1"})
    EXPECT_FALSE(navigation_allowed(uri)) << uri;
}

TEST(PageFiles, PolicyAllowsOnlyTheOwnScheme) {
  const std::string policy(kContentSecurityPolicy);
  // The semicolon is part of the search, so adding a second source after "velmora:" in script-src
  // makes this fail.
  EXPECT_NE(policy.find("script-src velmora:;"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // Searching for the bare letters rules out both http and https sources anywhere in the policy.
  EXPECT_EQ(policy.find("http"), std::string::npos);
  EXPECT_EQ(policy.find('*'), std::string::npos);
}

// The first part picks the alternative of the returned variant, and the remaining parts fill its
// fields: two for an invoke, one for the other kinds.
TEST(BridgeProtocol, RequestsOfEveryKind) {
  auto invoke = parse_request({"invoke", "scan_devices", "{}"});
  ASSERT_TRUE(invoke);
  // std::get_if yields null when another alternative is held, so the ASSERT must come before the
  // pointer is used. The std::get calls further down throw in that case, which also fails the
  // test.
  auto* i = std::get_if<InvokeRequest>(&*invoke);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->command, "scan_devices");
  EXPECT_EQ(i->arguments_json, "{}");

  auto subscribe = parse_request({"subscribe", "doc-1"});
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(std::get<SubscribeRequest>(*subscribe).document, "doc-1");
  auto events = parse_request({"events", "doc-1"});
  ASSERT_TRUE(events);
  EXPECT_EQ(std::get<EventsRequest>(*events).document, "doc-1");
  auto open = parse_request({"open", "{\"multiple\":false}"});
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenRequest>(*open).options_json, "{\"multiple\":false}");
  auto confirm = parse_request({"confirm", "确定删除 a.mp4？"});
  ASSERT_TRUE(confirm);
  EXPECT_EQ(std::get<ConfirmRequest>(*confirm).message, "确定删除 a.mp4？");
}

// The number of parts must match the kind exactly, so one too many is refused like one too few.
// Kinds are case-sensitive, and an unknown one gets the same error as a wrong count.
TEST(BridgeProtocol, MalformedRequestsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"invoke"},
      {"invoke", "scan_devices"},
      {"invoke", "a", "{}", "x"},
      {"subscribe"},
      {"events"},
      {"open"},
      {"confirm"},
      {"eval", "1"},
      {"INVOKE", "a", "{}"},
  };
  for (const auto& parts : cases) {
    auto request = parse_request(parts);
    ASSERT_FALSE(request) << parts.size();
    EXPECT_EQ(request.error(), "malformed bridge request");
  }
}

TEST(BridgeProtocol, RequestTextCarriesEveryPartWhole) {
  // The raw literal leaves the backslashes for the JSON reader, which turns \" into a plain quote.
  // The emoji checks that characters beyond the basic plane survive.
  auto confirm = parse_request_text(R"(["confirm","确定删除 a\"b\".mp4？ 😀"])");
  ASSERT_TRUE(confirm) << confirm.error();
  EXPECT_EQ(std::get<ConfirmRequest>(*confirm).message, "确定删除 a\"b\".mp4？ 😀");
  auto invoke = parse_request_text(
      R"(["invoke","send_tcp_command","{\"cmdJson\":\"{\\\"name\\\":\\\"a\\\\u0000b\\\"}\"}"])");
  ASSERT_TRUE(invoke) << invoke.error();
  // An escaped U+0000 inside the arguments' JSON is text like any other.
  EXPECT_EQ(std::get<InvokeRequest>(*invoke).arguments_json,
            R"({"cmdJson":"{\"name\":\"a\\u0000b\"}"})");
}

// Three reasons for refusal share one error: text that would be altered on the way, input that is
// not exactly one JSON array of strings, and an array whose parts form no request.
TEST(BridgeProtocol, RequestTextThatCannotBeCarriedWholeIsRefused) {
  // The two adjacent literals with no comma between them join into a single case, a complete array
  // followed by a stray x.
  const std::vector<std::string> cases = {
      R"(["confirm","keep.mp4\u0000evil"])",  // U+0000 would cut the message
      R"(["confirm","keep\ud800.mp4"])",      // unpaired high surrogate
      R"(["confirm","keep\udc00.mp4"])",      // unpaired low surrogate
      R"(["confirm","\ude00\ud83d"])",        // a pair in the wrong order
      R"(["invoke","send_tcp_command\u0000x","{}"])",
      std::string("[\"confirm\",\"a\xff\"]"),  // not UTF-8
      R"(["confirm","a"] )"
      R"(x)",
      "",
      "null",
      R"("confirm")",
      R"({"0":"confirm","1":"a"})",
      R"(["confirm",1])",
      R"([])",
      R"(["invoke","a","{}","x"])",
  };
  for (const auto& text : cases) {
    auto request = parse_request_text(text);
    ASSERT_FALSE(request) << text;
    EXPECT_EQ(request.error(), "malformed bridge request") << text;
  }
}

TEST(BridgeProtocol, ChosenPathsMustBeText) {
  auto plain = chosen_path_text("/media/演出/show 1.mp4");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "/media/演出/show 1.mp4");
  // The byte E9 must be followed by continuation bytes in UTF-8, but a dot follows it. The error
  // shows U+FFFD (EF BF BD) in its place, so the message itself stays valid text that can be sent
  // to the page.
  auto latin1 = chosen_path_text("/tmp/show\xe9.mp4");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(),
            "所选文件的路径不是有效的 UTF-8 文本：/tmp/show\xef\xbf\xbd.mp4。"
            "请把文件（或其所在文件夹）改成有效的 UTF-8 名称后重试。");
}

// Answers are compared as exact text, so spacing and the order of members count too.
TEST(BridgeProtocol, AnswersCarryTheValueOrTheText) {
  EXPECT_EQ(success_answer(json::Value("已发送")), "{\"ok\":\"已发送\"}");
  EXPECT_EQ(success_answer(nullptr), "{\"ok\":null}");
  EXPECT_EQ(success_answer(json::Array{json::Value("a"), json::Value(true)}),
            "{\"ok\":[\"a\",true]}");
  // This variant takes text that is already JSON and inserts it as it is, whereas success_answer
  // serialises a value and would put quotes around a string.
  EXPECT_EQ(success_answer_json("[]"), "{\"ok\":[]}");
  EXPECT_EQ(failure_answer("Command nope not found"), "{\"err\":\"Command nope not found\"}");
  // Quotes and line breaks in an error are escaped, otherwise the answer would not parse as JSON.
  EXPECT_EQ(failure_answer("a \"b\"\n"), "{\"err\":\"a \\\"b\\\"\\n\"}");
  json::Object payload;
  payload["current"] = json::Value(3);
  payload["message"] = json::Value("切割中");
  payload["total"] = json::Value(4);
  EXPECT_EQ(event_record("slice-progress", payload),
            "{\"event\":\"slice-progress\",\"payload\":{\"current\":3,\"message\":\"切割中\","
            "\"total\":4}}");
}

TEST(BridgeProtocol, OpenOptionsAsThePageSendsThem) {
  auto options = parse_open_options(
      R"({"multiple":false,"filters":[{"name":"Video Files","extensions":["mp4","mov"]},{"name":"All Files","extensions":["*"]}]})");
  ASSERT_TRUE(options) << options.error();
  EXPECT_FALSE(options->multiple);
  // The count is asserted first because the lines below index into the vector.
  ASSERT_EQ(options->filters.size(), 2u);
  EXPECT_EQ(options->filters[0].name, "Video Files");
  EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"mp4", "mov"}));
  EXPECT_EQ(options->filters[1].extensions, (std::vector<std::string>{"*"}));

  auto defaults = parse_open_options("{}");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->multiple);
  EXPECT_TRUE(defaults->filters.empty());
  // A literal null is accepted just like an empty object.
  ASSERT_TRUE(parse_open_options("null"));
  auto many = parse_open_options(R"({"multiple":true})");
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->multiple);
  // Leaving out startIn gives a distinct value rather than some default folder.
  EXPECT_EQ(many->start_in, StartFolder::unset);
  auto snapshots = parse_open_options(R"({"startIn":"snapshots"})");
  ASSERT_TRUE(snapshots);
  EXPECT_EQ(snapshots->start_in, StartFolder::snapshots);
}

TEST(BridgeProtocol, BadOpenOptionsSayWhatIsWrong) {
  // The member at fault is ours to name; the rest is the JSON reader's wording.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "invalid dialog options: invalid type: "},
      {R"({"multiple":"no"})", "invalid dialog options: multiple: invalid type: "},
      {R"({"filters":{}})", "invalid dialog options: filters: invalid type: "},
      {R"({"filters":[{"name":"x"}]})", "invalid dialog options: missing field `extensions`"},
      {R"({"filters":[{"name":"x","extensions":[1]}]})",
       "invalid dialog options: extensions: invalid type: "},
      {"{", "invalid dialog options: "},
      {R"({"startIn":3})", "invalid dialog options: startIn: invalid type: "},
      // A name, never a path: the page cannot point the dialog anywhere it likes.
      {R"({"startIn":"/etc"})", "invalid dialog options: startIn: unknown folder `/etc`"},
  };
  // Only the fixed start of the message is compared. substr shortens to what is there, so an error
  // briefer than the prefix fails the comparison instead of throwing.
  for (const auto& [text, prefix] : cases) {
    auto options = parse_open_options(text);
    ASSERT_FALSE(options) << text;
    EXPECT_EQ(options.error().substr(0, prefix.size()), prefix) << options.error();
  }
}

// Letters become a two-case bracket, while digits and dots are copied: "mp4" gives "*.[mM][pP]4".
// A lone star means any file, but a star within an extension is bracketed so that the glob takes
// it literally.
TEST(BridgeProtocol, ExtensionPatternsIgnoreCase) {
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("JSON"), "*.[jJ][sS][oO][nN]");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");
  EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
}

TEST(EventQueue, NothingIsKeptBeforeTheDocumentListens) {
  EventQueue queue;
  // With no subscriber, push drops the event and reports it by returning false.
  EXPECT_FALSE(queue.push("{\"event\":\"a\"}"));
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.listening("doc"));
  queue.subscribe("doc");
  EXPECT_TRUE(queue.listening("doc"));
  EXPECT_FALSE(queue.listening("other"));
  EXPECT_TRUE(queue.push("1"));
  EXPECT_TRUE(queue.push("2"));
  queue.subscribe("doc");  // the same document again keeps what waits
  // Entries are joined with commas and not quoted, so what is pushed must already be JSON text.
  // Taking a batch also empties the queue.
  EXPECT_EQ(queue.take_batch(), "[1,2]");
  EXPECT_TRUE(queue.empty());
  // An empty queue still yields a valid JSON array.
  EXPECT_EQ(queue.take_batch(), "[]");
}

TEST(EventQueue, ANewDocumentDropsWhatWaitedForTheOldOne) {
  EventQueue queue;
  queue.subscribe("old");
  EXPECT_TRUE(queue.push("1"));
  // Subscribing under a different name replaces the old listener and clears its events. Without
  // that, the new page would receive progress meant for its predecessor.
  queue.subscribe("new");
  EXPECT_FALSE(queue.listening("old"));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.push("2"));
  EXPECT_EQ(queue.take_batch(), "[2]");
}

TEST(EventQueue, AStalledPageLosesTheOldestEvents) {
  EventQueue queue;
  queue.subscribe("doc");
  // Three more than the queue holds, so the events numbered 0, 1 and 2 are pushed out and the
  // batch begins with 3.
  const std::size_t total = EventQueue::kMaxQueued + 3;
  // push returns true even when it has to discard the oldest entry to make room.
  for (std::size_t i = 0; i < total; ++i) EXPECT_TRUE(queue.push(std::to_string(i)));
  std::string batch = queue.take_batch();
  EXPECT_EQ(batch.substr(0, 3), "[3,");
  // The tail is the last number plus two characters, the comma before it and the closing bracket.
  // Finding it shows that the newest event was kept.
  EXPECT_EQ(batch.substr(batch.size() - std::to_string(total - 1).size() - 2),
            "," + std::to_string(total - 1) + "]");
}

// The page renews its request for events after each batch; an answer given in that gap would
// reach the page before the last events of its command.
TEST(EventQueue, AnAnswerWaitsBehindTheEventsQueuedBeforeIt) {
  EventQueue queue;
  std::vector<std::string> given;
  queue.answer_after_queued([&] { given.push_back("early"); });  // nothing waits: at once
  EXPECT_EQ(given, std::vector<std::string>{"early"});

  queue.subscribe("doc");
  EXPECT_TRUE(queue.push("1"));
  // Event "1" is still queued, so this callback is stored instead of run.
  queue.answer_after_queued([&] { given.push_back("first"); });
  queue.answer_after_queued([&] { given.push_back("second"); });  // keeps its place behind
  queue.release_held();  // events still wait: nothing is given
  EXPECT_EQ(given.size(), 1u);
  EXPECT_EQ(queue.take_batch(), "[1]");
  // With the batch taken, nothing waits any more, and the held answers run in the order they were
  // given.
  queue.release_held();
  EXPECT_EQ(given, (std::vector<std::string>{"early", "first", "second"}));

  // An answer held when the document is replaced is given once the old events are dropped.
  EXPECT_TRUE(queue.push("2"));
  queue.answer_after_queued([&] { given.push_back("reloaded"); });
  // Changing the document discards event "2" but not the held answer, which the next release can
  // then deliver.
  queue.subscribe("new");
  queue.release_held();
  EXPECT_EQ(given.back(), "reloaded");
}

TEST(PageRecovery, ReloadsADeadPageUnlessItKeepsDying) {
  using namespace std::chrono_literals;
  // At most three reloads are granted within any 60 seconds.
  PageRecovery recovery(3, 60s);
  // The time of each death is passed in, so the test steps through minutes and days without
  // sleeping.
  const auto t0 = PageRecovery::Clock::time_point{} + 1h;
  EXPECT_TRUE(recovery.reload_after_termination(t0));
  EXPECT_TRUE(recovery.reload_after_termination(t0 + 1s));
  EXPECT_TRUE(recovery.reload_after_termination(t0 + 2s));
  // A fourth death within the minute: the page is left alone rather than reloaded in a loop.
  EXPECT_FALSE(recovery.reload_after_termination(t0 + 3s));
  // The reloads at 0, 1 and 2 seconds all still count at 59 seconds, so there is no room yet.
  EXPECT_FALSE(recovery.reload_after_termination(t0 + 59s));
  // Once the first reload is a minute old, there is room for one again.
  EXPECT_TRUE(recovery.reload_after_termination(t0 + 60s));
  // The reload at 60 seconds was granted because the one at 0 had just expired. Now those at 1, 2
  // and 60 seconds fill the limit again. The refused deaths at 3 and 59 seconds take no place; had
  // they counted, the one at 60 would have been refused.
  EXPECT_FALSE(recovery.reload_after_termination(t0 + 60500ms));
  // A page that dies once a day is always reloaded.
  PageRecovery daily;
  // This uses the default limits. Ten deaths in total would exceed a small limit if old reloads
  // were never forgotten.
  for (int day = 0; day < 10; ++day)
    EXPECT_TRUE(daily.reload_after_termination(t0 + day * 24h)) << day;
}

}  // namespace
}  // namespace velmora::shell
