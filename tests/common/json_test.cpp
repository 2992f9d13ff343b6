/*
 * Checks the JSON layer in both directions: values written as text, text parsed into nodes, and
 * nodes decoded into integers, floats and records. Parsing and decoding report failures as an
 * Outcome whose error may carry a byte offset, which describe_at turns into a line and column when
 * given the same text again. Most tests are tables of input and expected text, with success and
 * failure folded into one string so that a single comparison covers both. Later tests tie the
 * parts together: a node built directly from a value must equal the one read back from its written
 * form, and failures must pass through the propagation macros unchanged.
 */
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

// Reports a parse failure without ending the test and hands back an empty node, since the fatal
// assertions cannot be used in a function that returns a value.
Node parsed(std::string_view text) {
  auto result = parse(text);
  if (!result) ADD_FAILURE() << "parse failed: " << result.error();
  return result ? *result : Node{};
}

// A decode that succeeds by mistake yields a marker text, so the comparison fails visibly instead
// of reading an error that is not there.
template <class Result>
std::string reason_of(const Result& decoded) {
  return decoded ? "<decoded>" : decoded.error();
}

TEST(FloatWriting, ShortestFormPerPrecision) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // The first two rows show why floats need their own writer: 2.2f widened to double is no longer
  // the double nearest 2.2, and its shortest form grows to 2.200000047683716. Whole numbers keep
  // ".0" so that they read back as floating, and what JSON cannot express becomes null.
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
  // Includes the edges of the type: a value near the maximum, the smallest normal float, a
  // subnormal, and 2^24, where floats stop holding every integer.
  for (float f :
       {2.2f, 1.1f, 0.3f, 123456.79f, 3.4e38f, 1.17549435e-38f, 7e-45f, 16777216.0f, 0.01f}) {
    auto node = parsed(format_f32(f));
    // The parser reads a double, so narrowing it must give back the original float. A node of
    // another kind counts as 0, which matches none of the inputs.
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
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(quote(std::string("\0", 1)), R"("\u0000")");
  // A slash, the DEL character and multi-byte text are all written as they are.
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
  // Out-of-range integers are refused, not wrapped: cut to 32 bits, 4294967296 would become 0. The
  // spelling decides the kind, so 2.0 and 1e3 are floating point and refused although they are
  // whole.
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
    std::string seen = decoded ? std::to_string(*decoded) : reason_of(decoded);
    EXPECT_EQ(seen, c.outcome) << c.text;
  }
}

