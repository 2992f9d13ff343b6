// SPDX-License-Identifier: MIT
// velmora-devsim over real loopback sockets, driven by plain client code: discovery, commands,
// the file list, uploads, and every fault switch as a client sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/devsim_process.hpp"
#include "support/loopback_client.hpp"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Uses EXPECT because ASSERT can only be used in functions returning void. Text that doesn't parse
// is recorded as a failure together with the text, and the caller goes on with a default node.
json::Node parse_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? *parsed : json::Node{};
}

// A file that can't be opened reads as an empty string, the same as an empty file. For a zero-byte
// upload it is therefore the directory listing, not this content, that proves the file exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed before the function returns; a command
// sent right afterwards finds the complete content on disk. An existing file is truncated.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> stored_names(const DevsimProcess& device) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(device.storage())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so the names are sorted to allow comparison with a
  // fixed list. The order is by unsigned byte, which puts a name starting with a multibyte UTF-8
  // character after the ASCII ones.
  std::sort(names.begin(), names.end());
  return names;
}

// 64-bit FNV-1a, enough to tell two byte strings apart in a failure message.
std::uint64_t digest(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  // Where char is signed, a byte of 0x80 or above would be sign-extended and flip the upper bits
  // of the hash as well; the cast keeps the XOR to the low eight bits.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

std::string random_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so a failing upload can be reproduced.
  std::mt19937 random(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::optional<json::Node> probe(const DevsimProcess& device) {
  const auto replies = udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 1000ms);
  // Exactly one answer is required: silence and a duplicated reply both yield nullopt, which
  // callers catch with ASSERT_TRUE.
  if (replies.size() != 1) return std::nullopt;
  // The sender is checked too, because several devices can share the loopback interface and a
  // reply has to come from the address that was probed.
  EXPECT_EQ(replies[0].source, device.address());
  return parse_json(replies[0].payload);
}

// Waits for the event about a command line starting with `prefix`.
std::optional<json::Node> command_event(const DevsimProcess& device, const std::string& prefix) {
  return device.wait_for_event([&](const json::Node& event) {
    // The event kind is tested first, so the line is compared only for command events. A prefix is
    // enough for callers that don't want to spell out a whole command, but it must be long enough
    // to single out one command in the test.
    return DevsimProcess::member(event, "event") == "command" &&
           DevsimProcess::member(event, "line").starts_with(prefix);
  });
}

// Matches an upload event whatever its file name or result, so it only suits tests that make a
// single upload per device.
std::optional<json::Node> upload_event(const DevsimProcess& device) {
  return device.wait_for_event(
      [](const json::Node& event) { return DevsimProcess::member(event, "event") == "upload"; });
}

// ---------------------------------------------------------------- discovery and commands

TEST(DevsimLoopback, ProbeReportsTheStateThatCommandsSet) {
  DevsimProcess device({"--group", "2", "--master", "--blend", "15"});
  ASSERT_TRUE(device.started()) << device.error();
  auto reply = probe(device);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("group")->integer, 2);
  EXPECT_TRUE(reply->find("isMaster")->boolean);
  EXPECT_EQ(reply->find("blendPct")->integer, 15);

  const std::string config =
      R"({"blend_pct":20,"brightness":1.0,"cmd":"SET_CONFIG","color_b":1.0,"color_g":1.0,"color_r":1.0,)"
      R"("enable_feather":true,"gamma":2.200000047683716,"group_id":1,"matrix_cols":3,"matrix_rows":2,)"
      R"("play_mode":0,"self_col":2,"self_row":1,"show_red_zone":false,"startup_mode":0})";
  // The order matters, because each command overrides part of what came before. Row goes to 3 and
  // is then set to 1 by the config; group starts at 2, becomes 1 through the config and ends at 5;
  // blend goes from 15 to 20. The final probe therefore shows the effect of the whole sequence and
  // not just of the last command.
  for (const std::string& line : {std::string(R"({"cmd":"SET_SELF_ROW","row":3})"), config,
                                  std::string(R"({"cmd":"SET_GROUP_ID","groupId":5})")}) {
    tcp_line(device.address(), device.tcp_port(), line, false);
    // Each command travels on its own connection, so waiting for its event before sending the next
    // one is what fixes the order in which they are applied.
    auto event = command_event(device, line);
    ASSERT_TRUE(event) << line;
    EXPECT_EQ(DevsimProcess::member(*event, "result"), "applied") << line;
  }
  reply = probe(device);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("group")->integer, 5);
  EXPECT_EQ(reply->find("row")->integer, 1);
  EXPECT_EQ(reply->find("col")->integer, 2);
  EXPECT_EQ(reply->find("blendPct")->integer, 20);
  // Exact equality works because 2.200000047683716 is 2.2 rounded to single precision: the value
  // survives being held as a float or as a double, as long as the reply prints enough digits.
  EXPECT_EQ(reply->find("gamma")->floating, 2.200000047683716);
}

