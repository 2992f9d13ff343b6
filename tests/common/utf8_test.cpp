// UTF-8 checking, lossy rendering and white-space trimming, shared by every reader of bytes that
// came from a device, a file or a path.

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

}  // namespace
}  // namespace velmora
