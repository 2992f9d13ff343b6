#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/sys_error.hpp"

namespace velmora::json {
namespace {

Node parsed(std::string_view text) {
  auto result = parse(text);
  if (auto* error = std::get_if<ReadError>(&result))
    ADD_FAILURE() << "parse failed: " << error->reason;
  return std::holds_alternative<Node>(result) ? std::get<Node>(result) : Node{};
}

template <class T>
std::string reason_of(const Decoded<T>& decoded) {
  if (auto* error = std::get_if<ReadError>(&decoded)) return error->reason;
  return "<decoded>";
}

TEST(FloatWriting, ShortestFormPerPrecision) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {format_f32(2.2f), "2.2"},
      {format_f64(static_cast<double>(2.2f)), "2.200000047683716"},
      {format_f32(1.0f), "1.0"},
      {format_f64(2.0), "2.0"},
      {format_f32(0.5f), "0.5"},
      {format_f32(-3.0f), "-3.0"},
      {format_f32(static_cast<float>(2.123456789)), "2.1234567"},
      {format_f32(100000.0f), "100000.0"},
      {format_f64(0.1), "0.1"},
      {format_f64(1e-7), "1e-7"},
      {format_f64(1e300), "1e300"},
      {format_f32(std::numeric_limits<float>::infinity()), "null"},
      {format_f64(std::nan("")), "null"},
      {format_f32(static_cast<float>(1e300)), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(FloatWriting, EveryWrittenFloatReadsBackExactly) {
  for (float f :
       {2.2f, 1.1f, 0.3f, 123456.79f, 3.4e38f, 1.17549435e-38f, 7e-45f, 16777216.0f, 0.01f}) {
    auto node = parsed(format_f32(f));
    EXPECT_EQ(static_cast<float>(node.kind == Node::Kind::floating ? node.floating : 0), f)
        << format_f32(f);
  }
  for (double d : {0.1, 1.0 / 3.0, 1e21, 123456789012345678.0, 5e-324, 1.7976931348623157e308}) {
    auto node = parsed(format_f64(d));
    EXPECT_EQ(node.floating, d) << format_f64(d);
  }
}

TEST(Writing, ObjectsSortByNameRecordsKeepOrder) {
  Value generic = Object{{"prefix", "GLOBAL"}, {"cmd", "PLAY"}};
  EXPECT_EQ(write_compact(generic), R"({"cmd":"PLAY","prefix":"GLOBAL"})");
  Value record = Record{{"prefix", "GLOBAL"}, {"cmd", "PLAY"}};
  EXPECT_EQ(write_compact(record), R"({"prefix":"GLOBAL","cmd":"PLAY"})");
  // Byte order, not locale order: upper case before lower case, multi-byte after ASCII.
  Value mixed = Object{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}};
  EXPECT_EQ(write_compact(mixed), "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");
}

TEST(Writing, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  EXPECT_EQ(quote(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  EXPECT_EQ(quote(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(quote("/\x7f 组"), "\"/\x7f 组\"");
}

TEST(Writing, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
  Value value = Record{
      {"a", 1}, {"list", Array{}}, {"obj", Record{{"x", true}}}, {"items", Array{Value(nullptr)}}};
  EXPECT_EQ(write_pretty(value),
            "{\n  \"a\": 1,\n  \"list\": [],\n  \"obj\": {\n    \"x\": true\n  },\n  \"items\": "
            "[\n    null\n  ]\n}");
  EXPECT_EQ(write_compact(value), R"({"a":1,"list":[],"obj":{"x":true},"items":[null]})");
}

TEST(Decoding, I32AcceptsOnlyIntegersInRange) {
  struct Case {
    std::string text;
    std::string outcome;  // the value, or the reason
  };
  const Case cases[] = {
      {"5", "5"},
      {"-2147483648", "-2147483648"},
      {"2147483647", "2147483647"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"4294967296", "invalid value: integer `4294967296`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32"},
      {"2.0", "invalid type: floating point `2.0`, expected i32"},
      {"2.5", "invalid type: floating point `2.5`, expected i32"},
      {"1e3", "invalid type: floating point `1000.0`, expected i32"},
      {R"("2")", R"(invalid type: string "2", expected i32)"},
      {"null", "invalid type: null, expected i32"},
      {"true", "invalid type: boolean `true`, expected i32"},
      {"[]", "invalid type: sequence, expected i32"},
      {"{}", "invalid type: map, expected i32"},
  };
  for (const Case& c : cases) {
    auto decoded = as_i32(parsed(c.text));
    std::string seen = std::holds_alternative<std::int32_t>(decoded)
                           ? std::to_string(std::get<std::int32_t>(decoded))
                           : reason_of(decoded);
    EXPECT_EQ(seen, c.outcome) << c.text;
  }
}

TEST(Decoding, F32RoundsAnyNumberToSinglePrecision) {
  EXPECT_EQ(std::get<float>(as_f32(parsed("2"))), 2.0f);
  EXPECT_EQ(std::get<float>(as_f32(parsed("2.123456789"))), 2.1234567f);
  EXPECT_TRUE(std::isinf(std::get<float>(as_f32(parsed("1e300")))));
  EXPECT_EQ(reason_of(as_f32(parsed(R"("x")"))), R"(invalid type: string "x", expected f32)");
  EXPECT_EQ(reason_of(as_string(parsed("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reason_of(as_bool(parsed("1"))), "invalid type: integer `1`, expected a boolean");
}

struct Pair {
  std::int32_t a = 0;
  std::string b;
};
const FieldSpec<Pair> kPairFields[] = {field("a", &Pair::a, as_i32),
                                       field("b", &Pair::b, as_string)};

TEST(Decoding, RecordsFromObjectsOrSequences) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", "1 x"},
      {R"({"b":"x","extra":[1,2],"a":1})", "1 x"},
      {R"([1,"x"])", "1 x"},
      {R"({"a":1})", "missing field `b`"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a`"},
      {R"({"a":1.0,"b":"x"})", "invalid type: floating point `1.0`, expected i32"},
      {R"([1])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"([1,"x",3])", "invalid length 3, expected fewer elements in array"},
      {R"("ab")", R"(invalid type: string "ab", expected struct Pair)"},
      {"null", "invalid type: null, expected struct Pair"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_record<Pair>(parsed(c.text), "Pair", kPairFields);
    std::string seen =
        std::holds_alternative<Pair>(decoded)
            ? std::to_string(std::get<Pair>(decoded).a) + " " + std::get<Pair>(decoded).b
            : reason_of(decoded);
    EXPECT_EQ(seen, c.outcome) << c.text;
  }
}

std::string parse_failure(std::string_view text) {
  auto result = parse(text);
  if (auto* error = std::get_if<ReadError>(&result)) return describe_at(*error, text);
  return "<accepted>";
}

TEST(Parsing, RefusesWhatIsNotExactlyOneValue) {
  EXPECT_EQ(parse_failure("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_failure("{}\n\n  x"), "trailing characters at line 3 column 3");
  EXPECT_EQ(parse_failure(std::string("{}\0", 3)), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_failure("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_failure(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_failure(std::string(200, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_failure(" \t\r\n{}\n"), "<accepted>");
}

TEST(Parsing, DuplicatesAndPositionsAreKept) {
  Node node = parsed("{\"a\": 1,\n \"a\": [2, 3]}");
  ASSERT_EQ(node.members.size(), 2u);
  EXPECT_EQ(node.members[1].second.items.size(), 2u);
  EXPECT_EQ(node.find("a")->integer, 1);
  EXPECT_EQ(node.end, 22u);  // just past the closing brace
}

// Every reader of the console goes through `parse`: the public JSON test suite's files that must
// be refused are refused with a message, those that must be accepted are, and none crashes.
TEST(Parsing, PublicTestSuite) {
  const std::filesystem::path dir = VELMORA_SOURCE_DIR "/tests/data/json-test-suite/test_parsing";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string name = entry.path().filename().string();
    auto result = parse(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(std::holds_alternative<Node>(result)) << name;
    }
    if (name.starts_with("n_")) {
      ASSERT_TRUE(std::holds_alternative<ReadError>(result)) << name;
      EXPECT_FALSE(std::get<ReadError>(result).reason.empty()) << name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

TEST(SystemErrorText, DescriptionThenNumber) {
  EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(11), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(system_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace velmora::json