TEST(DevsimLoopback, DevicesOnOneLoopbackAnswerFromTheirOwnAddresses) {
  DevsimProcess first({"--group", "1"});
  DevsimProcess second({"--group", "2"});
  ASSERT_TRUE(first.started()) << first.error();
  ASSERT_TRUE(second.started()) << second.error();
  // Different addresses are what let both processes use the same port number, 8888, at the same
  // time. TCP and UDP have separate port spaces, so one number can also serve both protocols.
  ASSERT_NE(first.address(), second.address());
  EXPECT_EQ(first.udp_port(), 8888);
  EXPECT_EQ(second.tcp_port(), 8888);
  auto one = probe(first);
  auto two = probe(second);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->find("group")->integer, 1);
  EXPECT_EQ(two->find("group")->integer, 2);
}

TEST(DevsimLoopback, LogHoldsExactlyWhatArrived) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  {
    // The second line has no line feed: the device still logs it when the connection closes.
    ClientFd fd = tcp_connect(device.address(), device.tcp_port());
    ASSERT_TRUE(send_bytes(fd.get(), "{\"cmd\":\"TOGGLE_GRID\"}\nsecond"));
  }
  auto extra = device.wait_for_event(
      [](const json::Node& e) { return DevsimProcess::member(e, "line") == "second"; });
  ASSERT_TRUE(extra);
  // Only the first line of a connection counts as its command; a further line is logged as "extra"
  // and not as "applied".
  EXPECT_EQ(DevsimProcess::member(*extra, "result"), "extra");
  EXPECT_FALSE(extra->find("eol")->boolean);

  // The two bytes 0xff 0xfe can't occur in UTF-8, so the event carries the line twice: line_hex
  // keeps the raw bytes (62 61 64 ff fe), while line holds readable text with one U+FFFD, encoded
  // as EF BF BD, for each bad byte.
  tcp_line(device.address(), device.tcp_port(), "bad\xff\xfe", false);
  auto invalid = device.wait_for_event(
      [](const json::Node& e) { return DevsimProcess::member(e, "line_hex") == "626164fffe"; });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(DevsimProcess::member(*invalid, "result"), "invalid");
  EXPECT_EQ(DevsimProcess::member(*invalid, "line"), "bad\xEF\xBF\xBD\xEF\xBF\xBD");

  // Asks for the oldest line after two later ones have been seen, so this relies on wait_for_event
  // also finding events that were logged earlier.
  const auto first = command_event(device, "{\"cmd\":\"TOGGLE_GRID\"}");
  ASSERT_TRUE(first);
  EXPECT_EQ(DevsimProcess::member(*first, "result"), "applied");
  EXPECT_EQ(DevsimProcess::integer(*first, "port"), 8888);
  EXPECT_EQ(DevsimProcess::member(*first, "proto"), "tcp");
}

// ---------------------------------------------------------------- files

