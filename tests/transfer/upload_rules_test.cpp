// SPDX-License-Identifier: MIT
// The upload decisions that need no socket: the name told to the device, reading and judging
// device replies, the progress throttle and the read cap.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "transfer/tcp_stream.hpp"
#include "transfer/upload_rules.hpp"

namespace velmora::transfer {
namespace {

using namespace std::chrono_literals;

// One row per path: `expected` is compared with the returned value when `ok` is true and with the
// returned error when it is false.
struct NameCase {
  std::string path;
  std::string expected;  // the name, or the error text
  bool ok;
};

// The rows fix an order of steps. Trailing slashes and "." components go first, then the last
// component left is judged. "/media/clip.mp4/./" therefore gives "clip.mp4", while "/media/../."
// comes down to ".." and is refused. "..." is an ordinary name. A name with a control character is
// refused with that character written as an escape, so the message itself stays on one line.
TEST(UploadFileName, FollowsThePathRules) {
  const std::vector<NameCase> cases = {
      {"/media/clips/clip.mp4", "clip.mp4", true},
      {"clip.mp4", "clip.mp4", true},
      {"/media//clips///clip.mp4", "clip.mp4", true},
      {"/media/clip.mp4/", "clip.mp4", true},
      {"/media/clip.mp4/.", "clip.mp4", true},
      {"/media/clip.mp4/./", "clip.mp4", true},
      {"/media/./clip.mp4", "clip.mp4", true},
      {"./clip.mp4", "clip.mp4", true},
      {"/media/../clip.mp4", "clip.mp4", true},
      {"/media/...", "...", true},
      {"/media/.hidden", ".hidden", true},
      {"/媒体/影片 01.mp4", "影片 01.mp4", true},
      {"/bad\xff/clip.mp4", "clip.mp4", true},  // only the last component is told
      {"", "无效的文件路径", false},
      {"/", "无效的文件路径", false},
      {"//", "无效的文件路径", false},
      {".", "无效的文件路径", false},
      {"./", "无效的文件路径", false},
      {"..", "无效的文件路径", false},
      {"/media/..", "无效的文件路径", false},
      {"/media/../", "无效的文件路径", false},
      {"/media/../.", "无效的文件路径", false},
      {"/media/clip\xff.mp4", "文件名编码错误", false},
      {"/media/\xe5\xbd", "文件名编码错误", false},
      // The name line would end early: the device would hear "show.mp4" and a size of 0.
      {"/media/show.mp4\n0", "文件名含有换行符等控制字符，无法发送：show.mp4\\n0", false},
      {"/media/show.mp4\r", "文件名含有换行符等控制字符，无法发送：show.mp4\\r", false},
      {"/media/a\tb.mp4", "文件名含有换行符等控制字符，无法发送：a\\tb.mp4", false},
      {"/media/\x1b[31mred.mp4", "文件名含有换行符等控制字符，无法发送：\\x1b[31mred.mp4", false},
      {"/media/\x01.mp4", "文件名含有换行符等控制字符，无法发送：\\x01.mp4", false},
      {"/media/del\x7f.mp4", "文件名含有换行符等控制字符，无法发送：del\\x7f.mp4", false},
      {"/media/next\xc2\x85line.mp4", "文件名含有换行符等控制字符，无法发送：next\\u0085line.mp4",
       false},
      {"/media/csi\xc2\x9b.mp4", "文件名含有换行符等控制字符，无法发送：csi\\u009b.mp4", false},
      {"/media/nb\xc2\xa0space.mp4", "nb\xc2\xa0space.mp4", true},  // U+00A0 is no control
      {"/media/line\nbreak/clip.mp4", "clip.mp4", true},  // only the last component is told
  };
  // The table mixes good and bad paths, so each failure prints the path that caused it.
  for (const auto& c : cases) {
    const auto name = upload_file_name(c.path);
    // This must stop the test on a mismatch, because the next line reads value() or error()
    // according to `c.ok` and the result has to hold that side.
    ASSERT_EQ(name.ok(), c.ok) << "path: " << c.path;
    EXPECT_EQ(c.ok ? name.value() : name.error(), c.expected) << "path: " << c.path;
  }
}

// Each announcement is one line ended by a single "\n". That is why upload_file_name refuses a
// name with a line break in it: the rest of the name would be read as the size line.
TEST(UploadAnnouncementLines, NameAndPlainDecimalSize) {
  EXPECT_EQ(name_line("影片.mp4"), "影片.mp4\n");
  EXPECT_EQ(size_line(0), "0\n");
  EXPECT_EQ(size_line(65537), "65537\n");
  // The largest 64-bit size guards against a signed conversion on the way to text, which would
  // print -1 here.
  EXPECT_EQ(size_line(UINT64_MAX), "18446744073709551615\n");
}

// Decoding comes before trimming. Bytes that are not valid UTF-8 become U+FFFD, which is not white
// space, so they survive the trim and the reply can no longer equal an expected word.
TEST(UploadReplyDecoding, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" READY\r\n", "READY"},
      {"\t\v\fREADY \n", "READY"},
      {"\xe3\x80\x80READY\xc2\xa0", "READY"},      // ideographic space, no-break space
      {"\xc2\x85READY\xe2\x80\xa8", "READY"},      // next line, line separator
      {"READY\xe2\x80\x8b", "READY\xe2\x80\x8b"},  // zero-width space is not white space
      {"NOT READY", "NOT READY"},
      {"   ", ""},
      {"", ""},
  };
  // White space is removed from both ends only; the space inside "NOT READY" stays.
  for (const auto& [raw, trimmed] : cases) EXPECT_EQ(reply_text(raw), trimmed) << raw;
  // A raw 0x85 byte is invalid UTF-8, so it turns into U+FFFD and stays.
  EXPECT_EQ(reply_text("\x85READY"), "\xEF\xBF\xBDREADY");
  // The two bytes e2 82 begin a three-byte sequence that never finishes. Together they become one
  // U+FFFD, not two, and the spaces outside are still trimmed.
  EXPECT_EQ(reply_text(" \xe2\x82READY "), "\xEF\xBF\xBDREADY");
}

