// The lines a memo replaces when its text changes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "vcl/TextChange.h"

namespace {

// Checks ChangedLines, which compares two texts and returns hunks: pairs of offset ranges, from to
// fromEnd in the old text and to to toEnd in the new. Each row gives both texts and the lines
// every range should cover. The test cuts the ranges out as strings, then rebuilds the new text
// from the old one and the hunks, which works only if they come in ascending order without
// overlap.
struct Change {
  const char* name;
  std::string before, after;
  // Each range as the old text's lines and the new text's lines it covers.
  std::vector<std::pair<std::string, std::string>> ranges;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

std::string Lines(int from, int to, const char* tag = "") {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + tag + "\r\n";
  return text;
}

class TextChangeTable : public ::testing::TestWithParam<Change> {};

TEST_P(TextChangeTable, ReplacesOnlyTheLinesThatDiffer) {
  const Change& c = GetParam();
  const std::vector<TextHunk> hunks = ChangedLines<char>(c.before, c.after);
  std::vector<std::pair<std::string, std::string>> ranges;
  std::string rebuilt;
  // The offset in the old text up to which rebuilt is complete.
  std::size_t kept = 0;
  for (const TextHunk& h : hunks) {
    ranges.emplace_back(c.before.substr(h.from, h.fromEnd - h.from), c.after.substr(h.to, h.toEnd - h.to));
    rebuilt += c.before.substr(kept, h.from - kept) + c.after.substr(h.to, h.toEnd - h.to);
    kept = h.fromEnd;
  }
  // Adds what follows the last hunk, or the whole old text when there is none.
  rebuilt += c.before.substr(kept);
  EXPECT_EQ(ranges, c.ranges);
  EXPECT_EQ(rebuilt, c.after) << "the old text with the ranges replaced is the new one";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Changes, TextChangeTable,
    ::testing::Values(
        Change{"Equal", Lines(0, 5), Lines(0, 5), {}},
        Change{"OneLineInTheMiddle", Lines(0, 5), Lines(0, 2) + "two!\r\n" + Lines(3, 5),
               {{"line 2\r\n", "two!\r\n"}}},
        Change{"AtTheTopAndTheFoot", Lines(0, 50), "title\r\n" + Lines(1, 49) + "foot\r\n",
               {{"line 0\r\n", "title\r\n"}, {"line 49\r\n", "foot\r\n"}}},
        Change{"LinesInsertedAndRemoved", Lines(0, 10), Lines(0, 3) + "new\r\n" + Lines(3, 7) + Lines(8, 10),
               {{"", "new\r\n"}, {"line 7\r\n", ""}}},
        Change{"AppendedAfterTheLastBreak", Lines(0, 3), Lines(0, 3) + "more", {{"", "more"}}},
        Change{"ALastLineWithoutABreak", Lines(0, 3) + "end", Lines(0, 3) + "end!", {{"end", "end!"}}},
        Change{"ABreakSplitBetweenCrAndLf", "a\r\nb\r\nc", "a\rx\nb\r\nc", {{"a\r\n", "a\rx\n"}}},
        Change{"FromNothing", "", Lines(0, 2), {{"", Lines(0, 2)}}},
        Change{"ToNothing", Lines(0, 2), "", {{Lines(0, 2), ""}}},
        // More lines inserted and removed than are worth telling apart: the
        // one range from the first line that differs to the last.
        Change{"TooManyToTellApart", Lines(0, 300), Lines(0, 10) + Lines(10, 110, "!") + Lines(110, 300),
               {{Lines(10, 110), Lines(10, 110, "!")}}}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