TEST(DevsimLoopback, ListFilesAndDeleteFile) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  write_file(device.storage() / "a.mp4", "hello");
  write_file(device.storage() / "b.mov", "");
  // The victim sits beside the storage directory, exactly where "../victim" would lead if the name
  // were simply appended to the storage path.
  const auto victim = device.storage().parent_path() / "victim";
  write_file(victim, "must stay");

  const std::string ip = device.address();
  // The reply is one JSON array on one line, ended by a line feed. The last piece is an ordinary
  // literal because a raw string would keep \n as two characters.
  EXPECT_EQ(tcp_line(ip, device.tcp_port(), R"({"cmd":"LIST_FILES"})", true).bytes,
            R"([{"name":"a.mp4","size":5,"ip":")" + ip + R"("},{"name":"b.mov","size":0,"ip":")" +
                ip + "\"}]\n");

  tcp_line(ip, device.tcp_port(), R"({"cmd":"DELETE_FILE","name":"../victim"})", false);
  // The event has to arrive before the file is checked; otherwise the check could pass merely
  // because the command had not been handled yet.
  auto refused = command_event(device, R"({"cmd":"DELETE_FILE","name":"../victim"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(DevsimProcess::member(*refused, "result"), "refused");
  EXPECT_TRUE(std::filesystem::exists(victim));

  tcp_line(ip, device.tcp_port(), R"({"cmd":"DELETE_FILE","name":"a.mp4"})", false);
  // Waiting here keeps the next LIST_FILES, which uses another connection, from overtaking the
  // deletion.
  ASSERT_TRUE(command_event(device, R"({"cmd":"DELETE_FILE","name":"a.mp4"})"));
  EXPECT_EQ(tcp_line(ip, device.tcp_port(), R"({"cmd":"LIST_FILES"})", true).bytes,
            R"([{"name":"b.mov","size":0,"ip":")" + ip + "\"}]\n");
}

TEST(DevsimLoopback, UploadStoresTheBytesUnderTheirName) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  // The cases cover no data at all, a single byte, and 3 MiB plus 17 bytes (3145745), which needs
  // many reads and doesn't end on a round block boundary. The last name also has a space and
  // multibyte characters.
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"empty.bin", ""}, {"one.bin", "x"}, {"中文 clip.mp4", random_bytes((3 << 20) + 17)}}) {
    ClientFd fd = tcp_connect(device.address(), device.upload_port());
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_bytes(fd.get(), name + "\n"));
    ASSERT_TRUE(send_bytes(fd.get(), std::to_string(data.size()) + "\n"));
    EXPECT_EQ(receive(fd.get(), 5s, SIZE_MAX, "\n").bytes, "READY\n");
    // For empty.bin nothing is sent here, so SUCCESS has to follow from the announced size of 0
    // alone.
    ASSERT_TRUE(send_bytes(fd.get(), data));
    EXPECT_EQ(receive(fd.get(), 10s, SIZE_MAX, "\n").bytes, "SUCCESS\n");
    const std::string stored = read_file(device.storage() / name);
    EXPECT_EQ(stored.size(), data.size()) << name;
    // Comparing digests instead of the strings keeps megabytes of binary data out of a failure
    // message.
    EXPECT_EQ(digest(stored), digest(data)) << name;
  }
  EXPECT_THAT(stored_names(device),
              ::testing::ElementsAre("empty.bin", "one.bin", "中文 clip.mp4"));
}

TEST(DevsimLoopback, BrokenUploadLeavesNoFile) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  {
    ClientFd fd = tcp_connect(device.address(), device.upload_port());
    ASSERT_TRUE(send_bytes(fd.get(), "clip.mp4\n1000\n"));
    EXPECT_EQ(receive(fd.get(), 5s, SIZE_MAX, "\n").bytes, "READY\n");
    ASSERT_TRUE(send_bytes(fd.get(), std::string(10, 'a')));
  }
  // The event marks the point where the device has noticed the early close, after 10 of the 1000
  // announced bytes. Looking at the directory before that could catch an upload still in progress.
  auto event = upload_event(device);
  ASSERT_TRUE(event);
  EXPECT_EQ(DevsimProcess::member(*event, "result"), "broken");
  EXPECT_EQ(DevsimProcess::integer(*event, "received"), 10);
  EXPECT_TRUE(stored_names(device).empty());
}

