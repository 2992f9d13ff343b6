// SPDX-License-Identifier: MIT
// Reading the devices' discovery replies: defaults, the integer and number rules, which
// datagrams are ignored, the first valid reply per address, and the result's JSON form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "discovery/discovery.hpp"

namespace velmora::discovery {
namespace {

// Feeds raw reply bytes to decode_reply, DeviceList and to_json and compares the results with
// hand-written values; no socket is opened here. A table drives the decoder: each row becomes its
// own test, which decodes the bytes for one fixed address and compares the whole DeviceInfo. The
// later tests build on that decoding: a list keeps the first reply per address that decodes, and
// its devices are then written as JSON. The tests share no mutable state, only the constant
// `defaults`, so they can run in any order.
struct ReplyCase {
  std::string name;
  std::string bytes;
  // When false, decode_reply must return no value and `expected` is never read, which is why those
  // rows pass `{}`.
  bool listed;
  DeviceInfo expected;  // ip filled in by the test
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Without it a failure would print the case in a generic form instead of by its name.
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

// Leaves `ip` empty because the address comes from the datagram's sender, not from the payload.
DeviceInfo device(std::int32_t group, std::int32_t row, std::int32_t col, bool master,
                  std::int32_t blend, double gamma) {
  return DeviceInfo{"", group, row, col, master, blend, gamma};
}
// What a reply yields for a member that is absent or of the wrong kind, and for valid JSON that is
// not an object.
const DeviceInfo defaults = device(1, 1, 1, false, 20, 2.2);

class ReplyDecoding : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyDecoding, FollowsTheReadingRules) {
  const auto& c = GetParam();
  auto decoded = decode_reply("10.0.0.7", c.bytes);
  // Has to be an ASSERT: the dereference further down needs a value whenever the row is listed.
  ASSERT_EQ(decoded.has_value(), c.listed);
  if (!c.listed) return;
  DeviceInfo expected = c.expected;
  expected.ip = "10.0.0.7";
  EXPECT_EQ(*decoded, expected);
}

// Integer members keep their low 32 bits: 4294967295 is 2^32 - 1, all 32 bits set, so `col` reads
// -1, and the int64 minimum has 32 zero low bits, so `blendPct` reads 0. One past the int64
// maximum is no longer an integer and gives the default 20, as `2.0` and `2e0` give group 1.
// `gamma` accepts integers and fractions alike. Case names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyDecoding,
    ::testing::Values(
        ReplyCase{"full",
                  R"({"group":2,"row":3,"col":4,"isMaster":true,"blendPct":15,"gamma":2.4})", true,
                  device(2, 3, 4, true, 15, 2.4)},
        ReplyCase{"empty_object", "{}", true, defaults}, ReplyCase{"array", "[]", true, defaults},
        ReplyCase{"number", "42", true, defaults}, ReplyCase{"string", "\"hi\"", true, defaults},
        ReplyCase{"null", "null", true, defaults}, ReplyCase{"not_json", "hello", false, {}},
        ReplyCase{"invalid_utf8", "\xff\xfe", false, {}},
        ReplyCase{"invalid_utf8_in_string", "{\"x\":\"\xc0\xaf\"}", false, {}},
        ReplyCase{"empty", "", false, {}}, ReplyCase{"trailing_text", "{} x", false, {}},
        ReplyCase{"trailing_zero", std::string("{}\0", 3), false, {}},
        ReplyCase{"line_feed_after", "{\"group\":3}\n", true, device(3, 1, 1, false, 20, 2.2)},
        ReplyCase{"white_space_around", " \t\r\n{\"group\":3} \r\n", true,
                  device(3, 1, 1, false, 20, 2.2)},
        ReplyCase{"group_2_0", R"({"group":2.0})", true, defaults},
        ReplyCase{"group_exponent", R"({"group":2e0})", true, defaults},
        ReplyCase{"group_negative", R"({"group":-3})", true, device(-3, 1, 1, false, 20, 2.2)},
        ReplyCase{"row_low_32_bits", R"({"row":4294967297})", true,
                  device(1, 1, 1, false, 20, 2.2)},
        ReplyCase{"col_low_32_bits_negative", R"({"col":4294967295})", true,
                  device(1, 1, -1, false, 20, 2.2)},
        ReplyCase{"blend_int64_min", R"({"blendPct":-9223372036854775808})", true,
                  device(1, 1, 1, false, 0, 2.2)},
        ReplyCase{"blend_above_int64", R"({"blendPct":9223372036854775808})", true, defaults},
        ReplyCase{"blend_out_of_range_kept", R"({"blendPct":250})", true,
                  device(1, 1, 1, false, 250, 2.2)},
        ReplyCase{"group_string", R"({"group":"2"})", true, defaults},
        ReplyCase{"group_null", R"({"group":null})", true, defaults},
        ReplyCase{"master_one", R"({"isMaster":1})", true, defaults},
        ReplyCase{"master_text", R"({"isMaster":"true"})", true, defaults},
        ReplyCase{"master_false", R"({"isMaster":false,"group":9})", true,
                  device(9, 1, 1, false, 20, 2.2)},
        ReplyCase{"gamma_integer", R"({"gamma":2})", true, device(1, 1, 1, false, 20, 2.0)},
        ReplyCase{"gamma_negative", R"({"gamma":-0.5})", true, device(1, 1, 1, false, 20, -0.5)},
        ReplyCase{"gamma_string", R"({"gamma":"2.4"})", true, defaults},
        ReplyCase{"other_members_ignored", R"({"name":"x","group":4,"extra":[1,2]})", true,
                  device(4, 1, 1, false, 20, 2.2)},
        ReplyCase{"repeated_member_last_wins", R"({"group":4,"group":5})", true,
                  device(5, 1, 1, false, 20, 2.2)}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ReplyDecoding, DatagramCutAt1024BytesIsIgnored) {
  // 18 bytes before the padding, 2000 of padding and 2 to close make 2020. A cut at 1024 falls
  // 1006 bytes into the string, leaving JSON that never ends, so even the complete `group` member
  // in front is not used.
  std::string padded = R"({"group":3,"pad":")" + std::string(2000, 'x') + "\"}";
  EXPECT_TRUE(decode_reply("10.0.0.7", padded).has_value());
  EXPECT_FALSE(decode_reply("10.0.0.7", std::string_view(padded).substr(0, 1024)).has_value());
}

// The addresses arrive in descending order, so a list sorted by address would fail here.
TEST(DeviceListing, FirstValidReplyPerAddressInArrivalOrder) {
  DeviceList list;
  EXPECT_TRUE(list.add_reply("10.0.0.30", R"({"group":3})"));
  EXPECT_FALSE(list.add_reply("10.0.0.20", "hello"));           // ignored, not remembered
  EXPECT_TRUE(list.add_reply("10.0.0.20", R"({"group":2})"));   // its first valid reply
  EXPECT_FALSE(list.add_reply("10.0.0.30", R"({"group":9})"));  // later replies change nothing
  // Valid on its own, as the next line shows for a new address, but this address is already listed
  // and its group stays 2.
  EXPECT_FALSE(list.add_reply("10.0.0.20", "[]"));
  EXPECT_TRUE(list.add_reply("10.0.0.10", "[]"));
  // Stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(list.devices().size(), 3u);
  EXPECT_EQ(list.devices()[0].ip, "10.0.0.30");
  EXPECT_EQ(list.devices()[0].group, 3);
  EXPECT_EQ(list.devices()[1].ip, "10.0.0.20");
  EXPECT_EQ(list.devices()[1].group, 2);
  EXPECT_EQ(list.devices()[2].ip, "10.0.0.10");
  EXPECT_EQ(list.devices()[2], (DeviceInfo{"10.0.0.10", 1, 1, 1, false, 20, 2.2}));
}

TEST(DeviceListing, WrittenInFieldOrder) {
  // Negative and zero positions are written as they are, and a whole gamma keeps its fraction:
  // 2.0, not 2.
  std::vector<DeviceInfo> devices{{"10.77.0.11", 2, 1, 3, true, 15, 2.0},
                                  {"10.77.0.12", -1, 0, 1, false, 20, 2.2}};
  EXPECT_EQ(
      json::write_compact(to_json(devices)),
      R"([{"ip":"10.77.0.11","group":2,"row":1,"col":3,"isMaster":true,"blendPct":15,"gamma":2.0},)"
      R"({"ip":"10.77.0.12","group":-1,"row":0,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2}])");
  EXPECT_EQ(json::write_compact(to_json(std::vector<DeviceInfo>{})), "[]");
}

TEST(Probe, IsFourteenAsciiBytes) {
  EXPECT_EQ(probe_text, "WHO_IS_VELMORA");
  // No terminating zero or line feed belongs to the probe.
  EXPECT_EQ(probe_text.size(), 14u);
}

}  // namespace
}  // namespace velmora::discovery