// The comparison is made on the trimmed text, with case and length both counting. A line end after
// the word does no harm, but any other extra character refuses the upload.
TEST(UploadReadyReply, OnlyTheExactWordIsAccepted) {
  for (std::string accepted : {"READY", "READY\r\n", " READY", "READY\n\n"})
    EXPECT_TRUE(judge_ready_reply(accepted).ok()) << accepted;
  // The refusal quotes the trimmed and decoded reply behind a fixed prefix. An inner line break is
  // kept, as in "READY\nSUCCESS", and an empty reply leaves the prefix alone.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ready", "板子拒绝接收，原因：ready"},
      {"READY!", "板子拒绝接收，原因：READY!"},
      {"READ", "板子拒绝接收，原因：READ"},  // a reply split across segments is judged as received
      {"READY\nSUCCESS", "板子拒绝接收，原因：READY\nSUCCESS"},
      {"", "板子拒绝接收，原因："},
      {"\xffREADY\r\n", "板子拒绝接收，原因：\xEF\xBF\xBDREADY"},
  };
  for (const auto& [reply, message] : refused) {
    const auto judged = judge_ready_reply(reply);
    // error() is read next, so a reply accepted by mistake has to end the test here.
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error(), message);
  }
}

// The same trimming applies as for the ready reply, but here success carries a text of its own,
// the message shown to the user.
TEST(UploadFinalReply, OnlySuccessMeansStored) {
  for (std::string accepted : {"SUCCESS", "SUCCESS\n", "\r\nSUCCESS\r\n"}) {
    const auto judged = judge_final_reply(accepted);
    ASSERT_TRUE(judged.ok()) << accepted;
    EXPECT_EQ(judged.value(), "文件发送成功并已安全存入板子！");
  }
  // "NOT SUCCESS" and "SUCCESS SUCCESS" both contain the word, so a search for it inside the reply
  // would report a failed save as stored.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"NOT SUCCESS\n", "板子最终保存失败：NOT SUCCESS"},
      {"SUCCESS SUCCESS", "板子最终保存失败：SUCCESS SUCCESS"},
      {"success", "板子最终保存失败：success"},
      {"ERROR: disk full\n", "板子最终保存失败：ERROR: disk full"},
      {"  \n", "板子最终保存失败："},
  };
  for (const auto& [reply, message] : refused) {
    const auto judged = judge_final_reply(reply);
    ASSERT_FALSE(judged.ok());
    EXPECT_EQ(judged.error(), message);
  }
}