TEST(DevsimLoopback, UnsafeNamesAndSizesAreRefused) {
  DevsimProcess device({"--max-upload-size", "1000"});
  ASSERT_TRUE(device.started()) << device.error();
  // The names try the parent directory, the directory itself and both kinds of path separator. The
  // sizes try non-digits, a leading zero, one byte over the limit of 1000, and a number too large
  // for 64 bits, which must not wrap round to an acceptable value.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"../evil", "3"}, {".", "3"},   {"a/b", "3"},   {"a\\b", "3"},
      {"ok", "abc"},    {"ok", "01"}, {"ok", "1001"}, {"ok", "99999999999999999999999"}};
  for (const auto& [name, size] : cases) {
    ClientFd fd = tcp_connect(device.address(), device.upload_port());
    ASSERT_TRUE(send_bytes(fd.get(), name + "\n" + size + "\n"));
    // No terminator is given, so reading goes on past the error line and also shows whether the
    // device closes the connection afterwards.
    const Received reply = receive(fd.get(), 5s);
    EXPECT_THAT(reply.bytes, StartsWith("ERROR: ")) << name << " " << size;
    EXPECT_TRUE(reply.closed) << name << " " << size;
  }
  EXPECT_TRUE(stored_names(device).empty());
  EXPECT_FALSE(std::filesystem::exists(device.storage().parent_path() / "evil"));
}

// ---------------------------------------------------------------- upload faults

struct UploadSeen {
  Received ready;
  Received final;
  // Counted from just after the size line was sent, while final_after is counted from just after
  // the data was sent. final_after stays zero when no ready reply came.
  std::chrono::milliseconds ready_after{0};
  std::chrono::milliseconds final_after{0};
};

// One upload of 1000 bytes as the console makes it; data is sent once any ready reply came.
UploadSeen upload_1000(const DevsimProcess& device) {
  UploadSeen seen;
  ClientFd fd = tcp_connect(device.address(), device.upload_port());
  // Send results are ignored on purpose here: with some fault switches the device closes early,
  // and a failed send is then a possible outcome. What matters is what the receives report.
  send_bytes(fd.get(), "clip.mp4\n");
  send_bytes(fd.get(), "1000\n");
  auto start = Clock::now();
  seen.ready = receive(fd.get(), 1500ms, SIZE_MAX, "\n");
  seen.ready_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Without a ready reply the data is not sent, and final keeps its default value.
  if (seen.ready.bytes.empty()) return seen;
  send_bytes(fd.get(), std::string(1000, 'z'));
  start = Clock::now();
  seen.final = receive(fd.get(), 1500ms, SIZE_MAX, "\n");
  seen.final_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return seen;
}

// What the client sees at one step: this text, the connection closed, or silence.
struct Expect {
  // Closed and silence both mean that no bytes came; they differ in whether the peer ended the
  // connection or left it open until the receive timed out.
  enum Kind { text, closed, silence } kind;
  std::string bytes;
};

struct UploadFaultCase {
  std::vector<std::string> args;
  Expect ready;
  Expect final;
  std::string result;     // of the upload event
  std::int64_t received;  // of the upload event; -1 when not reported
  bool stored;
};

void check_step(const Received& got, const Expect& expect, const std::string& where) {
  switch (expect.kind) {
    case Expect::text:
      EXPECT_EQ(got.bytes, expect.bytes) << where;
      break;
    case Expect::closed:
      EXPECT_TRUE(got.closed) << where;
      EXPECT_EQ(got.bytes, "") << where;
      break;
    case Expect::silence:
      // All three checks are needed: a close, or a few stray bytes before the timeout, would not
      // be silence.
      EXPECT_TRUE(got.timed_out) << where;
      EXPECT_FALSE(got.closed) << where;
      EXPECT_EQ(got.bytes, "") << where;
      break;
  }
}

