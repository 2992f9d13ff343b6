// SPDX-License-Identifier: MIT
// UTF-8 checking, walking, cutting, control characters, lossy rendering and white-space
// trimming, shared by every reader of bytes that came from a device, a file or a path.

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidityFollowsTheStandardTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"中控台", true},
      {"\xF0\x9F\x93\xA1", true},
      {"\xEF\xBF\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xFF", false},
      {"\x80", false},              // a lone continuation byte
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut short
      {"ok\xE4\xB8\xADok\xFE", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/资源", "/opt/资源"},
      {"", ""},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},                           // a truncated three-byte sequence is one
      {"\xe2\x82X", r + "X"},                    // cut short by a plain byte
      {"\xc0\xaf", r + r},                       // an overlong form is not a sequence at all
      {"\xed\xa0\x80", r + r + r},               // nor a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},       // nor anything above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji is kept
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(lossy_utf8(bytes), text) << bytes;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(bytes)));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]\r\n", "[]"},
      {"  a b  ", "a b"},
      {"\t\v\f\r\n x \n", "x"},
      {"", ""},
      {" \n\t ", ""},
      {"\u3000全角\u3000", "全角"},
      {"\u00A0nbsp\u00A0", "nbsp"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u1680\u2000\u200Ax\u202F\u205F", "x"},
      {"中 文", "中 文"},
      // Not white space: zero-width space, BOM, NUL.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      // Invalid bytes are content: a cut ideographic space and a raw 0x85 stay.
      {"\xe3\x80", "\xe3\x80"},
      {"\x85x\x85", "\x85x\x85"},
      {" \xff ", "\xff"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_white_space(text), trimmed);
}

// The steps a walk takes: one per character, one per ill-formed part.
TEST(Utf8, WalkStepsOverCharactersAndIllFormedParts) {
  const struct {
    std::string text;
    std::vector<std::string> steps;
  } cases[] = {
      {"", {}},
      {"a组😀", {"a", "组", "😀"}},
      // A cut character is one step, a stray continuation byte another.
      {"\xe7\xbb|\x80", {"\xe7\xbb", "|", "\x80"}},
      {"\xc0\xaf", {"\xc0", "\xaf"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    std::size_t valid = 0;
    for_each_utf8_step(c.text, [&](std::string_view bytes, const Utf8Step& step) {
      steps.emplace_back(bytes);
      valid += step.valid ? 1 : 0;
      EXPECT_EQ(step.length, bytes.size());
    });
    EXPECT_EQ(steps, c.steps) << c.text;
    EXPECT_EQ(valid == steps.size(), is_valid_utf8(c.text)) << c.text;
  }
  EXPECT_EQ(utf8_step_at("组", 0).code_point, U'组');
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const struct {
    std::string text;
    std::size_t most;
    std::string prefix;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"},   {"abc", 0, ""}, {"a组b", 1, "a"},
      {"a组b", 3, "a"},  {"a组b", 4, "a组"}, {"😀", 3, ""},   {"\xe7\xbb|", 2, "\xe7\xbb"},
      {"", 4, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_prefix(c.text, c.most), c.prefix) << c.text << " " << c.most;
}

TEST(Utf8, ControlCharactersAreC0DeleteAndC1) {
  for (char32_t c : {U'\0', U'\n', U'\x1f', U'\x7f', U'\x80', U'\x85', U'\x9f'})
    EXPECT_TRUE(is_control_character(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'~', U'\xa0', U'组', U'\u2028'})
    EXPECT_FALSE(is_control_character(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(has_control_character("a\nb"));
  EXPECT_TRUE(has_control_character("a\xc2\x85"));
  EXPECT_FALSE(has_control_character("clip 组.mp4"));
  // Bytes that are not UTF-8 are no control character, though 0x85 alone is NEL's last byte.
  EXPECT_FALSE(has_control_character("\x85\xc2"));
}

}  // namespace
}  // namespace velmora
