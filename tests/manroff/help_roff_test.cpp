// SPDX-License-Identifier: MIT
// Help texts laid out as roff: each kind of line --help prints, as the manual page gets it.
#include "help_roff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velmora::manroff::help_text_roff;
using velmora::manroff::roff;

struct Layout {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  const char* help;
  const char* expected;
};

class HelpTextRoff : public ::testing::TestWithParam<Layout> {};

TEST_P(HelpTextRoff, LaysOutEachKindOfLine) {
  EXPECT_EQ(help_text_roff(GetParam().help), GetParam().expected);
}

// Unindented text becomes .PP paragraphs, and indented text a .TP item or an .IP block. Where a
// line has several gaps, the deeper line below decides which one ends the term: "uploads" starts
// at column 13, as does "size line", so the term is "TCP  8889". Short indented lines keep their
// breaks between .nf and .fi; wide ones are filled, with \: marking where they may break after a
// comma. The 33 CJK characters take 66 columns and so count as wide.
INSTANTIATE_TEST_SUITE_P(
    Lines, HelpTextRoff,
    ::testing::Values(
        Layout{"Empty", "", ""},
        Layout{"ProseIsOneParagraph", "Cuts a video\ninto tiles.\n",
               ".PP\nCuts a video\ninto tiles.\n"},
        Layout{"LabelsStartParagraphs", "Output: the paths.\nExit status: 0 or 1.\n",
               ".PP\nOutput: the paths.\n.PP\nExit status: 0 or 1.\n"},
        Layout{"BlankLinesSeparate", "One.\n\nTwo.\n", ".PP\nOne.\n.PP\nTwo.\n"},
        Layout{"TermAndTextBecomeATaggedParagraph", "  --rows N   Tile rows\n",
               ".TP\n\\-\\-rows N\nTile rows\n"},
        Layout{"DeeperLinesContinueTheItem",
               "  TCP  8889  uploads: name line,\n             size line\n",
               ".TP\nTCP  8889\nuploads: name line,\nsize line\n"},
        Layout{"ContinuationsMayBreakAfterCommas",
               "  UDP  8888  the probe\n             {\"a\",\"b\"}\n",
               ".TP\nUDP  8888\nthe probe\n{\"a\",\\:\"b\"}\n"},
        Layout{"TheGapAlignedWithTheContinuationEndsTheTerm",
               "  GET    /api/v1/jobs       every job,\n                            oldest first\n",
               ".TP\nGET    /api/v1/jobs\nevery job,\noldest first\n"},
        Layout{"ALineWithDeeperLinesBelowIsATerm", "  scan_devices {}\n      Broadcast the probe\n",
               ".TP\nscan_devices {}\nBroadcast the probe\n"},
        Layout{"ShortIndentedLinesAreKept", "  <prefix>_<row>.mp4\n  <prefix>.json\n",
               ".IP\n.nf\n<prefix>_<row>.mp4\n<prefix>.json\n.fi\n"},
        Layout{
            "WideIndentedLinesBreakAfterCommas",
            "  {\"pass\":1,\"change\":\"appeared|changed|vanished\",\"device\":{\"ip\":\"x\"}}\n",
            ".IP\n{\"pass\":1,\\:\"change\":\"appeared|changed|vanished\",\\:\"device\":{\"ip\":"
            "\"x\"}}\n"},
        Layout{"WideCjkLinesCountTwoColumnsEach",
               "  一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三\n",
               ".IP\n一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三\n"},
        Layout{"KeptLinesCloseBeforeProse", "  a.mp4\nDone.\n",
               ".IP\n.nf\na.mp4\n.fi\n.PP\nDone.\n"}),
    [](const ::testing::TestParamInfo<Layout>& param_info) {
      // GoogleTest appends this to the test's name in place of the row's index.
      return std::string(param_info.param.name);
    });

TEST(Roff, MakesTroffsSpecialCharactersLiteral) {
  // \e prints the escape character itself; a bare backslash would start an escape sequence.
  EXPECT_EQ(roff("a\\b"), "a\\eb");
  EXPECT_EQ(roff("--json"), "\\-\\-json");
  // A dot or an apostrophe at the start of a line marks a roff request, so the zero-width \& goes
  // in front to make it text.
  EXPECT_EQ(roff(".hidden"), "\\&.hidden");
  EXPECT_EQ(roff("'quoted"), "\\&'quoted");
  EXPECT_EQ(roff("plain 文字"), "plain 文字");
}

}  // namespace