TEST(DevsimLoopback, EveryUploadFaultIsVisibleToTheClient) {
  const Expect ready{Expect::text, "READY\n"};
  const Expect success{Expect::text, "SUCCESS\n"};
  const Expect closed{Expect::closed, {}};
  const Expect silence{Expect::silence, {}};
  // Replies are given to the switches with escaped sequences, such as a backslash followed by n,
  // and are expected back as real control characters. The outcome depends on where a fault
  // strikes: a withheld final reply still leaves the file stored, while closing at "final" has
  // received all 1000 bytes and stores nothing. An empty {} stands for a final step that isn't
  // reached.
  const std::vector<UploadFaultCase> cases{
      {{"--ready-reply", "READY\\r\\n"},
       {Expect::text, "READY\r\n"},
       success,
       "stored",
       1000,
       true},
      {{"--ready-reply", "ready\\n"}, {Expect::text, "ready\n"}, success, "stored", 1000, true},
      {{"--final-reply", "DISK FULL\\n"},
       ready,
       {Expect::text, "DISK FULL\n"},
       "stored",
       1000,
       true},
      {{"--no-ready-reply"}, silence, {}, "fault", -1, false},
      {{"--no-final-reply"}, ready, silence, "stored", 1000, true},
      {{"--upload-close-at", "name"}, closed, {}, "fault", -1, false},
      {{"--upload-close-at", "ready"}, ready, closed, "fault", -1, false},
      {{"--upload-close-at", "data:100"}, ready, closed, "fault", 100, false},
      {{"--upload-close-at", "final"}, ready, closed, "fault", 1000, false},
      {{"--upload-stall-after", "100"}, ready, silence, "fault", 100, false},
  };
  for (const UploadFaultCase& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // The switches are fixed when the process starts, so each case needs its own device. This also
    // keeps every case to a single upload event.
    DevsimProcess device(c.args);
    ASSERT_TRUE(device.started()) << device.error();
    const UploadSeen seen = upload_1000(device);
    check_step(seen.ready, c.ready, label + " ready");
    // Only a text expectation has bytes, so this is true just for the cases where a ready reply
    // was due. For "--no-ready-reply" the final step is skipped, as upload_1000 returned before
    // sending any data.
    if (!c.ready.bytes.empty()) check_step(seen.final, c.final, label + " final");
    auto event = upload_event(device);
    ASSERT_TRUE(event) << label;
    EXPECT_EQ(DevsimProcess::member(*event, "result"), c.result) << label;
    EXPECT_EQ(DevsimProcess::integer(*event, "received"), c.received) << label;
    EXPECT_EQ(std::filesystem::exists(device.storage() / "clip.mp4"), c.stored) << label;
    // Checks the whole directory, so that partial data left under some other name is noticed as
    // well.
    if (!c.stored) {
      EXPECT_TRUE(stored_names(device).empty()) << label;
    }
  }
}

TEST(DevsimLoopback, UploadDelaysHoldTheReplies) {
  DevsimProcess device({"--delay-ready", "300", "--delay-final", "400"});
  ASSERT_TRUE(device.started()) << device.error();
  const UploadSeen seen = upload_1000(device);
  EXPECT_EQ(seen.ready.bytes, "READY\n");
  EXPECT_EQ(seen.final.bytes, "SUCCESS\n");
  // Only lower bounds are tested, since a busy machine may add time. The 1500 ms receive window in
  // upload_1000 must stay well above both delays, or the replies would be missed.
  EXPECT_GE(seen.ready_after, 300ms);  // the device sleeps at least this long before replying
  EXPECT_GE(seen.final_after, 400ms);
}

// ---------------------------------------------------------------- query faults

struct QueryFaultCase {
  std::vector<std::string> args;
  // The list argument is the expected JSON array without its line feed, so that each check can
  // state which ending it wants.
  std::function<void(const Received&, const std::string& list)> check;
};