TEST(Decoding, F32RoundsAnyNumberToSinglePrecision) {
  EXPECT_EQ(as_f32(parsed("2")).value(), 2.0f);
  EXPECT_EQ(as_f32(parsed("2.123456789")).value(), 2.1234567f);
  // Too large for a float, yet not an error: the result is infinity, unlike the range check for
  // integers.
  EXPECT_TRUE(std::isinf(as_f32(parsed("1e300")).value()));
  EXPECT_EQ(reason_of(as_f32(parsed(R"("x")"))), R"(invalid type: string "x", expected f32)");
  EXPECT_EQ(reason_of(as_string(parsed("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reason_of(as_bool(parsed("1"))), "invalid type: integer `1`, expected a boolean");
}

struct Pair {
  std::int32_t a = 0;
  std::string b;
};
// The order of this table matters as well as the names: a sequence is matched by position, so
// [1,"x"] gives 1 to the first field and "x" to the second.
const FieldSpec<Pair> kPairFields[] = {field("a", &Pair::a, as_i32),
                                       field("b", &Pair::b, as_string)};

TEST(Decoding, RecordsFromObjectsOrSequences) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Unknown keys are skipped, but a repeated known key is refused rather than letting one value
  // win. A sequence must have exactly one element per field, and one too few and one too many give
  // different messages.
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
    std::string seen = decoded ? std::to_string(decoded->a) + " " + decoded->b : reason_of(decoded);
    EXPECT_EQ(seen, c.outcome) << c.text;
  }
}

// The failure holds only an offset, so describe_at needs the very text that was parsed to count
// lines and columns.
std::string parse_failure(std::string_view text) {
  auto result = parse(text);
  if (!result) return describe_at(result.failure(), text);
  return "<accepted>";
}

TEST(Parsing, RefusesWhatIsNotExactlyOneValue) {
  EXPECT_EQ(parse_failure("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_failure("{}\n\n  x"), "trailing characters at line 3 column 3");
  // The length of 3 keeps the NUL in the text. It is not white space, so it counts as trailing
  // content.
  EXPECT_EQ(parse_failure(std::string("{}\0", 3)), "trailing characters at line 1 column 3");
  // A byte order mark is not skipped; it fails as the first character of the value.
  EXPECT_EQ(parse_failure("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_failure(""), "EOF while parsing a value at line 1 column 0");
  // The error comes at the 129th bracket, so nesting is cut off at a fixed depth and long input
  // cannot exhaust the stack.
  EXPECT_EQ(parse_failure(std::string(200, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_failure(" \t\r\n{}\n"), "<accepted>");
}

TEST(Parsing, DuplicatesAndPositionsAreKept) {
  // Both members named "a" stay in the node, which is what lets a decoder notice the repeat; find
  // returns the first. The first line takes 9 bytes with its line feed and the second 13, hence
  // the end at 22.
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
    // Files with neither prefix have no required result; parse only has to return.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.ok()) << name;
    }
    if (name.starts_with("n_")) {
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_FALSE(result.error().empty()) << name;
    }
    ++checked;
  }
  // Without this count an empty or incomplete data folder would pass with nothing checked.
  EXPECT_GT(checked, 300);
}

TEST(Parsing, FailuresKeepWhereTheyWereNoticed) {
  const std::string text = "{\"a\": 1,\n \"b\": \"2\"}";
  // The macro returns from the function around it on failure, so the steps sit in a lambda that
  // returns an Outcome.
  auto decoded = [&]() -> Outcome<std::int32_t> {
    VELMORA_ASSIGN_OR_RETURN(auto node, parse(text));
    return as_i32(*node.find("b"));
  }();
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.failure().offset, std::optional<std::size_t>(text.size() - 1));  // at the brace
  EXPECT_EQ(describe_at(decoded.failure(), text),
            "invalid type: string \"2\", expected i32 at line 2 column 9");
  // A failure that did not come from reading has no position to add.
  EXPECT_EQ(describe_at(fail("连接超时"), text), "连接超时");
}

// Field-by-field equality; `end` is left out, a node built from a value having no text.
void expect_same_node(const Node& built, const Node& read, const std::string& where) {
  // A fatal check leaves only the current call. The size checks must be fatal because the loops
  // index both nodes by the size of the first.
  ASSERT_EQ(built.kind, read.kind) << where;
  EXPECT_EQ(built.boolean, read.boolean) << where;
  EXPECT_EQ(built.integer, read.integer) << where;
  EXPECT_EQ(built.unsigned_integer, read.unsigned_integer) << where;
  // -0.0 and 0.0 compare equal, so a lost sign would go unnoticed without this.
  EXPECT_EQ(std::signbit(built.floating), std::signbit(read.floating)) << where;
  EXPECT_EQ(built.floating, read.floating) << where;
  EXPECT_EQ(built.string, read.string) << where;
  ASSERT_EQ(built.items.size(), read.items.size()) << where;
  for (std::size_t i = 0; i < built.items.size(); ++i)
    expect_same_node(built.items[i], read.items[i], where + "[" + std::to_string(i) + "]");
  ASSERT_EQ(built.members.size(), read.members.size()) << where;
  for (std::size_t i = 0; i < built.members.size(); ++i) {
    EXPECT_EQ(built.members[i].first, read.members[i].first) << where;
    expect_same_node(built.members[i].second, read.members[i].second,
                     where + "." + read.members[i].first);
  }
}

TEST(ValueToNode, SameNodeAsWritingThenReading) {
  // Floats are the delicate case: F32{0.1f} is written as 0.1 and read as the double 0.1, so
  // node_from may not simply widen the float, which would give about 0.100000001. The last value
  // checks that an object's members come out sorted while a record keeps its order and its
  // repeated "z".
  const Value values[] = {
      nullptr,
      true,
      -7,
      std::uint64_t{5},
      std::numeric_limits<std::uint64_t>::max(),
      F32{0.1f},
      F32{2.2f},
      F32{3.4e38f},
      F32{std::numeric_limits<float>::infinity()},
      -0.0,
      1.0 / 3.0,
      1e300,
      std::nan(""),
      "组 \"quoted\"\n",
      Array{1, Array{}, Object{}},
      Object{{"b", 1}, {"a", Record{{"z", F32{0.3f}}, {"y", nullptr}, {"z", 2}}}},
  };
  for (const Value& value : values) {
    const std::string text = write_compact(value);
    expect_same_node(node_from(value), parsed(text), text);
  }
}

TEST(Propagation, FailuresTravelUpUnchanged) {
  auto half = [](std::int32_t n) -> Outcome<std::int32_t> {
    if (n % 2 != 0) return fail_at(std::to_string(n) + " is odd", 3);
    return n / 2;
  };
  auto check_small = [](std::int32_t n) -> Status {
    if (n > 10) return fail("too big");
    return ok_status();
  };
  auto quarter_of_small = [&](std::int32_t n) -> Outcome<std::int32_t> {
    // Each macro returns the failure from this lambda at once, so later steps do not run: 12 is
    // refused here before it is ever halved.
    VELMORA_RETURN_IF_ERROR(check_small(n));
    VELMORA_ASSIGN_OR_RETURN(std::int32_t halved, half(n));
    VELMORA_ASSIGN_OR_RETURN(auto quartered, half(halved));
    return quartered;
  };
  struct Case {
    std::int32_t input;
    std::string outcome;
    std::optional<std::size_t> offset;
  };
  // 8 halves to 4 and then 2. 7 fails at the first halving and 6 at the second, as 3; both keep
  // the offset 3 given by fail_at, while the plain failure for 12 has none.
  const Case cases[] = {
      {8, "2", std::nullopt},
      {12, "too big", std::nullopt},
      {7, "7 is odd", 3},
      {6, "3 is odd", 3},
  };
  for (const Case& c : cases) {
    auto result = quarter_of_small(c.input);
    EXPECT_EQ(result ? std::to_string(*result) : result.error(), c.outcome) << c.input;
    if (!result) {
      EXPECT_EQ(result.failure().offset, c.offset) << c.input;
    }
  }
}

TEST(SystemErrorText, DescriptionThenNumber) {
  // The numbers are Linux error codes, and the texts for 11 and 111 belong to that platform.
  EXPECT_EQ(system_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(11), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(system_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace velmora::json
