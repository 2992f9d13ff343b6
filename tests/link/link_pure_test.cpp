// SPDX-License-Identifier: MIT
// The link's pure rules: which address texts are accepted, how a reply line is assembled and
// trimmed, the AppConfig record and its SET_CONFIG message, the global command datagram.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "link/address.hpp"
#include "link/app_config.hpp"
#include "link/broadcast.hpp"
#include "link/reply_line.hpp"

namespace velmora::link {
namespace {

// ---------------------------------------------------------------- addresses

// Raw bytes in a form safe inside a test's name: letters, digits and ".:-_/" as they are,
// every other byte as %NN.
std::string printable(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values, and the
  // table lookups below need indexes from 0 to 15.
  for (unsigned char byte : bytes) {
    if (std::isalnum(byte) || std::strchr(".:-_/", byte) != nullptr) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      // The high half comes first: a line feed, 0x0A, becomes %0A and a space becomes %20.
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  }
  return out.empty() ? "(empty)" : out;
}

struct AddressCase {
  std::string ip;
  std::string expected;  // SocketAddress::to_text(), or "" when refused
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the namespace of AddressCase.
void PrintTo(const AddressCase& c, std::ostream* out) {
  *out << printable(c.ip);
}

class DeviceAddress : public ::testing::TestWithParam<AddressCase> {};

// The text goes through device_address_text first, which appends the port without checking
// anything, so the refusal comes from the parser. For "::1" the parser gets "::1:8888", with no
// brackets to set the port apart.
TEST_P(DeviceAddress, OnlyLiteralAddressesAreAccepted) {
  const auto& c = GetParam();
  auto parsed = parse_socket_address(device_address_text(c.ip, 8888));
  if (c.expected.empty()) {
    // The streamed operands are evaluated when the expectation fails, that is, when parsed holds
    // an address to print.
    EXPECT_FALSE(parsed.has_value()) << "accepted " << c.ip << " as " << parsed->to_text();
  } else {
    ASSERT_TRUE(parsed.has_value()) << "refused " << c.ip;
    EXPECT_EQ(parsed->to_text(), c.expected);
    EXPECT_EQ(parsed->port(), 8888);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAddress,
    ::testing::Values(
        AddressCase{"192.168.1.20", "192.168.1.20:8888"},
        AddressCase{"127.0.0.1", "127.0.0.1:8888"}, AddressCase{"0.0.0.0", "0.0.0.0:8888"},
        AddressCase{"255.255.255.255", "255.255.255.255:8888"}, AddressCase{"[::1]", "[::1]:8888"},
        AddressCase{"[fe80::1]", "[fe80::1]:8888"},
        AddressCase{"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]:8888"}, AddressCase{"localhost", ""},
        AddressCase{"::1", ""}, AddressCase{"1.2.3.4:9000", ""}, AddressCase{" 1.2.3.4", ""},
        AddressCase{"1.2.3.4 ", ""}, AddressCase{"1.2.3.4\n", ""}, AddressCase{"", ""},
        AddressCase{"1.2.3", ""}, AddressCase{"1.2.3.4.5", ""}, AddressCase{"256.1.1.1", ""},
        AddressCase{"01.2.3.4", ""}, AddressCase{"1.2.3.-4", ""}, AddressCase{"0x7f.0.0.1", ""},
        AddressCase{"example.com", ""}, AddressCase{"[localhost]", ""}, AddressCase{"[::1", ""},
        AddressCase{"::1]", ""}, AddressCase{"[1.2.3.4]", ""}, AddressCase{"[::1]:9000", ""},
        AddressCase{"[ ::1]", ""}, AddressCase{"１.2.3.4", ""}));

// Port 0 is accepted and 65535 is the top of the 16-bit range; a sign, an empty port or no port at
// all is refused.
TEST(DeviceAddressText, PortsAreDecimalWithinRange) {
  EXPECT_TRUE(parse_socket_address("1.2.3.4:0").has_value());
  EXPECT_TRUE(parse_socket_address("1.2.3.4:65535").has_value());
  EXPECT_FALSE(parse_socket_address("1.2.3.4:65536").has_value());
  EXPECT_FALSE(parse_socket_address("1.2.3.4:").has_value());
  EXPECT_FALSE(parse_socket_address("1.2.3.4:+80").has_value());
  EXPECT_FALSE(parse_socket_address("1.2.3.4:123456").has_value());
  EXPECT_FALSE(parse_socket_address("1.2.3.4").has_value());
  // Joining neither trims nor validates: the blanks stay in the text for the parser to refuse.
  EXPECT_EQ(device_address_text(" x ", 8888), " x :8888");
}

// ---------------------------------------------------------------- reply lines

struct LineCase {
  std::vector<std::string> chunks;  // as the socket hands them over; the stream then ends
  std::string bytes;                // what is kept
  // The state after the last chunk; reading means the stream ended before a line feed came.
  ReplyLine::State state;
};

// The bar after each chunk tells apart rows with the same bytes cut differently: "one%0Atwo%0A|"
// against "one%0A|two%0A|".
void PrintTo(const LineCase& c, std::ostream* out) {
  for (const auto& chunk : c.chunks) *out << printable(chunk) << '|';
}

class ReplyLineAssembly : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReplyLineAssembly, KeepsUpToTheFirstLineFeed) {
  const auto& c = GetParam();
  ReplyLine line(16);
  // Feeding goes on after the line is complete or too long, so the table also shows that later
  // chunks change nothing.
  for (const auto& chunk : c.chunks) line.feed(chunk);
  EXPECT_EQ(line.bytes(), c.bytes);
  EXPECT_EQ(line.state(), c.state);
}

// Passing the limit drops what was kept: "0123456789" and then "abcdefg" make 17 bytes against 16,
// and bytes() is empty. The too_long state is final, even when a short whole line follows.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyLineAssembly,
    ::testing::Values(
        LineCase{{"[]\r\n"}, "[]\r\n", ReplyLine::State::complete},
        LineCase{{"[", "]", "\r", "\n"}, "[]\r\n", ReplyLine::State::complete},
        LineCase{{"one\ntwo\n"}, "one\n", ReplyLine::State::complete},
        LineCase{{"one\n", "two\n"}, "one\n", ReplyLine::State::complete},
        LineCase{{"no line feed"}, "no line feed", ReplyLine::State::reading},
        LineCase{{}, "", ReplyLine::State::reading},
        LineCase{{"\n"}, "\n", ReplyLine::State::complete},
        // The limit counts the line without its line feed.
        LineCase{{"0123456789abcdef\n"}, "0123456789abcdef\n", ReplyLine::State::complete},
        LineCase{{"0123456789abcdef", "\n"}, "0123456789abcdef\n", ReplyLine::State::complete},
        LineCase{{"0123456789", "abcdefg"}, "", ReplyLine::State::too_long},
        LineCase{{"0123456789abcdefg\n"}, "", ReplyLine::State::too_long},
        LineCase{{"0123456789abcdefg", "short\n"}, "", ReplyLine::State::too_long}));

TEST(ReplyLineLimit, DefaultIsOneMebibyte) {
  EXPECT_EQ(max_reply_line_bytes, 1048576u);
  ReplyLine line;
  // Exactly at the limit the line is still open, and the line feed that follows completes it
  // because it is not counted.
  EXPECT_EQ(line.feed(std::string(max_reply_line_bytes, 'x')), ReplyLine::State::reading);
  EXPECT_EQ(line.feed("\n"), ReplyLine::State::complete);
  ReplyLine longer;
  // One byte more is refused at once, without waiting for a line feed.
  EXPECT_EQ(longer.feed(std::string(max_reply_line_bytes + 1, 'x')), ReplyLine::State::too_long);
}

// ---------------------------------------------------------------- AppConfig and SET_CONFIG

json::Node parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  // The failure above is not fatal, so an empty node stands in and the caller's own checks still
  // run.
  return parsed.ok() ? *std::move(parsed) : json::Node{};
}

// The colours mix 1 and 1.0 on purpose of coverage: a floating point field takes a JSON integer
// too.
constexpr std::string_view example_config =
    R"({"matrix_rows":2,"matrix_cols":3,"self_row":1,"self_col":2,"blend_percentage":20,)"
    R"("enable_feather":true,"show_red_zone":false,"color_r":1,"color_g":1.0,"color_b":1,)"
    R"("brightness":1,"gamma":2.2,"group_id":1,"play_mode":0,"startup_mode":0,"auto_start":false})";

// Keys are in sorted order, with cmd among them. Floating point fields keep a decimal point, and
// gamma shows 2.2 rounded to a 32-bit float and widened to double, hence 2.200000047683716.
constexpr std::string_view example_message =
    R"({"blend_pct":20,"brightness":1.0,"cmd":"SET_CONFIG","color_b":1.0,"color_g":1.0,)"
    R"("color_r":1.0,"enable_feather":true,"gamma":2.200000047683716,"group_id":1,)"
    R"("matrix_cols":3,"matrix_rows":2,"play_mode":0,"self_col":2,"self_row":1,)"
    R"("show_red_zone":false,"startup_mode":0})";

// A refused record fails the test but still returns a default AppConfig, so the caller's later
// expectations run against default values.
AppConfig decode_ok(std::string_view text) {
  auto decoded = decode_app_config(parse(text));
  if (!decoded) {
    ADD_FAILURE() << decoded.error();
    return {};
  }
  return *decoded;
}

std::string decode_error(std::string_view text) {
  auto decoded = decode_app_config(parse(text));
  if (!decoded) return decoded.error();
  // This text matches none of the expected errors, so a record that decodes by mistake fails the
  // caller's comparison.
  return "(decoded)";
}

TEST(SetConfig, ExampleRecordGivesTheExactMessage) {
  AppConfig config = decode_ok(example_config);
  std::string text = set_config_text(config);
  EXPECT_EQ(text, example_message);
  EXPECT_EQ(text.size(), 266u);
  // auto_start is required in the record but is not sent, and blend_percentage travels under the
  // name blend_pct.
  EXPECT_EQ(text.find("auto_start"), std::string::npos);
  EXPECT_EQ(text.find("blend_percentage"), std::string::npos);
}

TEST(SetConfig, RecordMayBeAnArrayInFieldOrder) {
  // Values are matched by position, so all 16 must be there: 15 or 17 is an error that reports the
  // length found.
  AppConfig from_array = decode_ok("[2,3,1,2,20,true,false,1,1,1,1,2.2,1,0,0,false]");
  EXPECT_EQ(from_array, decode_ok(example_config));
  EXPECT_THAT(decode_error("[2,3,1,2,20,true,false,1,1,1,1,2.2,1,0,0]"),
              ::testing::HasSubstr("invalid length 15"));
  EXPECT_THAT(decode_error("[2,3,1,2,20,true,false,1,1,1,1,2.2,1,0,0,false,1]"),
              ::testing::HasSubstr("invalid length 17"));
}

TEST(SetConfig, EveryMissingFieldIsNamed) {
  static const char* names[] = {
      "matrix_rows",      "matrix_cols",    "self_row",      "self_col",
      "blend_percentage", "enable_feather", "show_red_zone", "color_r",
      "color_g",          "color_b",        "brightness",    "gamma",
      "group_id",         "play_mode",      "startup_mode",  "auto_start"};
  for (const char* name : names) {
    // Each round starts from a fresh full record, so exactly one field is missing and the error
    // can name no other.
    json::Value full = json::to_value(parse(example_config));
    json::Object object = *full.get_if<json::Object>();
    object.erase(name);
    EXPECT_EQ(decode_error(json::write_compact(object)),
              "missing field `" + std::string(name) + "`");
  }
}

TEST(SetConfig, ValuesAreCheckedByKindNotByRange) {
  // Swaps one member's value in the example text. The member must be present there, and its old
  // value must hold no comma or brace, since the first of these ends it.
  auto with = [](std::string_view member, std::string_view value) {
    std::string text(example_config);
    auto at = text.find("\"" + std::string(member) + "\":");
    // The 3 covers two quotes and the colon: for gamma, 5 + 3 = 8 characters lead from the opening
    // quote to the first digit of 2.2.
    auto start = at + member.size() + 3;
    auto end = text.find_first_of(",}", start);
    text.replace(start, end - start, value);
    return text;
  };
  // A whole number written as 2.0 is still the wrong kind for an integer field.
  EXPECT_THAT(decode_error(with("matrix_rows", "2.0")),
              ::testing::HasSubstr("invalid type: floating point"));
  // This is 2^31, one more than a signed 32-bit integer holds: the kind is right, the value does
  // not fit.
  EXPECT_THAT(decode_error(with("matrix_rows", "2147483648")),
              ::testing::HasSubstr("invalid value"));
  EXPECT_THAT(decode_error(with("enable_feather", "1")),
              ::testing::HasSubstr("invalid type: integer"));
  EXPECT_THAT(decode_error(with("gamma", "\"2.2\"")), ::testing::HasSubstr("invalid type: string"));
  // The repeat is reported ahead of the many fields this record also lacks.
  EXPECT_EQ(decode_error(R"({"matrix_rows":1,"matrix_rows":2})"), "duplicate field `matrix_rows`");
  EXPECT_THAT(decode_error("7"), ::testing::HasSubstr("expected struct AppConfig"));

  // No range checks: what the caller gives is sent.
  AppConfig odd = decode_ok(with("matrix_rows", "-4"));
  EXPECT_EQ(odd.matrix_rows, -4);
  std::string text = set_config_text(odd);
  EXPECT_THAT(text, ::testing::HasSubstr("\"matrix_rows\":-4,"));

  AppConfig whole_gamma = decode_ok(with("gamma", "2"));
  EXPECT_THAT(set_config_text(whole_gamma), ::testing::HasSubstr("\"gamma\":2.0,"));
  // 1e300 is beyond the largest 32-bit float, about 3.4e38, so it decodes to infinity. JSON has no
  // infinity, and the message carries null.
  AppConfig huge = decode_ok(with("color_r", "1e300"));
  EXPECT_TRUE(std::isinf(huge.color_r));
  EXPECT_THAT(set_config_text(huge), ::testing::HasSubstr("\"color_r\":null,"));
  // 0.5 is exact in binary, so no extra digits appear as they do for gamma.
  AppConfig half = decode_ok(with("brightness", "0.5"));
  EXPECT_THAT(set_config_text(half), ::testing::HasSubstr("\"brightness\":0.5,"));

  // Dropping the example's opening brace lets an unknown member go in front; it is ignored and
  // does not reach the message.
  AppConfig extra =
      decode_ok(std::string(R"({"comment":"x",)") + std::string(example_config.substr(1)));
  EXPECT_EQ(set_config_text(extra), example_message);
}

// ---------------------------------------------------------------- global command datagram

TEST(GlobalCommand, CompactSortedAndEscaped) {
  EXPECT_EQ(global_command_datagram("PLAY", "GLOBAL"), R"({"cmd":"PLAY","prefix":"GLOBAL"})");
  EXPECT_EQ(global_command_datagram("PLAY", "GLOBAL").size(), 32u);
  EXPECT_EQ(global_command_datagram("PA\"USE", ""), R"({"cmd":"PA\"USE","prefix":""})");
  EXPECT_EQ(global_command_datagram("停止\n", "全局"), "{\"cmd\":\"停止\\n\",\"prefix\":\"全局\"}");
}

}  // namespace
}  // namespace velmora::link