TEST(DevsimLoopback, EveryQueryFaultIsVisibleToTheClient) {
  const std::vector<QueryFaultCase> cases{
      {{}, [](const Received& r, const std::string& list) { EXPECT_EQ(r.bytes, list + "\n"); }},
      {{"--query-mode", "no-newline"},
       [](const Received& r, const std::string& list) {
         EXPECT_EQ(r.bytes, list);
         EXPECT_TRUE(r.closed);
       }},
      {{"--query-mode", "extra-lines"},
       [](const Received& r, const std::string& list) {
         EXPECT_THAT(r.bytes, StartsWith(list + "\n"));
         // The list line itself supplies one line feed, so at least two further lines must follow.
         EXPECT_GE(std::count(r.bytes.begin(), r.bytes.end(), '\n'), 3);
       }},
      {{"--query-mode", "endless"},
       [](const Received& r, const std::string&) {
         // Reading stops at the limit of 1 MiB passed to receive, not because the device finished.
         // That is why the connection is not reported as closed.
         EXPECT_EQ(r.bytes.size(), 1u << 20);
         EXPECT_EQ(r.bytes.find('\n'), std::string::npos);
         EXPECT_FALSE(r.closed);
       }},
      {{"--query-mode", "none"},
       [](const Received& r, const std::string&) {
         EXPECT_TRUE(r.timed_out);
         EXPECT_FALSE(r.closed);
         EXPECT_EQ(r.bytes, "");
       }},
      {{"--query-mode", "close"},
       [](const Received& r, const std::string&) {
         EXPECT_TRUE(r.closed);
         EXPECT_EQ(r.bytes, "");
       }},
      {{"--query-reply", "[]\\r\\n"},
       [](const Received& r, const std::string&) { EXPECT_EQ(r.bytes, "[]\r\n"); }},
      {{"--query-reply", "\\xff\\n"},
       [](const Received& r, const std::string&) { EXPECT_EQ(r.bytes, "\xff\n"); }},
  };
  for (const QueryFaultCase& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    DevsimProcess device(c.args);
    ASSERT_TRUE(device.started()) << device.error();
    write_file(device.storage() / "a.mp4", "1");
    const std::string list = R"([{"name":"a.mp4","size":1,"ip":")" + device.address() + "\"}]";
    ClientFd fd = tcp_connect(device.address(), device.tcp_port());
    ASSERT_TRUE(send_bytes(fd.get(), "{\"cmd\":\"LIST_FILES\"}\n"));
    // The checks run inside lambdas shared by the loop, where a failure would show only the line
    // in the table; the trace adds the switches of the current case.
    SCOPED_TRACE(label);
    // Reads without a terminator, until the device closes, the limit is reached or 1000 ms pass.
    // Stopping at the first line feed would hide the extra lines.
    c.check(receive(fd.get(), 1000ms, 1u << 20), list);
  }
}

TEST(DevsimLoopback, QueryDelayHoldsTheReply) {
  DevsimProcess device({"--delay-query", "300"});
  ASSERT_TRUE(device.started()) << device.error();
  // The clock starts before the connection is made, so the device's whole delay falls inside the
  // measured span.
  const auto start = Clock::now();
  EXPECT_EQ(tcp_line(device.address(), device.tcp_port(), R"({"cmd":"LIST_FILES"})", true).bytes,
            "[]\n");
  EXPECT_GE(Clock::now() - start, 300ms);
}

// ---------------------------------------------------------------- discovery faults