// Two independent reasons make a report due: the elapsed time, cut to whole milliseconds, is above
// 100, or the bytes sent have reached the size. The second ignores the clock, so a short upload
// still reports its end.
TEST(UploadProgressThrottle, MoreThanAHundredWholeMillisecondsOrTheLastChunk) {
  struct Case {
    std::chrono::steady_clock::duration since;
    std::uint64_t sent;
    std::uint64_t size;
    bool due;
  };
  // 100 ms + 999 us is cut to 100, which is not above 100, so nothing is due; 101 ms is the first
  // value that passes.
  const std::vector<Case> cases = {
      {0ms, 65536, 200000, false},
      {100ms, 65536, 200000, false},
      {100ms + 999us, 65536, 200000, false},  // whole milliseconds, truncated
      {101ms, 65536, 200000, true},
      {5s, 65536, 200000, true},
      {0ms, 200000, 200000, true},  // completes the announced size
      {0ms, 1, 1, true},
  };
  // The failure text gives microseconds, since in milliseconds the 100 ms row and the 100.999 ms
  // row would look the same.
  for (const auto& c : cases)
    EXPECT_EQ(progress_due(c.since, c.sent, c.size), c.due)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.since).count() << "us "
        << c.sent;
}

// The expected strings pin the exact JSON, member order included, so a renamed or reordered member
// fails here.
TEST(UploadProgressPayloads, CarryTheNameAndTheAnnouncedSize) {
  const auto sending = sending_progress("影片.mp4", 65536, 65537);
  EXPECT_EQ(json::write_compact(sending.to_json()),
            R"({"current":65536,"message":"正在发送 影片.mp4...","total":65537})");
  // Draining takes one number and writes it as both `current` and `total`: the bytes are all out,
  // and only the device's confirmation is awaited.
  const auto draining = draining_progress(65537);
  EXPECT_EQ(json::write_compact(draining.to_json()),
            R"({"current":65537,"message":"数据已发完，等待板子硬盘落盘确认...","total":65537})");
}

// The read size is the smaller of 65536 and what is left of the announced size. With 65536 of
// 65537 bytes sent, the next read asks for 1 byte, so a file that grows meanwhile cannot push
// extra bytes into the stream.
TEST(UploadReadCap, NeverAsksPastTheAnnouncedSize) {
  struct Case {
    std::uint64_t sent, size;
    std::size_t want;
  };
  // The row {10, 5} has more sent than announced and must give 0; a plain unsigned subtraction
  // would wrap to a huge number and ask for a full 65536.
  const std::vector<Case> cases = {
      {0, 0, 0},         {0, 1, 1},         {0, 65536, 65536}, {65536, 65536, 0},
      {0, 65537, 65536}, {65536, 65537, 1}, {10, 5, 0},        {0, 1ULL << 40, 65536},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_read_size(c.sent, c.size), c.want) << c.sent << "/" << c.size;
}

// A host name is refused, so parsing needs no lookup. IPv6 must stand in brackets, because in
// "::1:8889" the port cannot be told from the last group of the address.
TEST(UploadSocketAddressLiteral, OnlyAddressAndPortForms) {
  const auto v4 = parse_socket_address("127.0.0.9:8889");
  ASSERT_TRUE(v4.has_value());
  // The family says which address layout `storage` holds, so it has to follow the form of the
  // text.
  EXPECT_EQ(v4->storage.ss_family, AF_INET);
  const auto v6 = parse_socket_address("[::1]:8889");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->storage.ss_family, AF_INET6);
  // Each text breaks one rule, among them a port one past the 16-bit limit (65536), a sign or
  // letter in the port, an octet with a leading zero, too few octets, and a scope name inside the
  // brackets.
  for (std::string text :
       {"localhost:8889", "::1:8889", "127.0.0.9", "127.0.0.9:", "127.0.0.9:65536", "127.0.0.9:-1",
        "127.0.0.9:88a", "127.0.0.09:8889", "127.0.9:8889", "127.0.0.9:8889:8889", "[::1]",
        "[::1%lo]:8889", ":8889"})
    EXPECT_FALSE(parse_socket_address(text).has_value()) << text;
}

TEST(UploadSocketAddressLiteral, DottedDigitsAreMeantAsAnAddress) {
  for (std::string_view text : {"192.168.1.300", "10.0.0", "1.2.3.4.5", "127.0.0.1", "1."})
    EXPECT_TRUE(protocol::looks_like_ipv4(text)) << text;
  for (std::string_view text : {"localhost", "player-1", "1", "", "[::1]", "10.0.0.a", "1.2.3.4 "})
    EXPECT_FALSE(protocol::looks_like_ipv4(text)) << text;
}

}  // namespace
}  // namespace velmora::transfer