TEST(DevsimLoopback, EveryDiscoveryFaultIsVisibleToTheClient) {
  {
    DevsimProcess device({"--no-discovery-reply"});
    ASSERT_TRUE(device.started()) << device.error();
    EXPECT_TRUE(udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 700ms).empty());
    // The logged probe shows that the request did arrive, so the missing answer was withheld and
    // not caused by a lost datagram.
    auto event = device.wait_for_event(
        [](const json::Node& e) { return DevsimProcess::member(e, "result") == "probe"; });
    EXPECT_TRUE(event);
  }
  {
    // Repeating the switch adds payloads: one probe brings one datagram for each, in the order
    // given, including bytes that are not UTF-8.
    DevsimProcess device({"--discovery-payload", "hello", "--discovery-payload", "\\xff\\xfe",
                          "--discovery-payload", "[]"});
    ASSERT_TRUE(device.started()) << device.error();
    const auto replies = udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 700ms);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].payload, "hello");
    EXPECT_EQ(replies[1].payload, "\xff\xfe");
    EXPECT_EQ(replies[2].payload, "[]");
    for (const auto& reply : replies) EXPECT_EQ(reply.source, device.address());
  }
  {
    DevsimProcess device({"--discovery-copies", "3", "--group", "4"});
    ASSERT_TRUE(device.started()) << device.error();
    const auto replies = udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 700ms);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& reply : replies) EXPECT_THAT(reply.payload, StartsWith(R"({"group":4,)"));
  }
  {
    DevsimProcess device({"--discovery-delay", "300"});
    ASSERT_TRUE(device.started()) << device.error();
    EXPECT_TRUE(udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 100ms).empty());
    // The device is still asleep for the first probe; a probe with a longer window sees replies.
    const auto replies =
        udp_exchange(device.address(), device.udp_port(), "WHO_IS_VELMORA", 1500ms);
    // The second probe is sent about 100 ms in and waits for the first delay to end at about 300
    // ms; its own reply then comes at about 600 ms, well inside the window. The late answer to the
    // first probe must not be counted here.
    EXPECT_EQ(replies.size(), 1u);
  }
}

// ---------------------------------------------------------------- concurrency and shutdown

TEST(DevsimLoopback, HeldConnectionsBlockNothingAndSigtermEndsCleanly) {
  DevsimProcess device({"--query-mode", "none", "--no-final-reply"});
  ASSERT_TRUE(device.started()) << device.error();
  // Keeps the 20 sockets open for the rest of the test; closing them would free the connections
  // that are meant to stay unanswered.
  std::vector<ClientFd> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(tcp_connect(device.address(), device.tcp_port()));
    ASSERT_TRUE(send_bytes(held.back().get(), "{\"cmd\":\"LIST_FILES\"}\n"));
  }
  ClientFd upload = tcp_connect(device.address(), device.upload_port());
  ASSERT_TRUE(send_bytes(upload.get(), "held.bin\n3\n"));
  EXPECT_EQ(receive(upload.get(), 5s, SIZE_MAX, "\n").bytes, "READY\n");
  ASSERT_TRUE(send_bytes(upload.get(), "abc"));
  // The upload is logged although its final reply is held back, so from here on the device has 21
  // connections waiting while it must still serve commands and probes.
  ASSERT_TRUE(upload_event(device));

  tcp_line(device.address(), device.tcp_port(), R"({"cmd":"SET_GAMMA","gamma":1.6})", false);
  auto event = command_event(device, R"({"cmd":"SET_GAMMA")");
  ASSERT_TRUE(event);
  EXPECT_EQ(DevsimProcess::member(*event, "result"), "applied");
  ASSERT_TRUE(probe(device));

  const int status = device.stop();
  // A process killed by the signal itself would fail this check, so SIGTERM has to be handled and
  // lead to a normal exit with status 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(receive(held.front().get(), 2s).closed);
}

TEST(DevsimLoopback, RefusesAnAddressInUse) {
  DevsimProcess first;
  ASSERT_TRUE(first.started()) << first.error();
  // Passing the first device's address forces the clash; devices started without one get addresses
  // of their own.
  DevsimProcess second(DevsimProcess::Address{first.address()}, {});
  EXPECT_FALSE(second.started());
  EXPECT_THAT(second.error(), HasSubstr("exit 3"));
}

}  // namespace
}  // namespace velmora::test_support
